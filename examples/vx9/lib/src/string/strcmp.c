/*
 * Stops at the first difference or the end; compares there as unsigned bytes.
 */
#include "rts.h"
int rts_strcmp(const char *a, const char *b) {
    while (*a && *a == *b) { ++a; ++b; }
    return (unsigned char)*a - (unsigned char)*b;
}
