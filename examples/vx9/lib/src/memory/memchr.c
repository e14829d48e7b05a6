/*
 * Finds the first byte equal to c as unsigned char, or NULL.
 */
#include "rts.h"
void *rts_memchr(const void *s, int c, rts_size n) {
    const unsigned char *p = s;
    for (; n > 0; --n, ++p) { if (*p == (unsigned char)c) { return (void *)p; } }
    return NULL;
}
