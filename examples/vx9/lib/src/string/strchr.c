/*
 * Tests for a match before the end, so c == 0 finds the terminator.
 */
#include "rts.h"
char *rts_strchr(const char *s, int c) {
    for (;; ++s) { if (*s == (char)c) { return (char *)s; } if (!*s) { return NULL; } }
}
