/* Pairs quotient and remainder, truncating towards zero: -7 by 2 gives -3 and -1. */
typedef struct { int quot; int rem; } rts_div_t;
rts_div_t rts_div(int n, int d) { rts_div_t r = { n / d, n % d }; return r; }
