#include "util/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

FILE* logfile = nullptr;

namespace {

void write_report(FILE* stream, const char* format, va_list arguments) {
    fputs(">> ERROR: rtsmith: ", stream);
    vfprintf(stream, format, arguments);
}

} // namespace

void die(const char* format, ...) {
    // What was printed before the failure comes before its report, also when
    // both streams go to one file.
    fflush(stdout);
    va_list arguments;
    if (logfile != nullptr) {
        va_start(arguments, format);
        write_report(logfile, format, arguments);
        va_end(arguments);
    }
    va_start(arguments, format);
    write_report(stderr, format, arguments);
    va_end(arguments);
    exit(1);
}

void check_standard_output_or_die() {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        die("fwrite error on standard output: %s\n", error_text(errno));
    }
}

const char* error_text(int error_number) {
    return strerror(error_number);
}
