#include "process/child.h"

#include "support/host.h"
#include "support/process.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>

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

} // namespace
