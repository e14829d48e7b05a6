#include "build/echo.h"

#include "driver/settings.h"
#include "util/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

void echo_command(const char* format, ...) {
    va_list arguments;
    if (dryrun || verbose) {
        va_start(arguments, format);
        vfprintf(stdout, format, arguments);
        va_end(arguments);
    }
    if (logfile != nullptr) {
        va_start(arguments, format);
        vfprintf(logfile, format, arguments);
        va_end(arguments);
        // Flushed line by line: the log is then complete up to the step
        // that failed, and a full disk is noticed here.
        if (fflush(logfile) != 0) {
            die("fwrite error on %s: %s\n", logfile_name.c_str(), error_text(errno));
        }
    }
}
