/* Calls the maths library and prints each result with its bit pattern, so
   that the test can compare it with the correctly rounded value. The inputs
   are volatile: the compiler must not work out the results itself. */
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Copies the bytes with memcpy, since reading a double through a uint64_t pointer would break the
   aliasing rules. Seventeen significant digits identify a double uniquely: sqrt(2) prints
   3ff6a09e667f3bcd and 1.4142135623730951. */
static void show(const char* call, double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    printf("%s %016llx %.17g\n", call, (unsigned long long)bits, x);
}

/* For a float, nine digits suffice. The casts match the arguments to the printf conversions. */
static void show_float(const char* call, float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    printf("%s %08lx %.9g\n", call, (unsigned long)bits, (double)x);
}

static const char* class_of(double x) {
    switch (fpclassify(x)) {
    case FP_ZERO:
        return "zero";
    case FP_SUBNORMAL:
        return "subnormal";
    case FP_NORMAL:
        return "normal";
    case FP_INFINITE:
        return "infinite";
    case FP_NAN:
        return "nan";
    }
    return "unknown";
}

int main(void) {
    volatile double zero = 0.0, half = 0.5, one = 1.0, two = 2.0, ten = 10.0;
    volatile double big = 1e22, base = 1.5, exponent = 10.25, divisor = 7.25, cube = -27.0;
    volatile float half_float = 0.5f, two_float = 2.0f, base_float = 2.5f, exponent_float = 3.5f;

    show("sin(0.5)", sin(half));
    /* An argument this large tests the reduction modulo pi, where a short value of pi would lose
       every digit. */
    show("sin(1e22)", sin(big));
    show("exp(2)", exp(two));
    show("log(10)", log(ten));
    show("sqrt(2)", sqrt(two));
    show("pow(1.5,10.25)", pow(base, exponent));
    show("fmod(10,7.25)", fmod(ten, divisor));
    show("cbrt(10)", cbrt(ten));
    show("cbrt(-27)", cbrt(cube));
    show_float("sinf(0.5)", sinf(half_float));
    show_float("sqrtf(2)", sqrtf(two_float));
    show_float("expf(2)", expf(two_float));
    show_float("powf(2.5,3.5)", powf(base_float, exponent_float));
    /* Halving DBL_MIN leaves the normal range, 1/0 gives infinity and sqrt(-1) a NaN, so the line
       reads zero, subnormal, normal, infinite, nan. */
    printf("classes %s %s %s %s %s\n", class_of(zero), class_of(DBL_MIN * half), class_of(one),
           class_of(one / zero), class_of(sqrt(-one)));
    /* The macros promise only some nonzero value for true; "!= 0" turns it into 1. */
    printf("predicates isnan=%d isinf=%d isfinite=%d signbit=%d\n", isnan(log(-one)) != 0,
           isinf(log(zero)) != 0, isfinite(exp(ten)) != 0, signbit(-zero) != 0);
    return 0;
}
