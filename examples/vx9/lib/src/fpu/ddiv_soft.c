/* Double division for targets without a 64-bit floating-point divider. */
double rts_ddiv(double n, double d) {
    double x = 1.0 / (float)d;
    x = x * (2.0 - d * x);
    x = x * (2.0 - d * x);
    return n * x;
}
