#pragma once

#include <cstdio>

// The open log stream, or null. The driver opens it once; every fatal report
// goes there as well as to standard error while it is open.
extern FILE* logfile;

// Writes ">> ERROR: rtsmith: " and the formatted text to the log (when open),
// then to standard error, and exits with status 1. The format carries its own
// trailing newline so that each report reads as one fixed text.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes sure that everything printed on standard output was written, before
// a run counts as a success.
void check_standard_output_or_die();

// The report of a failed system call's error number, for the last "%s" of a
// fatal text.
const char* error_text(int error_number);
