/*
 * Converts -1 to the unsigned rts_size, which yields its largest value.
 */
#include "rts.h"
#ifndef LARGE
#error "only for the large memory model"
#endif
rts_size rts_max_object_size(void) { return (rts_size)-1; }
