#pragma once

#include <cstdio>
#include <string>

// A file exists when it can be opened for reading; links are followed, and a
// directory counts.
bool file_exists(const std::string& path);

// The open stream; the caller closes it.
FILE* fopen_or_die(const std::string& path, const char* mode);

// Whether an existing `path` could be opened for writing, answered without
// opening it: false with errno set when it is a directory or the effective
// user may not write it. A missing `path` gives true.
bool existing_file_writable(const std::string& path);

// Whether a new file can be made in the directory of `path`, found by making
// and removing a hidden, uniquely named one; `path` itself is not touched.
// False with errno set.
bool can_create_file_beside(const std::string& path);

// Puts the content of `from` at `to` in one step: by renaming when it can,
// else through a complete copy beside `to` that is renamed over it. Whatever
// fails, `to` is either as it was or holds the whole content.
void copy_or_die(const std::string& from, const std::string& to);
