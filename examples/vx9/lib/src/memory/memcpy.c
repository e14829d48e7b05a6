/*
 * Copies bytes upwards from the start, so the regions must not overlap.
 */
#include "rts.h"
void *rts_memcpy(void *d, const void *s, rts_size n) {
    unsigned char *dp = d; const unsigned char *sp = s;
    while (n--) { *dp++ = *sp++; }
    return d;
}
