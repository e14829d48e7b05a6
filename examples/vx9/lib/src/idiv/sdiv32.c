/* Divides the magnitudes unsigned, then restores the sign: -7 / 2 gives -3. */
unsigned rts_udiv32(unsigned n, unsigned d);
int rts_sdiv32(int n, int d) {
    int negative = (n < 0) != (d < 0);
    unsigned q = rts_udiv32(n < 0 ? 0u - (unsigned)n : (unsigned)n, d < 0 ? 0u - (unsigned)d : (unsigned)d);
    return negative ? -(int)q : (int)q;
}
