/*
 * Compares at most n characters, stopping early at a shared terminator.
 */
#include "rts.h"
int rts_strncmp(const char *a, const char *b, rts_size n) {
    for (; n > 0; --n, ++a, ++b) {
        if (*a != *b || !*a) { return (unsigned char)*a - (unsigned char)*b; }
    }
    return 0;
}
