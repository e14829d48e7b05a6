#include "process/child.h"

#include "process/endings.h"
#include "process/fd.h"
#include "process/report.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

void (*run_program_seam)() = nullptr;

namespace {

// The exit status of a program that cannot be started, as a shell gives it,
// and the wait status of that end.
const int NOT_STARTED_EXIT = 127;
const int NOT_STARTED_STATUS = NOT_STARTED_EXIT << 8;

[[noreturn]] void die_of_failed_call(const char* call, const char* program, int error_number) {
    die("%s error on %s: %s\n", call, program, error_text(error_number));
}

// What the keeper tells the run of its end, on a page that both share. From
// its wait status alone the run could not tell a keeper that was killed from
// one that ended as make did when make was killed.
struct keeper_note {
    // Set once make is reaped, after the two below.
    volatile sig_atomic_t program_ended;
    volatile sig_atomic_t program_status;
    // The first ending signal that reached the keeper before that: one that
    // did not come through the run ends make, but is no failure of make's.
    volatile sig_atomic_t keeper_signal;
    // The error of the fork that was to start make, when it failed.
    volatile sig_atomic_t fork_error;
};

keeper_note* shared_note_or_die(const char* program) {
    void* page = mmap(nullptr, sizeof(keeper_note), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        die_of_failed_call("mmap", program, errno);
    }
    return new (page) keeper_note{};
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

// How long a keeper that has stopped stays so before it is let go on. A stop
// of the whole job reaches the keeper and us at once, but one sent to the job
// process by process may reach the keeper a moment before us: continued at
// once, it would run while the rest of the job is stopped.
const timespec STOP_MOMENT = {0, 200000000};

// As wait_for_end, for the keeper, which must not hold the build for ever
// when it is stopped alone (SIGSTOP to it): a keeper that has stayed stopped
// for a moment, and that nobody has continued meanwhile, is continued. While
// the whole job is stopped, so are we, and its continuation reaches the
// keeper too.
void wait_for_keeper(pid_t keeper) {
    id_t id = static_cast<id_t>(keeper);
    while (true) {
        siginfo_t info = {};
        if (waitid(P_PID, id, &info, WEXITED | WSTOPPED | WNOWAIT) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (info.si_code != CLD_STOPPED) {
            return;
        }
        // The stop stays reported until the keeper goes on: each look at it
        // comes after a moment.
        nanosleep(&STOP_MOMENT, nullptr);
        info = {};
        // A keeper that ended meanwhile is still ours, unreaped: the signal
        // does nothing to it.
        if (waitid(P_PID, id, &info, WCONTINUED | WNOHANG) == 0 && info.si_pid == 0) {
            kill(keeper, SIGCONT);
        }
    }
}

int reap(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return NOT_STARTED_STATUS;
        }
    }
    return status;
}

// Waits with `wait` until `child` has ended, passing on to it meanwhile every
// ending signal that comes, and then reaps it: the signals go to nobody
// before its pid is let go. Returns its wait status.
int wait_passing_signals(pid_t child, void (*wait)(pid_t)) {
    forward_signals_to(child);
    wait(child);
    stop_forwarding();
    return reap(child);
}

// The processes that we have adopted and that have not been reaped: our
// children, as the kernel lists them. Empty when /proc cannot tell.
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

// Kills and reaps every process that we adopted: what make's jobs left
// running when it ended, in the keeper, or, in the run, what a keeper that
// was killed left, make among them. Each killed one hands its own children
// to us, so it goes on until none is left. Without /proc, the adopted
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

// make, in the child that the keeper forks: the signals in `defaults` at
// their default action and none blocked, and ended with SIGTERM when the
// keeper is gone, as then nobody passes a signal on to it or ends its jobs.
// Where the signals cannot be set so, make is not started, as where it
// cannot be run: no report of ours may come from this child.
[[noreturn]] void start_program(char* const argv[], const sigset_t& defaults, pid_t keeper) {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&defaults, signal_number) == 1 &&
            signal(signal_number, SIG_DFL) == SIG_ERR) {
            _exit(NOT_STARTED_EXIT);
        }
    }
    sigset_t no_mask;
    sigemptyset(&no_mask);
    if (sigprocmask(SIG_SETMASK, &no_mask, nullptr) != 0) {
        _exit(NOT_STARTED_EXIT);
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (getppid() == keeper) {
        execve(argv[0], argv, environ);
    }
    _exit(NOT_STARTED_EXIT);
}

// The keeper of the program's run, in the child that run_program forks. It
// adopts every orphan of the program's jobs, passes on to the program the
// signals that reach it (from us, or from the terminal to the whole job), and
// the signal that tells it that we were killed outright; once the program has
// ended, it notes how, ends what the jobs left and then ends as the program
// did. It holds our descriptors meanwhile, and with them our locks, so that
// no other run takes over the build until nothing of it runs.
[[noreturn]] void keep(char* const argv[], const sigset_t& defaults, pid_t parent,
                       keeper_note& note) {
    // The leftovers are the run's: a report that ends the keeper leaves them.
    drop_leftovers();
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // A SIGTERM makes make end its jobs and remove what it was making.
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (getppid() != parent) {
        // Blocked until the program is named, which then hears it.
        raise(SIGTERM);
    }
    pid_t keeper = getpid();
    pid_t program = fork();
    if (program == 0) {
        start_program(argv, defaults, keeper);
    }
    if (program < 0) {
        note.fork_error = errno;
        _exit(NOT_STARTED_EXIT);
    }
    int status = wait_passing_signals(program, wait_for_end);
    note.keeper_signal = signal_passed_on();
    note.program_status = status;
    note.program_ended = 1;
    end_adopted_processes();
    end_as_child_did(status);
}

} // namespace

std::optional<int> run_program(const std::vector<std::string>& arguments) {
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
    keeper_note* shared = shared_note_or_die(argv[0]);
    // What a keeper that is killed leaves, make among it, is then ours to
    // end. No other process of ours forks, so it stays so for the run.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        keep(argv.data(), defaults, parent, *shared);
    }
    if (child < 0) {
        die_of_failed_call("fork", argv[0], errno);
    }
    wait_passing_signals(child, wait_for_keeper);
    end_adopted_processes();
    bool program_ended = shared->program_ended != 0 && shared->keeper_signal == 0;
    int status = shared->program_status;
    int fork_error = shared->fork_error;
    munmap(shared, sizeof(keeper_note));
    give_back_signals_from_child(program_ended ? status : 0);
    if (fork_error != 0) {
        die_of_failed_call("fork", argv[0], fork_error);
    }
    if (!program_ended) {
        return std::nullopt;
    }
    return status;
}
