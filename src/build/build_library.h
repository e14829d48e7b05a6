#pragma once

#include <string>

// Builds `library_name` with the predicates of the standard library
// `library_pattern` from the sources in `index_directory`/src and installs it
// into `install_directory`. Runs for the same destination take turns; one
// that had to wait and then finds the library installed by the other uses
// it, unless `replace_existing`. Otherwise an installed library of that name
// is an error unless `replace_existing`. Returns only when the library is
// installed (or, in a dry run, when every step has been echoed); any failure
// ends the run.
// The user's settings (dry run, verbosity, scratch root, make, options) come
// from the run settings.
void build_one_library(const std::string& index_directory, const std::string& library_pattern,
                       const std::string& library_name, const std::string& install_directory,
                       bool replace_existing);
