#pragma once

#include <string>
#include <vector>

// Runs the program `arguments[0]` with `arguments`, no command interpreter in
// between, and waits for it. The child starts with default signal handling;
// meanwhile this process ignores SIGINT and SIGQUIT, so that an interrupt at
// the terminal stops the child and its report comes from us. SIGHUP and
// SIGTERM are passed on to the child, and once it has ended this process ends
// by the same signal. Returns the wait status; a program that cannot be
// started gives exit status 127.
int run_program(const std::vector<std::string>& arguments);

// Opens /dev/null on each of standard input, output and error that is
// closed, so that no file opened later takes its number and receives what is
// meant for the terminal.
void open_closed_standard_descriptors();
