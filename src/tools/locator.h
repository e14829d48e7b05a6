#pragma once

#include <optional>
#include <string>

// Looks for `program_name` in `directory`, or in every directory of PATH when
// there is none. A candidate counts when it can be opened for reading and its
// path holds no newline. On success `result` is the candidate exactly as
// joined; otherwise it is left as it was.
bool find_program_search_path(const std::optional<std::string>& directory,
                              const std::string& program_name, std::string& result);

// An absolute name as it is; else the tool directories of WBX_UTILS_DIR
// ("cygwin", "bin") and PQMROOT (itself, "bin"), then PATH. The environment
// is read once per process.
bool find_program(const std::string& program_name, std::string& result);

// As find_program, with "make" tried for a missing "gmake"; ends the run
// when the program is not found.
std::string find_program_or_die(const std::string& program_name);
