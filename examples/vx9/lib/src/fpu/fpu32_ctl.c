/*
 * Keeps a two-bit mode, initially 0, between calls: 5 becomes 1.
 */
#ifndef FPU32
#error "single-precision unit support is only for FPU32 libraries"
#endif
static unsigned fpu32_control;
void rts_fpu32_set_rounding(unsigned mode) { fpu32_control = mode & 3u; }
unsigned rts_fpu32_rounding(void) { return fpu32_control; }
