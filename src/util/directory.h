#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

// Directories as the build needs them: made with their parents, tested,
// removed whole, made unique, locked, and checked for who could change them.

// A directory exists when it can be opened for listing; links are followed.
bool directory_exists(const std::string& path);

// Creates `path` and every missing directory above it, mode 0775 before the
// umask. True when `path` existed or was created; reports nothing.
bool make_directory(const std::string& path);

// As make_directory, parents included; a `path` that another process made
// meanwhile counts as made. Reports the error of the creation that failed;
// when something else than a directory we may list was in the way, the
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
// whoever holds it when `wait`. False with errno set: EWOULDBLOCK when it is
// held and we do not wait.
bool lock_exclusively(int fd, bool wait);

// Takes the exclusive lock on the open file or directory `fd`, waiting for
// whoever holds it. Before a wait it says `notice` (with notify) unless
// `announced`, which it then sets, so that a wait does not pass for a hang
// and is told once however often the caller starts over. False with errno
// set.
bool lock_saying_when_waiting(int fd, const std::string& notice, bool& announced);

// Whether `path` still names the file `held` describes, as it did when it was
// opened: a run that held its lock may have removed it while we waited, and
// the lock is then on something that no longer has this name.
bool still_named(const std::string& path, const struct stat& held);

// The first place from the root down on the way to the absolute `path`, and
// on the way each symbolic link on it leads to, that a user other than root
// and us could change: a link they own (its owner may point it elsewhere at
// any time), or a directory that they own or that their group or others may
// write and that is not sticky, unless that group is its owner's private
// one. Every component is taken as written, each link after its directory;
// a link beyond the 40th on the way is named as well. Empty when there is
// none; the walk stops where the path does not exist yet.
std::string first_changeable_directory(const std::string& path);
