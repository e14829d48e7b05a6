#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// Everything that reports a failure, and the log that receives the reports
// and the build's steps, lives here. Each report is formatted first and then
// written with one call per stream, so that the reports of runs started
// together never mix within a line.

// The open log, or null until the driver opens it.
extern FILE* logfile;

// Creates or empties `name` and makes it the log; the programs we run do not
// inherit it. A failure is reported on standard error, as no log is open.
void open_log_or_die(const std::string& name);

// Whether `path` names the open log, whatever the name it was opened by.
bool is_the_log(const std::string& path);

// Writes the `length` bytes of `text` to the log, when one is open, in one
// piece, so that the log is complete up to the step that failed; a write that
// fails ends the run.
void write_to_log_or_die(const char* text, size_t length);

// Writes the `length` bytes of `text` to standard output in one piece, after
// what stdio holds for it. A failure is kept for check_standard_output_or_die.
void write_to_standard_output(const char* text, size_t length);

// Writes ">> ERROR: rtsmith: " and the formatted text to the log (when open),
// then to standard error, and exits with status 1. The format carries its own
// trailing newline so that each report reads as one fixed text.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void vdie(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// As die, but never to the log: for the one report that does not go there.
[[noreturn]] void die_on_standard_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// A notice that is no failure: "rtsmith: " and the formatted text, on
// standard error only.
void notify(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The refused change into `path`, whose report has always read differently in
// the log and on standard error.
[[noreturn]] void die_of_directory_change(const std::string& path, int error_number);

// Makes sure that everything printed on standard output was written, before
// a run counts as a success.
void check_standard_output_or_die();

// The fixed reports of a file that could not be opened as the stdio `mode`
// would open it, written, or read, each for the error `error_number`.
[[noreturn]] void die_of_open_error(const std::string& path, const char* mode, int error_number);
[[noreturn]] void die_of_write_error(const std::string& path, int error_number);
[[noreturn]] void die_of_read_error(const std::string& path, int error_number);

// The report of a failed system call's error number, for the last "%s" of a
// fatal text.
const char* error_text(int error_number);
