#pragma once

#include <string>

// Paths are handled as the bytes the user gave: nothing here resolves ".",
// ".." or repeated slashes, so every path we print and pass on is the one the
// user can recognise.

// `a`, exactly one "/", then `b`, whatever either holds.
std::string splice(const std::string& a, const std::string& b);

// The text before the last "/", or "." when there is none.
std::string directory_part(const std::string& path);

bool path_is_absolute(const std::string& path);

// `path` joined to the current directory unless it is absolute; "." gives the
// current directory itself. Ends the process when that cannot be read.
std::string absolute_path(const std::string& path);

std::string absolute_directory_part(const std::string& path);

// The text after the last ".", anywhere in the path; empty without a ".".
std::string filename_extension(const std::string& path);

// The current directory, read into a 4096-byte buffer. Ends the process when it
// cannot be read; that report goes to standard error only.
std::string getcwd_or_die();

void set_working_directory_or_die(const std::string& path);

// What separates the directories of PATH on this system.
std::string path_delim();
