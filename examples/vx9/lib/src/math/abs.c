/* Negates values below zero; INT_MIN has no positive counterpart in int. */
int rts_abs(int v) { return v < 0 ? -v : v; }
