/*
 * Overwrites d's terminator with s; d needs room for both texts.
 */
#include "rts.h"
char *rts_strcat(char *d, const char *s) { char *p = d; while (*p) { ++p; } while ((*p++ = *s++)) { } return d; }
