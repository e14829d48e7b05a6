#pragma once

#include "process/fd.h"

#include <string>

// The lock that lets one run at a time build a destination library, so that
// the many link steps of a parallel build that all miss the same library
// build it once. It is a hidden file of a fixed-length name beside the
// library, found by every run whatever its scratch root, and open to exactly
// those who may write the directory: its owner, its group when the group may
// write it, everyone when everyone may.
struct destination_lock {
    std::string path;
    owned_fd fd;
    // Whether another run held the lock when we asked for it.
    bool waited = false;
    // What the run we waited for left in the lock file when its make failed,
    // without the report's prefix; empty when it left nothing.
    std::string failure_report;
};

// Takes the lock of the library `destination` beside it, waiting for the run
// that holds it and saying once that we wait. A lock file is made only when
// the library is missing, so that a run that finds the library installed and
// nobody building it leaves the directory as it was. When the run we waited
// for failed in make, the result holds its report and no lock. When no lock
// file can be made or opened, the result holds none and the build goes on
// without it. Whatever ends the run early removes a held lock file.
destination_lock lock_destination(const std::string& destination);

// Leaves `report` (a failure's text without its prefix) in the held lock
// file, for the runs that wait for this one to read once it lets go; does
// nothing without a lock open for writing.
void leave_failure_report(const destination_lock& lock, const std::string& report);

// Empties the lock file and removes it while still holding it, so that a run
// waiting on it finds it gone and starts again, then lets it go. Whatever
// else ends a run that holds the lock empties it too, unless it left its
// report there.
void release_destination_lock(destination_lock& lock);
