#pragma once

// Reads the command line into the run settings. The options that answer a
// question instead of building (help, --list_libraries, --buildmodel,
// --query) answer it here and end the process, so the linker's quick probes
// cost no more than parsing.
void process_args(int argc, char** argv);

// Shows the help text and ends with status 1: the help is also the answer to
// an option we do not understand.
[[noreturn]] void usage();
