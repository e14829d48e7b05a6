#pragma once

#include <chrono>
#include <cstdio>
#include <string>

// Files as the build meets them: the libraries it looks for and installs,
// and the streams it writes.

// Whether `path` can be opened for reading, which is all the build asks of a
// library or a program it looks for: links are followed, a directory counts,
// and a FIFO counts without waiting for a writer.
bool file_exists(const std::string& path);

// Whether something stands at `path`, a link followed, whether or not we may
// read it.
bool name_exists(const std::string& path);

// Whether `path` names a regular file whose status changed (as a rename into
// place changes it) less than `window` away from now, by the system's clock,
// to either side: the clock of a network file system's server may differ a
// little from ours.
bool regular_file_changed_within(const std::string& path, std::chrono::nanoseconds window);

// Whether `path` itself, not what a link there names, is a regular file.
bool is_regular_file(const std::string& path);

// Opens `path` with a stdio mode; the caller owns and closes the stream.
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
// else through a complete copy beside `to` that is renamed over it. First it
// removes the copies that killed runs left beside `to`. Whatever
// fails, `to` is either as it was or holds the whole content. Either way the
// data is flushed before the rename and the directory after it, so that the
// install survives a power loss, and `to` gets the permission bits of the
// file it replaces, or 0666 less the umask when it is new, and the group that
// a file made in its directory gets: the directory's own under the
// set-group-ID bit.
void copy_or_die(const std::string& from, const std::string& to);
