#include "util/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A job controller or a parent's timeout sends these to us alone; make must
// get them too, or it would go on writing in a work directory that the next
// run may take over.
const int FORWARDED_SIGNALS[] = {SIGHUP, SIGTERM};

volatile sig_atomic_t running_child = 0;
volatile sig_atomic_t forwarded_signal = 0;

void forward_to_child(int signal_number) {
    forwarded_signal = signal_number;
    if (running_child > 0) {
        kill(running_child, signal_number);
    }
}

struct saved_dispositions {
    struct sigaction interrupt;
    struct sigaction quit;
    struct sigaction child;
    struct sigaction forwarded[std::size(FORWARDED_SIGNALS)];
};

void set_action(int signal_number, void (*handler)(int), struct sigaction* saved) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, saved);
}

// Takes over the signals for the time make runs, and returns the set that
// make must find at their defaults.
sigset_t take_over_signals(saved_dispositions& saved) {
    // An interrupt at the terminal reaches make itself; its report comes
    // from us.
    set_action(SIGINT, SIG_IGN, &saved.interrupt);
    set_action(SIGQUIT, SIG_IGN, &saved.quit);
    // Whoever started us may ignore SIGCHLD, which would make the wait fail.
    set_action(SIGCHLD, SIG_DFL, &saved.child);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    // The child gets back what we were started with: a signal ignored by
    // whoever started us stays ignored, and is not forwarded either.
    if (saved.interrupt.sa_handler != SIG_IGN) {
        sigaddset(&defaults, SIGINT);
    }
    if (saved.quit.sa_handler != SIG_IGN) {
        sigaddset(&defaults, SIGQUIT);
    }
    for (size_t i = 0; i < std::size(FORWARDED_SIGNALS); ++i) {
        sigaction(FORWARDED_SIGNALS[i], nullptr, &saved.forwarded[i]);
        if (saved.forwarded[i].sa_handler != SIG_IGN) {
            set_action(FORWARDED_SIGNALS[i], forward_to_child, nullptr);
            sigaddset(&defaults, FORWARDED_SIGNALS[i]);
        }
    }
    return defaults;
}

void give_back_signals(const saved_dispositions& saved) {
    sigaction(SIGINT, &saved.interrupt, nullptr);
    sigaction(SIGQUIT, &saved.quit, nullptr);
    sigaction(SIGCHLD, &saved.child, nullptr);
    for (size_t i = 0; i < std::size(FORWARDED_SIGNALS); ++i) {
        sigaction(FORWARDED_SIGNALS[i], &saved.forwarded[i], nullptr);
    }
}

// Ends this process by the signal that was forwarded to make, now that make
// has ended: the caller sees what it sent.
[[noreturn]] void end_by_signal(int signal_number) {
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

int spawn_and_wait(char* const argv[], const sigset_t& defaults) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &no_mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // A signal to forward that comes between the spawn and the moment we
    // know make's pid waits until then.
    sigset_t forwarded;
    sigset_t previous;
    sigemptyset(&forwarded);
    for (int signal_number : FORWARDED_SIGNALS) {
        sigaddset(&forwarded, signal_number);
    }
    sigprocmask(SIG_BLOCK, &forwarded, &previous);
    pid_t child = 0;
    int error_number = posix_spawn(&child, argv[0], nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (error_number == 0) {
        running_child = child;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (error_number != 0) {
        return 127 << 8;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 127 << 8;
            break;
        }
    }
    sigprocmask(SIG_BLOCK, &forwarded, nullptr);
    running_child = 0;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

} // namespace

int run_program(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    forwarded_signal = 0;
    saved_dispositions saved;
    sigset_t defaults = take_over_signals(saved);
    int status = spawn_and_wait(argv.data(), defaults);
    give_back_signals(saved);
    if (forwarded_signal != 0) {
        end_by_signal(forwarded_signal);
    }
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
