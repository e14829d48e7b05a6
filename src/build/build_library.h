#pragma once

#include <string>

// Builds `library_name` with the predicates of the standard library
// `library_pattern` from the sources in `index_directory`/src and installs it
// into `install_directory`. Runs for the same destination take turns. A run
// that had to wait and then finds the library, or that finds one installed a
// moment ago, takes it for the other run's install and builds nothing; any
// other installed library of that name is an error. With `replace_existing`
// the library is built and replaces what is there either way. Returns only
// when the library is installed (or, in a dry run, when every step has been
// echoed); any failure ends the run. The user's settings (dry run, verbosity,
// scratch root, make, options) come from the run settings.
void build_one_library(const std::string& index_directory, const std::string& library_pattern,
                       const std::string& library_name, const std::string& install_directory,
                       bool replace_existing);
