/*
 * Walks to the terminator and returns the distance, which excludes it.
 */
#include "rts.h"
rts_size rts_strlen(const char *s) { const char *p = s; while (*p) { ++p; } return (rts_size)(p - s); }
