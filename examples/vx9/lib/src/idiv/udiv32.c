/* Shift-and-subtract division, for targets whose ALU has no divider. */
unsigned rts_udiv32(unsigned n, unsigned d) {
    unsigned q = 0, r = 0;
    for (int bit = 31; bit >= 0; --bit) {
        r = (r << 1) | ((n >> bit) & 1u);
        if (r >= d) { r -= d; q |= 1u << bit; }
    }
    return q;
}
