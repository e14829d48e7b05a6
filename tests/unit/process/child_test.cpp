#include "process/child.h"

#include "support/host.h"
#include "support/process.h"

#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(RunProgram, ReturnsTheWaitStatus) {
    EXPECT_EQ(run_program({"/bin/sh", "-c", "exit 0"}), 0);
    int failed = run_program({"/bin/sh", "-c", "exit 3"}).value_or(-1);
    ASSERT_TRUE(WIFEXITED(failed));
    EXPECT_EQ(WEXITSTATUS(failed), 3);
    int killed = run_program({"/bin/sh", "-c", "kill -TERM $$"}).value_or(-1);
    ASSERT_TRUE(WIFSIGNALED(killed));
    EXPECT_EQ(WTERMSIG(killed), SIGTERM);
}

TEST(RunProgram, AProgramThatCannotStartGives127) {
    int status = run_program({"/nonexistent/make", "-r"}).value_or(-1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(RunProgram, PassesEveryArgumentAsOneWordWithoutAShell) {
    run_result result = run_in_child([] {
        run_program({host_program("printf"), "[%s]", "a b", "$(echo x)", "`y`", "\"q\""});
    });
    EXPECT_EQ(result.out, "[a b][$(echo x)][`y`][\"q\"]");
}

// An interrupt that reaches us while the child runs is passed on to it, and
// ends us by the same signal once the child has ended, whatever the child made
// of it.
TEST(RunProgram, InterruptsEndUsOnceTheChildHasEnded) {
    const struct {
        const char* script;
        int status;
    } cases[] = {
        {"trap 'exit 3' INT; kill -INT $run; sleep 5 & wait", 128 + SIGINT},
        {"kill -INT $run; exit 0", 128 + SIGINT},
        {"trap 'exit 0' QUIT; kill -QUIT $run; sleep 5 & wait", 128 + SIGQUIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        run_result result = run_in_child([&] {
            run_program({"/bin/sh", "-c", READ_RUN + std::string(c.script)});
            printf("returned");
        });
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
    }
}

// A SIGTERM that comes once the signals are taken over for make, before make
// is started, still reaches make: it ends at once instead of running to its
// end, and then so does the run.
TEST(RunProgram, TerminateBeforeTheProgramStartsStillReachesIt) {
    run_result result = run_in_child([] {
        run_program_seam = [] { raise(SIGTERM); };
        run_program({"/bin/sh", "-c", "/bin/sleep 1; echo finished"});
    });
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(result.out, "");
}

// The run that forks the keeper, and the keeper's first moments, as hooks
// that fork calls (pthread_atfork) set them up: what the tests below do to
// the keeper comes between its fork and its first step. The hooks run in
// every fork of the run and of the keeper; each acts only in the keeper's.
pid_t forking_run = 0;

bool is_the_keeper() {
    return getppid() == forking_run;
}

// A run killed outright the moment it has forked the keeper.
void kill_the_forking_run() {
    if (getpid() == forking_run) {
        kill(forking_run, SIGKILL);
    }
}

// A keeper that goes on only once its run is gone: as if the run had been
// killed before the keeper tied itself to it with its parent-death signal.
void keeper_goes_on_orphaned() {
    const timespec moment = {0, 1000000};
    while (is_the_keeper()) {
        nanosleep(&moment, nullptr);
    }
}

// A keeper whose forks fail, as at the process limit.
void keeper_cannot_fork() {
    if (is_the_keeper()) {
        fail_system_call({__NR_clone, EAGAIN});
    }
}

// What `fd` yields until its end.
std::string read_to_end(int fd) {
    std::string read_so_far;
    char buffer[256];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        read_so_far.append(buffer, static_cast<size_t>(got));
    }
    return read_so_far;
}

// A run killed between the keeper's fork and the keeper's parent-death
// signal leaves a keeper that nothing would tell of it: the keeper sees that
// its run is gone and ends the program at once, instead of letting it run its
// whole build unattended. Its output goes to a pipe that the program holds
// until it ends.
TEST(RunProgram, RunKilledAsItForksTheKeeperStillEndsTheProgram) {
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    run_result result = run_in_child([&] {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        run_program_seam = [] {
            forking_run = getpid();
            pthread_atfork(nullptr, kill_the_forking_run, keeper_goes_on_orphaned);
        };
        run_program({"/bin/sh", "-c", "/bin/sleep 1; echo finished"});
    });
    close(output[1]);
    std::string out = read_to_end(output[0]);
    close(output[0]);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(out, "");
}

// A fork of the keeper's that fails is reported as that, not as the
// program's end.
TEST(RunProgram, KeepersFailedForkIsReported) {
    run_result result = run_in_child([] {
        run_program_seam = [] {
            forking_run = getpid();
            pthread_atfork(nullptr, nullptr, keeper_cannot_fork);
        };
        run_program({"/bin/sh", "-c", "echo started"});
        printf("returned");
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              ">> ERROR: rtsmith: fork error on /bin/sh: Resource temporarily unavailable\n");
}

} // namespace
