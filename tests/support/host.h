#pragma once

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>

// The one bound of every wait in the suite, generous enough that only a run
// that is really stuck meets it on a small, busy machine. It bounds a wait;
// it never decides a test by itself.
inline constexpr std::chrono::seconds DEADLINE{90};

// Whether `condition` holds before the deadline, looked at every few
// milliseconds.
bool eventually(const std::function<bool()>& condition);

// A shell loop for a make stand-in: it runs `body` every 50 ms while
// `condition` holds, and gives up at the deadline, so that no stand-in
// outlives its test for long even when nothing ends it.
std::string bounded_loop(const std::string& condition, const std::string& body = "");

// Whether the program at `path` needs no dynamic loader, and so runs in a
// root directory that holds nothing else, or with no descriptor to spare.
bool needs_no_loader(const std::string& path);

// What the test host offers, found once before the first test (the host
// check); a host that lacks something no test can do without fails that
// check with one line that names it.
//
// The directory that scratch directories go in: TMPDIR (or /tmp) when no
// other user can change it or any directory on the way, else /tmp.
const std::string& scratch_base();

// A directory on another file system than the scratch base with at least
// `bytes` free, for installs that must copy; the empty text with the reason
// in `why_not` when the host has none.
std::string other_file_system(unsigned long bytes, std::string& why_not);

// Where the host keeps `program`, as `command -v` finds it; the empty text
// for a program that only some tests start and this host lacks.
std::string host_program(const std::string& program);

// Skips the running test unless the host has `program`, one that only some
// tests start.
#define SKIP_UNLESS_HOST_HAS(program)                                                              \
    if (host_program(program).empty()) {                                                           \
        GTEST_SKIP() << "needs " << (program) << ", which is not on PATH";                         \
    }

// Why the tests, as root, cannot give files to uid 65534 (a host without
// that user), or the empty text.
const std::string& why_nobody_is_missing();
