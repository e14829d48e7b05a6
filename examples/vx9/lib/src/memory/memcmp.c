/*
 * Returns the difference of the first unlike bytes, compared as unsigned; 0 if none.
 */
#include "rts.h"
int rts_memcmp(const void *a, const void *b, rts_size n) {
    const unsigned char *x = a, *y = b;
    for (; n > 0; --n, ++x, ++y) { if (*x != *y) { return *x - *y; } }
    return 0;
}
