/* Returns the sum of both squares: 3 and 4 give 25. */
double rts_axu_hypot(double a, double b) { return a * a + b * b; }
