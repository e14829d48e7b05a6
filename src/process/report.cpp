#include "process/report.h"

#include "process/fd.h"
#include "process/leftovers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

FILE* logfile = nullptr;

namespace {

// The text that vprintf would print.
__attribute__((format(printf, 1, 0))) std::string formatted_text(const char* format,
                                                                 va_list arguments) {
    va_list measuring;
    va_copy(measuring, arguments);
    int length = vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length <= 0) {
        return "";
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, arguments);
    text.pop_back();
    return text;
}

const char REPORT_PREFIX[] = ">> ERROR: rtsmith: ";

// The name the log was opened under, for the report of its own failure.
std::string log_name;

// The error of the first line that standard output refused, reported once
// the run is over as a failure of stdio's own would be.
int standard_output_error = 0;

// Standard error is written directly: one write is one line for whoever
// shares that file with us.
void write_to_standard_error(const std::string& text) {
    write_fully(STDERR_FILENO, text.data(), text.size());
}

// Nothing more can be reported once the report itself cannot be written.
void write_report_to_log(const std::string& report) {
    if (logfile != nullptr && !report.empty()) {
        fputs(report.c_str(), logfile);
        fflush(logfile);
    }
}

// A failed run leaves nothing of its own behind. What was printed before the
// failure comes before its report, also when both streams go to one file.
[[noreturn]] void end_with(const std::string& log_report, const std::string& error_report) {
    remove_leftovers();
    fflush(stdout);
    write_report_to_log(log_report);
    write_to_standard_error(error_report);
    exit(1);
}

} // namespace

void open_log_or_die(const std::string& name) {
    // "e": close-on-exec from the start, so make never sees the log.
    logfile = fopen(name.c_str(), "we");
    if (logfile == nullptr) {
        die_of_open_error(name, "w", errno);
    }
    log_name = name;
}

bool is_the_log(const std::string& path) {
    struct stat named;
    struct stat open_log;
    return logfile != nullptr && stat(path.c_str(), &named) == 0 &&
           fstat(fileno(logfile), &open_log) == 0 && named.st_dev == open_log.st_dev &&
           named.st_ino == open_log.st_ino;
}

void write_to_log_or_die(const char* text, size_t length) {
    if (logfile == nullptr) {
        return;
    }
    if (fflush(logfile) != 0 || !write_fully(fileno(logfile), text, length)) {
        die_of_write_error(log_name, errno);
    }
}

void write_to_standard_output(const char* text, size_t length) {
    if (fflush(stdout) == 0 && !write_fully(STDOUT_FILENO, text, length) &&
        standard_output_error == 0) {
        standard_output_error = errno;
    }
}

void die(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vdie(format, arguments);
}

void vdie(const char* format, va_list arguments) {
    std::string report = REPORT_PREFIX + formatted_text(format, arguments);
    end_with(report, report);
}

void die_on_standard_error(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string report = REPORT_PREFIX + formatted_text(format, arguments);
    va_end(arguments);
    end_with("", report);
}

void notify(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string notice = "rtsmith: " + formatted_text(format, arguments);
    va_end(arguments);
    write_to_standard_error(notice);
}

void die_of_directory_change(const std::string& path, int error_number) {
    std::string reason = path + ": " + error_text(error_number) + "\n";
    end_with(REPORT_PREFIX + ("Could not set working directory " + reason),
             REPORT_PREFIX + ("Could not set working directory directory " + reason));
}

void die_of_open_error(const std::string& path, const char* mode, int error_number) {
    die("could not open %s with mode %s: %s\n", path.c_str(), mode, error_text(error_number));
}

void die_of_write_error(const std::string& path, int error_number) {
    die("fwrite error on %s: %s\n", path.c_str(), error_text(error_number));
}

void die_of_read_error(const std::string& path, int error_number) {
    die("fread error on %s: %s\n", path.c_str(), error_text(error_number));
}

void check_standard_output_or_die() {
    if ((fflush(stdout) != 0 || ferror(stdout) != 0) && standard_output_error == 0) {
        standard_output_error = errno;
    }
    if (standard_output_error != 0) {
        die_of_write_error("standard output", standard_output_error);
    }
}

const char* error_text(int error_number) {
    return strerror(error_number);
}
