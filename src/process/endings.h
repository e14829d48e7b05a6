#pragma once

#include "process/leftovers.h"

#include <csignal>
#include <string>
#include <sys/types.h>

// How a run ends, in one place: what it keeps on disk only while it runs
// (its leftovers), which every early end removes, and every signal of the
// run: those that end it, which remove the leftovers first, and those that
// the program we run must hear while it runs. A signal that whoever started
// us ignores is never forwarded, and stays ignored throughout but for
// SIGCHLD, which the wait for the child needs at its default.

// Changes the signal mask as sigprocmask does `how`, with `set`, keeping the
// earlier mask in `previous` when given. It fails only on a mistake of ours,
// and then ends the run with its report.
void change_signal_mask_or_die(int how, const sigset_t& set, sigset_t* previous = nullptr);

// Runs `change` with every signal blocked, so that no handler sees it half
// done.
template <typename Change> void without_signals(Change change) {
    sigset_t every;
    sigset_t previous;
    sigfillset(&every);
    change_signal_mask_or_die(SIG_BLOCK, every, &previous);
    change();
    change_signal_mask_or_die(SIG_SETMASK, previous);
}

// Every signal whose default action ends the process and that can reach a
// run: a terminal's, a job controller's, a closed pipe's, the timers' and the
// file size limit's, and those that any sender may choose.
inline constexpr int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM,
                                         SIGXFSZ, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF};
// What ends the child for a cause that ends us too: an interrupt at the
// terminal, meant for the whole job, and the reader of the output that the
// child shares with us gone.
inline constexpr int SHARED_ENDINGS[] = {SIGINT, SIGQUIT, SIGPIPE};

// Remembers `path` as the leftover of this kind, in place of any earlier one;
// for the destination's lock, with `fd` the lock file open for writing, which
// its removal empties first (-1: left as it is, holding our report). From the
// first leftover remembered to the last one forgotten, each of the
// ENDING_SIGNALS removes the leftovers and then ends the run by the same
// signal.
void remember_leftover(leftover kind, const std::string& path, int fd = -1);

// Forgets the leftover of this kind without touching it.
void forget_leftover(leftover kind);

// As the first process of a PID namespace, which drops every signal that it
// has no handler for, takes over the ending signals for the whole run, so
// that each ends it at any moment, as it would end any other process.
void hold_ending_signals_as_namespace_init();

// Takes over the signals for the time a child runs, and returns the set that
// the child must find at their defaults: every ending signal is passed on to
// the child and blocked until forward_signals_to names it, and SIGCHLD is at
// its default, so that the wait sees the child's status. The first signal
// passed on is the one that ends us once the child has ended.
sigset_t take_over_signals_for_child();

// Names the child that the forwarded signals go to, and lets them through: one
// that came since take_over_signals_for_child reaches it now.
void forward_signals_to(pid_t child);

// Once the child has ended, and before it is reaped (so that its pid names no
// other process meanwhile): sends the forwarded signals to nobody, and holds
// them back until give_back_signals_from_child.
void stop_forwarding();

// The first signal passed on since take_over_signals_for_child, or 0.
int signal_passed_on();

// Gives the signals back as they were before the child, whose wait status is
// `child_status`. When a signal was passed on, or the child ended by one of
// the SHARED_ENDINGS, the run then removes its leftovers and ends by that
// signal, as its sender expects.
void give_back_signals_from_child(int child_status);

// Ends this process as `child_status` says that a child ended: by the same
// signal, or with the same exit status. No ending by a signal dumps a core of
// ours, and as the first process of a PID namespace one exits with 128 and
// the signal's number instead.
[[noreturn]] void end_as_child_did(int child_status);
