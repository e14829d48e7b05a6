/* The product wraps modulo 2^64; the division needs a nonzero b. */
unsigned long long rts_gm_mul64(unsigned long long a, unsigned long long b) { return a * b; }
unsigned long long rts_gm_div64(unsigned long long a, unsigned long long b) { return a / b; }
