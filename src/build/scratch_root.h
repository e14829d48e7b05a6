#pragma once

#include <string>
#include <vector>

// The scratch root of a run is where its work directory is made and where
// make then reads the command file as us: no other user may be able to
// rearrange it.

// Ends the run when a user other than root and us could change the scratch
// root `tmpdir` or what leads to it. The directories in `made` are ours,
// made for this root just now: refused, they are not left behind. An empty
// root is the root directory, where the work directory is then made.
void check_scratch_root_or_die(const std::string& tmpdir,
                               const std::vector<std::string>& made = {});

// The first place from the root down on the way to the absolute `path`, and
// on the way each symbolic link on it leads to, that a user other than root
// and us could change: a link they own (its owner may point it elsewhere at
// any time), or a directory that they own or that their group or others may
// write and that is not sticky, unless that group is its owner's private
// one. Every component is taken as written, each link after its directory;
// a link beyond the 40th on the way is named as well. Empty when there is
// none; the walk stops where the path does not exist yet.
std::string first_changeable_directory(const std::string& path);
