/* Returns both results of one long division; d must not be zero. */
typedef struct { long quot; long rem; } rts_ldiv_t;
rts_ldiv_t rts_ldiv(long n, long d) { rts_ldiv_t r = { n / d, n % d }; return r; }
