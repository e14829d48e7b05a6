/* Negates in single precision only what compares below zero; NaN passes through. */
float rts_gm_fabsf(float v) { return v < 0 ? -v : v; }
