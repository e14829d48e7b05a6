/* Multiplies modulo 2^32 where unsigned has 32 bits, dropping the carry. */
unsigned rts_gm_mul32(unsigned a, unsigned b) { return a * b; }
