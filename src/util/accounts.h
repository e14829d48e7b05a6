#pragma once

#include <string>
#include <sys/types.h>

// Who belongs to a group, as far as it decides whether a directory that the
// group may write is still only its owner's.

// Whether `group` is the private group of the user `owner`, by the contents
// of a password file `passwd` and a group file `groups`: the owner belongs to
// it, as primary group or as a listed member, and no other user does either.
// A group without members serves a program rather than a user, so it is not
// private. A name that stands on two lines with two uids names two users.
// False too when the owner or the group is not found, or when a file cannot
// be read: what we cannot see may name someone else. Comment lines and lines
// that cannot be parsed are passed over, as the C library passes over them.
bool is_private_group_in(gid_t group, uid_t owner, const std::string& passwd,
                         const std::string& groups);

// The same by the system's /etc/passwd and /etc/group, read line by line
// (a line longer than a mebibyte counts as unreadable) and once per question
// in a process, which keeps the answer; false when either is no regular file
// or cannot be read.
bool is_private_group(gid_t group, uid_t owner);

// Whether `user` belongs to `group`, as its primary group or as a member
// listed under any name the user goes by, by the contents of a password file
// `passwd` and a group file `groups`; false when they cannot be read.
bool is_group_member_in(gid_t group, uid_t user, const std::string& passwd,
                        const std::string& groups);

// The same by the system's /etc/passwd and /etc/group, read as above.
bool is_group_member(gid_t group, uid_t user);
