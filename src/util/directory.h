#pragma once

#include <string>

// A directory exists when it can be opened for listing; links are followed.
bool directory_exists(const std::string& path);

// Creates `path` and every missing directory above it, mode 0775 before the
// umask. True when `path` existed or was created; reports nothing.
bool make_directory(const std::string& path);

void make_directory_or_die(const std::string& path);

// Deletes `path` and everything below it, depth first. A symbolic link is
// removed as a link, never followed, even one swapped in during the walk.
void remove_directory_recursive(const std::string& path);

// The work directory for building `library_file` under the scratch root
// `tmpdir`. With a user-chosen root it is the fixed directory named after the
// library, made when missing and reused when it is the user's own; runs that
// share it take turns, as it stays locked until `lock_fd` is closed (or the
// process ends). Otherwise it is a new directory from the template
// "QX_RTSMITHXXXXXX", mode 0700, and `lock_fd` is -1.
std::string make_temp_directory_or_die(const std::string& tmpdir, bool user_defined_tmpdir,
                                       const std::string& library_file, int& lock_fd);

// The scratch root when none was given: TMPDIR, even when empty, else "/tmp".
std::string discover_tmpdir();
