#pragma once

#include <string>

// The wait for a lock that another run holds, as the destination lock and a
// reused work directory's lock both take it.

// Takes the exclusive lock on the open file or directory `fd`, waiting for
// whoever holds it. Before a wait it says `notice` (with notify) unless
// `announced`, which it then sets, so that a wait does not pass for a hang
// and is told once however often the caller starts over. False with errno
// set.
bool lock_saying_when_waiting(int fd, const std::string& notice, bool& announced);
