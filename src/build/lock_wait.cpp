/*
 * Tries the lock without blocking, then gives the notice and blocks only if it is held.
 */
#include "build/lock_wait.h"

#include "process/report.h"
#include "util/directory.h"

#include <cerrno>

bool lock_saying_when_waiting(int fd, const std::string& notice, bool& announced) {
    if (try_lock_exclusively(fd)) {
        return true;
    }
    // Any other errno is a failure, left set for the caller.
    if (errno != EWOULDBLOCK) {
        return false;
    }
    if (!announced) {
        notify("%s", notice.c_str());
        announced = true;
    }
    return lock_exclusively(fd);
}
