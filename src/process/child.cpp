#include "process/child.h"

#include "process/endings.h"
#include "process/fd.h"
#include "process/report.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

void (*run_program_seam)() = nullptr;

namespace {

// Ends the run when the call `call`, made to start `program`, answered the
// error number `error_number` rather than 0.
void check_spawn_call_or_die(int error_number, const char* call, const char* program) {
    if (error_number != 0) {
        die("%s error on %s: %s\n", call, program, error_text(error_number));
    }
}

// The attributes that start the program `program` with the signals in
// `defaults` at their default action and none blocked. They are made before
// the keeper is forked, so that a failure is reported by the run itself.
posix_spawnattr_t spawn_attributes_or_die(const sigset_t& defaults, const char* program) {
    posix_spawnattr_t attributes;
    check_spawn_call_or_die(posix_spawnattr_init(&attributes), "posix_spawnattr_init", program);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    check_spawn_call_or_die(posix_spawnattr_setsigdefault(&attributes, &defaults),
                            "posix_spawnattr_setsigdefault", program);
    check_spawn_call_or_die(posix_spawnattr_setsigmask(&attributes, &no_mask),
                            "posix_spawnattr_setsigmask", program);
    check_spawn_call_or_die(
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "posix_spawnattr_setflags", program);
    return attributes;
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

// The processes that the keeper has adopted and that have not been reaped:
// its children, as the kernel lists them. Empty when /proc cannot tell.
std::vector<pid_t> adopted_processes() {
    std::string pid = std::to_string(getpid());
    std::vector<pid_t> found;
    owned_fd fd(open(("/proc/self/task/" + pid + "/children").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) {
        return found;
    }
    std::string listing;
    char buffer[4096];
    for (ssize_t got; (got = read_some(fd.get(), buffer, sizeof buffer)) > 0;) {
        listing.append(buffer, static_cast<size_t>(got));
    }
    fd.close();
    for (const char* start = listing.c_str(); *start != '\0';) {
        char* end = nullptr;
        long child = strtol(start, &end, 10);
        if (end == start) {
            break;
        }
        found.push_back(static_cast<pid_t>(child));
        start = end;
    }
    return found;
}

// Kills and reaps every process that the keeper adopted: what the program's
// jobs left running when it ended. Each killed one hands its own children to
// the keeper, so it goes on until none is left. Without /proc, the adopted
// processes that have already ended are reaped, which is all that can be
// done.
void end_adopted_processes() {
    while (true) {
        std::vector<pid_t> adopted = adopted_processes();
        if (adopted.empty()) {
            break;
        }
        for (pid_t process : adopted) {
            kill(process, SIGKILL);
        }
        for (pid_t process : adopted) {
            reap(process);
        }
    }
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// The keeper of the program's run, in the child that run_program forks. It
// adopts every orphan of the program's jobs, passes on to the program the
// signals that reach it (from us, or from the terminal to the whole job), and
// the signal that tells it that we were killed outright; once the program has
// ended, it ends what the jobs left and then ends as the program did. It
// holds our descriptors meanwhile, and with them our locks, so that no other
// run takes over the build until nothing of it runs.
[[noreturn]] void keep(char* const argv[], const posix_spawnattr_t& attributes, pid_t parent) {
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // A SIGTERM makes make end its jobs and remove what it was making.
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (getppid() != parent) {
        // Blocked until the program is named, which then hears it.
        raise(SIGTERM);
    }
    pid_t program = 0;
    if (posix_spawn(&program, argv[0], nullptr, &attributes, argv, environ) != 0) {
        _exit(127);
    }
    forward_signals_to(program);
    wait_for_end(program);
    stop_forwarding();
    int status = reap(program);
    end_adopted_processes();
    end_as_child_did(status);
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
    posix_spawnattr_t attributes = spawn_attributes_or_die(defaults, argv[0]);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        keep(argv.data(), attributes, parent);
    }
    check_spawn_call_or_die(posix_spawnattr_destroy(&attributes), "posix_spawnattr_destroy",
                            argv[0]);
    if (child < 0) {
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
