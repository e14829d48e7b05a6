#pragma once

// Announces one build step: the formatted line goes to standard output in a
// dry or verbose run and to the log when one is open. A line that cannot be
// written to the log ends the run.
void echo_command(const char* format, ...) __attribute__((format(printf, 1, 2)));
