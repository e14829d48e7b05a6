/*
 * Pads with zeros up to n; a source of n or more characters leaves no terminator.
 */
#include "rts.h"
char *rts_strncpy(char *d, const char *s, rts_size n) {
    rts_size i = 0;
    for (; i < n && s[i]; ++i) { d[i] = s[i]; }
    for (; i < n; ++i) { d[i] = '\0'; }
    return d;
}
