/*
 * Stores the low byte of c n times and returns d.
 */
#include "rts.h"
void *rts_memset(void *d, int c, rts_size n) { unsigned char *p = d; while (n--) { *p++ = (unsigned char)c; } return d; }
