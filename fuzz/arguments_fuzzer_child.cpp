// Parses and validates its own command line as rtsmith does, then stops
// before anything would be built.
#include "driver/options.h"
#include "driver/validation.h"

// A sanitizer report must not pass for the ordinary exit status 1. The
// names are the sanitizers' own hooks.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char* __asan_default_options() {
    return "exitcode=86:detect_leaks=0";
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char* __ubsan_default_options() {
    return "exitcode=86:halt_on_error=1:print_stacktrace=1";
}

int main(int argc, char** argv) {
    process_args(argc, argv);
    sanity_checks(argc, argv);
    return 0;
}
