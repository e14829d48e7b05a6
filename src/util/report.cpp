#include "util/report.h"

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

const char* error_text(int error_number) {
    return strerror(error_number);
}
