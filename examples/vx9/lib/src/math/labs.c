/* Negates values below zero; LONG_MIN has no positive counterpart in long. */
long rts_labs(long v) { return v < 0 ? -v : v; }
