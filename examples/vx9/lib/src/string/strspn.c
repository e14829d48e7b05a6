/*
 * Counts leading characters found in accept; reaching accept's terminator means no match and ends
 * the count.
 */
#include "rts.h"
rts_size rts_strspn(const char *s, const char *accept) {
    rts_size n = 0;
    for (; s[n]; ++n) {
        const char *a = accept;
        while (*a && *a != s[n]) { ++a; }
        if (!*a) { break; }
    }
    return n;
}
