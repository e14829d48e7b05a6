/*
 * Remembers the latest match until the terminator, which itself matches c == 0.
 */
#include "rts.h"
char *rts_strrchr(const char *s, int c) {
    const char *last = NULL;
    for (;; ++s) { if (*s == (char)c) { last = s; } if (!*s) { return (char *)last; } }
}
