#include "build/echo.h"

#include "driver/settings.h"
#include "process/report.h"

#include <string>

void echo_command(std::initializer_list<std::string_view> pieces) {
    if (!dryrun && !verbose && logfile == nullptr) {
        return;
    }
    // Joined without a format and, after the first line, without the heap:
    // a dry run of every library is mostly these lines.
    static std::string line;
    line.clear();
    for (std::string_view piece : pieces) {
        line += piece;
    }
    if (dryrun || verbose) {
        write_to_standard_output(line.data(), line.size());
    }
    write_to_log_or_die(line.data(), line.size());
}
