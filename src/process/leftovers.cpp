#include "process/leftovers.h"

#include "process/fd.h"

#include <algorithm>
#include <iterator>
#include <unistd.h>

namespace {

// The paths as a signal handler reads them: a pointer that is set or cleared
// only while every signal is blocked, into a string that outlives it.
std::string stored_paths[LEFTOVER_KINDS];
const char* volatile remembered_paths[LEFTOVER_KINDS] = {};
// The open lock file, emptied as it is removed, or -1.
volatile int remembered_lock_file = -1;

size_t slot(leftover kind) {
    return static_cast<size_t>(kind);
}

} // namespace

void keep_leftover(leftover kind, const std::string& path, int fd) {
    if (kind == leftover::destination_lock) {
        remembered_lock_file = fd;
    }
    stored_paths[slot(kind)] = path;
    remembered_paths[slot(kind)] = stored_paths[slot(kind)].c_str();
}

void drop_leftover(leftover kind) {
    remembered_paths[slot(kind)] = nullptr;
    if (kind == leftover::destination_lock) {
        remembered_lock_file = -1;
    }
}

void drop_leftovers() {
    for (size_t kind = 0; kind < LEFTOVER_KINDS; ++kind) {
        drop_leftover(static_cast<leftover>(kind));
    }
}

bool any_leftover_kept() {
    return std::any_of(std::begin(remembered_paths), std::end(remembered_paths),
                       [](const char* path) { return path != nullptr; });
}

void remove_leftovers() {
    // Emptied first: a run that waited for ours must find no text in it that
    // it could take for our report.
    int lock_file = remembered_lock_file;
    if (lock_file >= 0) {
        empty_file(lock_file);
        remembered_lock_file = -1;
    }
    for (const char* volatile& remembered : remembered_paths) {
        const char* path = remembered;
        if (path != nullptr) {
            unlink(path);
            remembered = nullptr;
        }
    }
}
