/*
 * Checks i < n before reading, so s needs no terminator within n.
 */
#include "rts.h"
rts_size rts_strnlen(const char *s, rts_size n) { rts_size i = 0; while (i < n && s[i]) { ++i; } return i; }
