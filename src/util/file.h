#pragma once

#include <cstdio>
#include <string>

// A file exists when it can be opened for reading; links are followed, and a
// directory counts.
bool file_exists(const std::string& path);

// The open stream; the caller closes it.
FILE* fopen_or_die(const std::string& path, const char* mode);

// Creates a new, uniquely named file beside `path` (in its directory, named
// after it and hidden) and returns its descriptor, or -1 with errno set.
// `temporary_path` receives the name.
int create_file_beside(const std::string& path, std::string& temporary_path);

// Puts the content of `from` at `to` in one step: by renaming when it can,
// else through a complete copy beside `to` that is renamed over it. Whatever
// fails, `to` is either as it was or holds the whole content.
void copy_or_die(const std::string& from, const std::string& to);
