/*
 * Stores the low two bits of a mode for later reading.
 */
#ifndef FPU64
#error "double-precision unit support is only for FPU64 libraries"
#endif
static unsigned fpu64_control;
void rts_fpu64_set_rounding(unsigned mode) { fpu64_control = mode & 3u; }
unsigned rts_fpu64_rounding(void) { return fpu64_control; }
