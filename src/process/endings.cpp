#include "process/endings.h"

#include "process/report.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What each signal did before we took it over, per owner: the leftovers'
// clean-up, and the child's run within it.
struct sigaction before_leftovers[NSIG];
struct sigaction before_child[NSIG];
sigset_t mask_before_child;

volatile sig_atomic_t running_child = 0;
volatile sig_atomic_t forwarded_signal = 0;

// A change of a signal's action fails only on a mistake of ours (a signal
// that cannot be caught, or no such signal), and ends the run with its
// report.
void change_action_or_die(int signal_number, const struct sigaction* action,
                          struct sigaction* previous) {
    if (sigaction(signal_number, action, previous) != 0) {
        die("sigaction error: %s\n", error_text(errno));
    }
}

struct sigaction default_action() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return action;
}

bool ignored(const struct sigaction& action) {
    return action.sa_handler == SIG_IGN;
}

// Sets `handler` for `signal_number` and keeps what was there in `saved`,
// unless whoever set that ignores the signal: it then stays ignored. Answers
// whether the handler was set.
bool take_over(int signal_number, void (*handler)(int, siginfo_t*, void*),
               struct sigaction saved[]) {
    change_action_or_die(signal_number, nullptr, &saved[signal_number]);
    if (ignored(saved[signal_number])) {
        return false;
    }
    struct sigaction action = {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    change_action_or_die(signal_number, &action, nullptr);
    return true;
}

template <size_t N> void give_back(const int (&signals)[N], const struct sigaction saved[]) {
    for (int signal_number : signals) {
        change_action_or_die(signal_number, &saved[signal_number], nullptr);
    }
}

template <size_t N> sigset_t set_of(const int (&signals)[N]) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : signals) {
        sigaddset(&set, signal_number);
    }
    return set;
}

// Ends the process by `signal_number` as its default action would, also where
// it is blocked (as in its own handler), but without a core: ours would land
// in the library's source directory, and whatever ended us has its own. The
// first process of a PID namespace is not ended by a signal at its default
// action, not even one that it raises: it exits with the status that a shell
// shows for that signal. That status also ends a run whose signal's default
// action cannot be set, or that the signal does not end: this runs in a
// handler, where no report is safe.
[[noreturn]] void end_by(int signal_number) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction action = default_action();
    if (sigaction(signal_number, &action, nullptr) == 0) {
        raise(signal_number);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_number);
        // Let through or not, the signal is followed by the exit below.
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
    }
    _exit(128 + signal_number);
}

[[noreturn]] void remove_leftovers_and_end(int signal_number, siginfo_t*, void*) {
    remove_leftovers();
    end_by(signal_number);
}

// Every ending signal that comes while a child runs is passed on to it, also
// one sent to the whole job: a signal may have been sent to us alone, and the
// child may be a program that has to hear it from us. Only the terminal's
// interrupt is known to have reached the child, in the same foreground job,
// and passed on it would come twice: GNU make takes a second SIGQUIT at its
// default action, and dumps core. The first one is kept, as the signal that
// ends us once the child has.
void forward_to_child(int signal_number, siginfo_t* info, void*) {
    if (forwarded_signal == 0) {
        forwarded_signal = signal_number;
    }
    bool from_the_terminal =
        info->si_code == SI_KERNEL && (signal_number == SIGINT || signal_number == SIGQUIT);
    if (running_child > 0 && !from_the_terminal) {
        kill(running_child, signal_number);
    }
}

// From the first leftover remembered to the last one forgotten, the ending
// signals remove them first; called with every signal blocked.
void take_over_ending_signals() {
    for (int signal_number : ENDING_SIGNALS) {
        take_over(signal_number, remove_leftovers_and_end, before_leftovers);
    }
}

void give_back_ending_signals() {
    give_back(ENDING_SIGNALS, before_leftovers);
}

// Whether the signals that end the run are ours, to remove the leftovers, and
// whether they stay ours for the whole run.
bool ending_signals_taken = false;
bool ending_signals_held = false;

} // namespace

void remember_leftover(leftover kind, const std::string& path, int fd) {
    without_signals([&] {
        if (!ending_signals_taken) {
            take_over_ending_signals();
            ending_signals_taken = true;
        }
        keep_leftover(kind, path, fd);
    });
}

void forget_leftover(leftover kind) {
    without_signals([&] {
        drop_leftover(kind);
        if (ending_signals_taken && !ending_signals_held && !any_leftover_kept()) {
            give_back_ending_signals();
            ending_signals_taken = false;
        }
    });
}

void hold_ending_signals_as_namespace_init() {
    if (getpid() != 1) {
        return;
    }
    without_signals([] {
        take_over_ending_signals();
        ending_signals_taken = true;
        ending_signals_held = true;
    });
}

void change_signal_mask_or_die(int how, const sigset_t& set, sigset_t* previous) {
    if (sigprocmask(how, &set, previous) != 0) {
        die("sigprocmask error: %s\n", error_text(errno));
    }
}

int signal_passed_on() {
    return forwarded_signal;
}

sigset_t take_over_signals_for_child() {
    // Blocked before their handler is set: from here on, no forwarded signal
    // can come while there is no child to send it to.
    sigset_t forwarded = set_of(ENDING_SIGNALS);
    change_signal_mask_or_die(SIG_BLOCK, forwarded, &mask_before_child);
    forwarded_signal = 0;
    running_child = 0;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : ENDING_SIGNALS) {
        if (take_over(signal_number, forward_to_child, before_child)) {
            sigaddset(&defaults, signal_number);
        }
    }
    // Whoever started us may ignore SIGCHLD, which would make the wait fail;
    // the child gets it at its default either way.
    struct sigaction action = default_action();
    change_action_or_die(SIGCHLD, &action, &before_child[SIGCHLD]);
    sigaddset(&defaults, SIGCHLD);
    return defaults;
}

void forward_signals_to(pid_t child) {
    running_child = child;
    change_signal_mask_or_die(SIG_UNBLOCK, set_of(ENDING_SIGNALS));
}

void stop_forwarding() {
    change_signal_mask_or_die(SIG_BLOCK, set_of(ENDING_SIGNALS));
    running_child = 0;
}

void give_back_signals_from_child(int child_status) {
    give_back(ENDING_SIGNALS, before_child);
    change_action_or_die(SIGCHLD, &before_child[SIGCHLD], nullptr);
    change_signal_mask_or_die(SIG_SETMASK, mask_before_child);
    // Whoever started us must learn of a shared ending as if it had ended us.
    int ending_signal = forwarded_signal;
    if (ending_signal == 0 && WIFSIGNALED(child_status) &&
        std::find(std::begin(SHARED_ENDINGS), std::end(SHARED_ENDINGS), WTERMSIG(child_status)) !=
            std::end(SHARED_ENDINGS)) {
        ending_signal = WTERMSIG(child_status);
    }
    if (ending_signal != 0) {
        remove_leftovers();
        end_by(ending_signal);
    }
}

void end_as_child_did(int child_status) {
    if (WIFSIGNALED(child_status)) {
        end_by(WTERMSIG(child_status));
    }
    _exit(WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 127);
}
