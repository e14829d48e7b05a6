#pragma once

#include <string>
#include <vector>

// Runs the program `arguments[0]` with `arguments`, no command interpreter in
// between, and waits for it. The child starts with default signal handling
// and no signal blocked, except that a signal that whoever started us ignores
// stays ignored; SIGCHLD alone is at its default even then. Meanwhile this
// process ignores SIGINT and SIGQUIT, which the terminal sends to the child
// too. The other signals that end a run are passed on to the child, also one
// that comes before it has started. Once the child has ended, after such a
// signal or by SIGINT, SIGQUIT or SIGPIPE itself, this process removes its
// leftovers and ends by the same signal (endings.h). Returns the wait status
// otherwise; a program that cannot be started gives exit status 127. A failed
// call that prepares the start, or tidies up after it, ends the run with its
// report.
int run_program(const std::vector<std::string>& arguments);

// For the tests: when set, run_program calls it once it has taken over the
// signals and before it starts the program, where a signal may come at any
// moment.
extern void (*run_program_seam)();

// Opens /dev/null on each of standard input, output and error that is
// closed, so that no file opened later takes its number and receives what is
// meant for the terminal.
void open_closed_standard_descriptors();
