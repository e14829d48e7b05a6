#include "util/leftovers.h"

#include "util/signals.h"

#include <algorithm>
#include <iterator>
#include <unistd.h>

namespace {

// The paths as a signal handler reads them: a pointer that is set or cleared
// only while every signal is blocked, into a string that outlives it.
std::string stored_paths[3];
const char* volatile remembered_paths[std::size(stored_paths)] = {};
// Whether the signals that end the run are ours, to remove the leftovers.
bool ending_signals_taken = false;

size_t slot(leftover kind) {
    return static_cast<size_t>(kind);
}

bool any_remembered() {
    return std::any_of(std::begin(remembered_paths), std::end(remembered_paths),
                       [](const char* path) { return path != nullptr; });
}

} // namespace

void remember_leftover(leftover kind, const std::string& path) {
    without_signals([&] {
        if (!ending_signals_taken) {
            take_over_ending_signals();
            ending_signals_taken = true;
        }
        stored_paths[slot(kind)] = path;
        remembered_paths[slot(kind)] = stored_paths[slot(kind)].c_str();
    });
}

void forget_leftover(leftover kind) {
    without_signals([&] {
        remembered_paths[slot(kind)] = nullptr;
        if (ending_signals_taken && !any_remembered()) {
            give_back_ending_signals();
            ending_signals_taken = false;
        }
    });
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
