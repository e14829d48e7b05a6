#pragma once

#include <functional>
#include <string>
#include <vector>

// Directories as the build needs them: made with their parents, tested,
// removed whole, made unique and locked.

// A directory exists when it can be opened for listing; links are followed.
bool directory_exists(const std::string& path);

// Creates `path` and every missing directory above it, mode 0775 before the
// umask. True when `path` existed or was created; reports nothing.
bool make_directory(const std::string& path);

// As make_directory, parents included; a `path` that another process made
// meanwhile counts as made. Reports the error of the creation that failed;
// when something other than a directory we may list was in the way, the
// reason that opening `path` gives.
void make_directory_or_die(const std::string& path);

// The directories that make_directory(path) would make, outermost first: the
// prefixes before each "/" after the first byte, then `path`, that do not
// exist as directories now.
std::vector<std::string> missing_directories(const std::string& path);

// Removes those of `directories` that are empty, the last first; reports
// nothing. Undoes what made them, as far as nothing was put inside since.
void remove_empty_directories(const std::vector<std::string>& directories);

// Deletes `path` and everything below it, depth first. A symbolic link is
// removed as a link, never followed, even one swapped in during the walk.
void remove_directory_recursive_or_die(const std::string& path);

// Makes a new directory, mode 0700, from `name_template`, whose last six
// characters are "XXXXXX", and sets `made` to its name. False with errno set.
bool make_unique_directory(const std::string& name_template, std::string& made);

// Takes the exclusive lock on the open file or directory `fd`, waiting for
// whoever holds it. False with errno set.
bool lock_exclusively(int fd);

// As lock_exclusively, but without waiting: false with EWOULDBLOCK when
// another holds the lock.
bool try_lock_exclusively(int fd);

// How the lock on a file that another run may remove or replace came out.
enum class named_lock { held, name_gone, not_taken };

// Locks the open file or directory `fd` with `lock`, which answers whether it
// took the lock (errno set when not), and checks that `path`, the name `fd`
// was opened by, still names it. The run that held the lock may have removed
// that name while we waited, or put another file there; the lock then guards
// nothing by that name, and the caller opens the name again.
named_lock lock_while_named(int fd, const std::string& path,
                            const std::function<bool(int fd)>& lock);
