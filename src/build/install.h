#pragma once

#include <optional>
#include <string>

// The install of a built library, durable and in one step: at no moment does
// the destination name a partial library, or one whose data a power loss
// could still take.

// Whether a new file can be made in the directory of `path`, found by making
// and removing a hidden, uniquely named one; `path` itself is not touched.
// False with errno set.
bool can_create_file_beside(const std::string& path);

// Puts the content of `from` at `to` in one step: by renaming when it can,
// else through a complete copy beside `to` that is renamed over it. First it
// removes the copies that killed runs left beside `to`. Whatever fails, `to`
// is either as it was or holds the whole content. Either way the
// data is flushed before the rename and the directory after it, so that the
// install survives a power loss, and `to` gets the permission bits of the
// file it replaces, or 0666 less the umask when it is new, and the group that
// a file made in its directory gets: the directory's own under the
// set-group-ID bit. `to` carries `configuration` as its record, from the
// moment it names the library, where the file system keeps one.
void copy_or_die(const std::string& from, const std::string& to, const std::string& configuration);

// The configuration recorded with the installed library `path`; none where
// there is none to read: a library that no install of ours made, or one on a
// file system without extended attributes, or that we may not read.
std::optional<std::string> installed_configuration(const std::string& path);
