#pragma once

// Stores every option of the command line in its run setting and carries out
// the immediate actions (help, --list_libraries, --buildmodel, --query),
// which end the process.
void process_args(int argc, char** argv);

// Prints the help text on standard output and exits with status 1.
[[noreturn]] void usage();
