#pragma once

#include <string>

// Directories as the build needs them: made with their parents, tested,
// removed whole, made unique, locked, and checked for who could change them.

// A directory exists when it can be opened for listing; links are followed.
bool directory_exists(const std::string& path);

// Creates `path` and every missing directory above it, mode 0775 before the
// umask. True when `path` existed or was created; reports nothing.
bool make_directory(const std::string& path);

// As make_directory, parents included; a `path` that another process made
// meanwhile counts as made.
void make_directory_or_die(const std::string& path);

// Deletes `path` and everything below it, depth first. A symbolic link is
// removed as a link, never followed, even one swapped in during the walk.
void remove_directory_recursive_or_die(const std::string& path);

// Makes a new directory, mode 0700, from `name_template`, whose last six
// characters are "XXXXXX", and sets `made` to its name. False with errno set.
bool make_unique_directory(const std::string& name_template, std::string& made);

// Takes the exclusive lock on the open directory `fd`, waiting for whoever
// holds it only when `wait` is set. False with errno set (EWOULDBLOCK when it
// is held and we do not wait).
bool lock_directory(int fd, bool wait);

// The first directory from the root down on the way to `path`, and on the way
// each symbolic link on it leads to, that a user other than root and us could
// rename things in: one they own, or one that their group or others may
// write and that is not sticky. Empty when there is none; the walk stops
// where the path does not exist yet.
std::string first_changeable_directory(const std::string& path);
