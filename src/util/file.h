#pragma once

#include <chrono>
#include <string>

// Files as the build meets them: the libraries and programs it looks for,
// and the streams it writes.

// Whether `path` can be opened for reading, which is all the build asks of a
// library or a program it looks for: links are followed, a directory counts,
// and a FIFO counts without waiting for a writer.
bool file_exists(const std::string& path);

// Whether something stands at `path`, a link followed, whether or not we may
// read it.
bool name_exists(const std::string& path);

// Whether `path` itself, not what a link there names, is a regular file
// whose status changed (as a rename into place changes it) less than
// `window` away from now, by the system's clock, to either side: the clock
// of a network file system's server may differ a little from ours.
bool regular_file_changed_within(const std::string& path, std::chrono::nanoseconds window);

// Whether `path` itself, not what a link there names, is a regular file.
bool is_regular_file(const std::string& path);

// Whether an existing `path` could be opened for writing, answered without
// opening it: false with errno set when it is a directory or the effective
// user may not write it. A missing `path` gives true.
bool existing_file_writable(const std::string& path);
