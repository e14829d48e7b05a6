/* Negates only values below zero; a NaN fails the comparison and passes through. */
double rts_gm_fabs(double v) { return v < 0 ? -v : v; }
