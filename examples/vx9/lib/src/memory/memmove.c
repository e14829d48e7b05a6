/*
 * Copies upwards when d lies below s, else downwards, so overlapping bytes are read before they
 * are overwritten.
 */
#include "rts.h"
void *rts_memmove(void *d, const void *s, rts_size n) {
    unsigned char *dp = d; const unsigned char *sp = s;
    if (dp < sp) { while (n--) { *dp++ = *sp++; } }
    else { while (n--) { dp[n] = sp[n]; } }
    return d;
}
