#pragma once

#include <string>
#include <vector>

// Runs the program `arguments[0]` with `arguments`, no command interpreter in
// between, and waits for it. The child starts with default signal handling;
// meanwhile this process ignores SIGINT and SIGQUIT, so that an interrupt at
// the terminal stops the child and its report comes from us. Returns the wait
// status; a program that cannot be started gives exit status 127.
int run_program(const std::vector<std::string>& arguments);
