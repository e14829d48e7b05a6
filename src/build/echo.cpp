#include "build/echo.h"

#include "driver/settings.h"
#include "util/report.h"
#include "util/strings.h"

#include <cstdarg>
#include <cstdio>

void echo_command(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string line = formatted_text(format, arguments);
    va_end(arguments);
    if (dryrun || verbose) {
        fputs(line.c_str(), stdout);
    }
    write_to_log_or_die(line);
}
