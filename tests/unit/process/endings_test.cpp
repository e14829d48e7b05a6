#include "process/child.h"
#include "process/endings.h"

#include "support/process.h"
#include "support/scratch.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using LeftoverTest = ScratchTest;

// Whenever a leftover is remembered, not only during a copy, each signal that
// ends the run removes it first; the run still ends by that signal.
TEST_F(LeftoverTest, EndingSignalRemovesTheLeftovers) {
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(signal_number));
        write_file(at("lock"), "");
        run_result result = run_in_child([&] {
            // SIGQUIT and SIGXFSZ would leave a core.
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            remember_leftover(leftover::destination_lock, at("lock"));
            raise(signal_number);
        });
        EXPECT_EQ(result.status, 128 + signal_number);
        EXPECT_FALSE(path_exists(at("lock")));
    }
}

// A signal that whoever started us ignores stays ignored: the run goes on,
// and the leftover stays for its owner.
TEST_F(LeftoverTest, IgnoredSignalStaysIgnoredWhileALeftoverIsRemembered) {
    write_file(at("lock"), "");
    run_result result = run_in_child([&] {
        signal(SIGTERM, SIG_IGN);
        remember_leftover(leftover::destination_lock, at("lock"));
        raise(SIGTERM);
        int status =
            run_program({"/bin/sh", "-c", READ_RUN + std::string("kill -TERM $run; exit 3")})
                .value_or(-1);
        printf("%d", WEXITSTATUS(status));
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "3");
    EXPECT_TRUE(path_exists(at("lock")));
}

// While make runs, a signal that would end the run ends it only once make
// has ended, and then removes the leftovers first, the interrupts too.
TEST_F(LeftoverTest, SignalsDuringMakeWithALeftoverRemembered) {
    const struct {
        const char* make;
        int status;
    } cases[] = {
        {"kill -TERM $run; /bin/sleep 0.2; exit 3", 128 + SIGTERM},
        {"kill -HUP $run; /bin/sleep 0.2; exit 3", 128 + SIGHUP},
        {"trap '' INT; kill -INT $run; exit 3", 128 + SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make);
        write_file(at("lock"), "");
        run_result result = run_in_child([&] {
            remember_leftover(leftover::destination_lock, at("lock"));
            int status =
                run_program({"/bin/sh", "-c", READ_RUN + std::string(c.make)}).value_or(-1);
            printf("%d", WEXITSTATUS(status));
        });
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(path_exists(at("lock")));
    }
}

// The ending signals are ours only while a leftover is remembered: once the
// last is forgotten, each is back at what it was.
TEST_F(LeftoverTest, EndingSignalsAreGivenBackWithTheLastLeftover) {
    run_result result = run_in_child([&] {
        remember_leftover(leftover::destination_lock, at("lock"));
        remember_leftover(leftover::install_temporary, at("temporary"));
        forget_leftover(leftover::destination_lock);
        struct sigaction action = {};
        sigaction(SIGTERM, nullptr, &action);
        printf("%d ", action.sa_handler == SIG_DFL ? 1 : 0);
        forget_leftover(leftover::install_temporary);
        sigaction(SIGTERM, nullptr, &action);
        printf("%d", action.sa_handler == SIG_DFL ? 1 : 0);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "0 1");
}

// A change of the signal mask fails only on a mistake of ours (here a way
// that sigprocmask does not know); it ends the run with its report, and the
// leftovers go first.
TEST_F(LeftoverTest, FailedMaskChangeEndsTheRunWithItsReport) {
    write_file(at("lock"), "");
    run_result result = run_in_child([&] {
        remember_leftover(leftover::destination_lock, at("lock"));
        sigset_t none;
        sigemptyset(&none);
        change_signal_mask_or_die(-1, none);
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: sigprocmask error: Invalid argument\n");
    EXPECT_FALSE(path_exists(at("lock")));
}

} // namespace
