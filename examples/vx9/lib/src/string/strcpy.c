/*
 * Copies through the terminator and returns d's start, saved before d moves.
 */
#include "rts.h"
char *rts_strcpy(char *d, const char *s) { char *r = d; while ((*d++ = *s++)) { } return r; }
