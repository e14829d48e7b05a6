#include "util/leftovers.h"

#include <csignal>
#include <iterator>
#include <unistd.h>

namespace {

// The paths as a signal handler reads them: a pointer that is set or cleared
// only while every signal is blocked, into a string that outlives it.
std::string stored_paths[2];
const char* volatile remembered_paths[std::size(stored_paths)] = {};

size_t slot(leftover kind) {
    return static_cast<size_t>(kind);
}

// Runs `change` with every signal blocked, so that no handler sees it half done.
template <typename Change> void without_signals(Change change) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    change();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace

void remember_leftover(leftover kind, const std::string& path) {
    without_signals([&] {
        stored_paths[slot(kind)] = path;
        remembered_paths[slot(kind)] = stored_paths[slot(kind)].c_str();
    });
}

void forget_leftover(leftover kind) {
    without_signals([&] { remembered_paths[slot(kind)] = nullptr; });
}

void remove_leftovers() {
    for (const char* volatile& remembered : remembered_paths) {
        const char* path = remembered;
        if (path != nullptr) {
            unlink(path);
            remembered = nullptr;
        }
    }
}
