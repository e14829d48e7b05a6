/* Subtracts two comparisons, giving 1, 0 or -1; NaN gives 0. */
int rts_gm_sign(double v) { return (v > 0) - (v < 0); }
