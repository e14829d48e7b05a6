#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/host.h"

// What a process left behind: its exit status (128 + the signal when one
// ended it), the signal that ended it (0 when it exited), and everything it
// wrote.
struct run_result {
    int status = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// How `result` ended, as "signal N" or "exit N", so that a death by a signal
// is never taken for an exit with 128 + N.
std::string ending_of(const run_result& result);

// A system call that a command meets failing, as on a file system without it,
// or, with `kills`, one in which it is killed outright (by SIGSYS, leaving no
// core), as a run killed while it waits in that call.
struct failing_call {
    int number = 0;
    int error = 0;
    bool kills = false;
};

// How a command is started, beyond its arguments and environment.
struct launch {
    // The soft file size limit (the hard one stays), with SIGXFSZ ignored, so
    // that a write past it fails with EFBIG; no limit when 0.
    unsigned long file_size_limit = 0;
    // Ends the command with SIGALRM at the suite's deadline.
    bool within_deadline = false;
    // Lets the command dump cores as large as the hard limit allows, for a
    // test that looks for them; otherwise it dumps none.
    bool dumps_cores = false;
    // Signals the command starts with ignored.
    std::vector<int> ignored_signals;
    // Signals the command starts with blocked, and those of them already
    // pending when it starts.
    std::vector<int> blocked_signals;
    std::vector<int> pending_signals;
    // A system call that fails for the command with its error.
    failing_call failing;
    // Runs the command with this directory as its root directory, entered
    // before anything else is done; the command and `directory` are then
    // paths inside it. Needs root.
    std::string new_root;
    // Runs the command as uid and gid 65534 when the tests run as root; the
    // caller hands it what it must write (hand_to_nobody).
    bool unprivileged = false;
    // Called in the parent with the child's pid while the command runs.
    std::function<void(pid_t)> while_running;
};

// The start of a shell script that run_program runs (make, or a stand-in):
// sets $run to the pid of the process that called run_program. The script's
// parent is the keeper of its run, and the keeper's parent is that process.
inline const char READ_RUN[] = "run=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$PPID/status)\n";

// The uid and gid an unprivileged run takes when the tests run as root.
const uid_t NOBODY = 65534;

// The environment of every command the tests start: the C locale, so that
// the system's error texts read the same everywhere, then `variables`.
std::vector<std::string> command_environment(const std::vector<std::string>& variables = {});

// The words as execve takes them, ending with a null pointer; they point
// into `words`, which must outlive them.
std::vector<char*> null_terminated(const std::vector<std::string>& words);

// Runs `argv` with exactly `environment` in `directory`, standard input from
// /dev/null, as the leader of a process group of its own; what is left of
// that group when the test ends is ended then (end_started_process_groups),
// and until then the ended leader stays a zombie, holding the group's id.
run_result run_command(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, const std::string& directory,
                       const launch& how = {});

// Makes `call` fail for this process and what it starts, with seccomp;
// exits with status 97 where that is refused.
void fail_system_call(const failing_call& call);

// Kills, with SIGKILL, what is left of every process group that run_command
// started since the last call, and reaps the groups' leaders: the test that
// started them has ended.
void end_started_process_groups();

// Runs `body` in a forked child and captures what it writes; a body that
// returns exits with status 0. Fatal paths are checked this way.
run_result run_in_child(const std::function<void()>& body);

// In a child of the tests: takes uid and gid 65534, without supplementary
// groups, when the tests run as root; exits with status 96 when refused.
void become_nobody_or_exit();

// Gives `path` and everything below it to uid and gid 65534 when the tests
// run as root, so that an unprivileged run may change it.
void hand_to_nobody(const std::string& path);

// As run_in_child, but as an ordinary user even when the tests run as root,
// for whom no permission bit stands in the way. `owned` (and what it holds) is
// handed to that user first.
run_result run_unprivileged(const std::string& owned, const std::function<void()>& body);

// Why uid 65534 cannot reach `path` (a directory on the way that it may not
// search), or the empty text; always empty unless the tests run as root.
std::string why_nobody_cannot_reach(const std::string& path);

// Skips the running test when uid 65534 cannot reach `path`. Nothing outside
// a test's own scratch directory is opened up for that user.
#define SKIP_UNLESS_NOBODY_REACHES(path)                                                           \
    if (std::string why = why_nobody_cannot_reach(path); !why.empty()) {                           \
        GTEST_SKIP() << "uid " << NOBODY << " cannot reach " << (path) << ": " << why;             \
    }

// Skips the running test unless the tests run as root, which may give files
// to uid 65534 on this host; `what` says what the test needs root for.
#define SKIP_UNLESS_ROOT_GIVES_TO_NOBODY(what)                                                     \
    if (geteuid() != 0) {                                                                          \
        GTEST_SKIP() << "needs root to " << what;                                                  \
    }                                                                                              \
    if (!why_nobody_is_missing().empty()) {                                                        \
        GTEST_SKIP() << why_nobody_is_missing();                                                   \
    }

// The report of a program that the locator cannot find, written out here once
// as the tests expect it, independently of the program's own text.
std::string missing_program_report(const std::string& program);
