#include "process/child.h"

#include "process/endings.h"
#include "process/report.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

void (*run_program_seam)() = nullptr;

namespace {

// Ends the run when the call `call`, made to start `program`, answered the
// error number `error_number` rather than 0.
void check_spawn_call_or_die(int error_number, const char* call, const char* program) {
    if (error_number != 0) {
        die("%s error on %s: %s\n", call, program, error_text(error_number));
    }
}

// Starts the program with the signals in `defaults` at their default action
// and none blocked; false when it cannot be started.
bool spawn(char* const argv[], const sigset_t& defaults, pid_t& child) {
    posix_spawnattr_t attributes;
    check_spawn_call_or_die(posix_spawnattr_init(&attributes), "posix_spawnattr_init", argv[0]);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    check_spawn_call_or_die(posix_spawnattr_setsigdefault(&attributes, &defaults),
                            "posix_spawnattr_setsigdefault", argv[0]);
    check_spawn_call_or_die(posix_spawnattr_setsigmask(&attributes, &no_mask),
                            "posix_spawnattr_setsigmask", argv[0]);
    check_spawn_call_or_die(
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "posix_spawnattr_setflags", argv[0]);
    int error_number = posix_spawn(&child, argv[0], nullptr, &attributes, argv, environ);
    check_spawn_call_or_die(posix_spawnattr_destroy(&attributes), "posix_spawnattr_destroy",
                            argv[0]);
    return error_number == 0;
}

// Waits until `child` has ended, and leaves it unreaped, so that its pid
// names no other process while a forwarded signal may still be sent to it.
// A failed wait is met again by the reaping.
void wait_for_end(pid_t child) {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
}

int reap(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 127 << 8;
        }
    }
    return status;
}

} // namespace

int run_program(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    sigset_t defaults = take_over_signals_for_child();
    if (run_program_seam != nullptr) {
        run_program_seam();
    }
    pid_t child = 0;
    if (!spawn(argv.data(), defaults, child)) {
        give_back_signals_from_child(127 << 8);
        return 127 << 8;
    }
    forward_signals_to(child);
    wait_for_end(child);
    stop_forwarding();
    int status = reap(child);
    give_back_signals_from_child(status);
    return status;
}

void open_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // open takes the lowest free number: the closed one.
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
            _exit(1);
        }
    }
}
