#include "support/tool_test.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Whatever ends a build, with the real GNU make: nothing of it outlives the
// run, and what it leaves is never taken for done.
class BuildEndTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        started = scratch + "/cc_started";
    }

    // A cc whose shell, for divide.c alone, starts a child of its own that
    // waits, after it has written `cut` to the object: make is then
    // mid-object, and its recipe has a grandchild.
    void use_cc_waiting_mid_object(const std::string& cut = "") const {
        use_cc_script("out=; prev=; for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
                      "case $out in */divide.o) printf '" +
                      cut + "' > \"$out\"; : > '" + started + "'; ( " + bounded_loop("true") +
                      " );; esac");
    }

    void use_host_cc() const {
        fs::remove(bin + "/cc");
        fs::create_symlink(host_program("cc"), bin + "/cc");
    }

    // The live processes (zombies do not count) of the process group
    // `group`, each as its pid and command.
    static std::vector<std::string> live_in_group(pid_t group) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string pid = entry.path().filename().string();
            listed_process process;
            if (pid.find_first_not_of("0123456789") == std::string::npos &&
                read_process(static_cast<pid_t>(std::stol(pid)), process) &&
                process.group == group && process.state != "Z") {
                found.push_back(process.name);
            }
        }
        return found;
    }

    std::vector<std::string> reused_build() const {
        return {"--tmpdir=" + tmp, "--pattern=rts4761_ml.lib", "--index=" + index};
    }

    std::string started;
};

// make dies of these signals at once, without removing the object it was
// writing. Sent to the whole job mid-object, in a reused work directory, they
// end the run by the signal, and the next run rebuilds every object rather
// than install the one cut short.
TEST_F(BuildEndTest, ObjectCutShortByASignalToTheJobIsNotBuiltOn) {
    for (int signal_number : {SIGALRM, SIGPIPE, SIGUSR2}) {
        SCOPED_TRACE(strsignal(signal_number));
        fs::remove(started);
        use_cc_waiting_mid_object("cut short");
        launch cut;
        cut.while_running = [&](pid_t run) {
            EXPECT_TRUE(eventually([&] { return path_exists(started); }));
            kill(-run, signal_number);
        };
        run_result ended = run_tool(reused_build(), environment(), cut);
        EXPECT_EQ(ended.status, 128 + signal_number) << ended.err;
        EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));

        use_host_cc();
        run_result next = run_tool(reused_build());
        EXPECT_EQ(next.status, 0) << next.err;
        run_result member =
            run_command({host_program("ar"), "p", lib + "/rts4761_ml.lib", "divide.o"},
                        command_environment(), scratch);
        EXPECT_EQ(member.out.substr(0, 4), "\x7f"
                                           "ELF")
            << "the object cut short was installed";
        fs::remove(lib + "/rts4761_ml.lib");
    }
}

// However the run ends while make runs a recipe whose shell has a child of
// its own, nothing of the build is left once the run has ended: a signal to
// the run alone ends the build first, and a run killed outright has it ended
// a moment later. A job waiting for the library then builds it.
TEST_F(BuildEndTest, NothingOfTheBuildOutlivesTheRun) {
    const struct {
        const char* what;
        int signal_number;
        bool to_the_job;
    } cases[] = {
        {"SIGTERM to the run", SIGTERM, false},
        {"SIGALRM to the run", SIGALRM, false},
        {"SIGKILL to the run", SIGKILL, false},
        {"SIGKILL to the job", SIGKILL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(started);
        use_cc_waiting_mid_object();
        pid_t group = 0;
        launch ended;
        ended.while_running = [&](pid_t run) {
            group = run;
            EXPECT_TRUE(eventually([&] { return path_exists(started); }));
            kill(c.to_the_job ? -run : run, c.signal_number);
        };
        run_result result =
            run_tool({"--pattern=rts4761_ml.lib", "--index=" + index}, environment(), ended);
        EXPECT_EQ(result.status, 128 + c.signal_number) << result.err;
        if (c.signal_number == SIGKILL) {
            EXPECT_TRUE(eventually([&] { return live_in_group(group).empty(); }));
        }
        EXPECT_EQ(live_in_group(group), std::vector<std::string>{});
        EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
    }
}

// Ctrl-\ at the terminal reaches the whole job, and GNU make exits with
// status 1 on it: the run still ends by SIGQUIT, and leaves no report that
// would fail the run that waits for the library, which then builds it.
TEST_F(BuildEndTest, QuitToTheJobEndsTheRunAndFailsNoWaiter) {
    std::string first = scratch + "/first";
    use_cc_script("if [ ! -e '" + first + "' ]; then : > '" + first + "'; : > '" + started +
                  "'; ( " + bounded_loop("true") + " ); fi");
    run_result waiter;
    std::thread waiting;
    launch quit;
    quit.while_running = [&](pid_t run) {
        EXPECT_TRUE(eventually([&] { return path_exists(started); }));
        waiting = std::thread([&] {
            waiter = run_tool({"--pattern=rts4761_ml.lib", "--index=" + index});
        });
        EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1; }));
        kill(-run, SIGQUIT);
    };
    run_result quitted =
        run_tool({"--pattern=rts4761_ml.lib", "--index=" + index}, environment(), quit);
    waiting.join();
    EXPECT_EQ(quitted.status, 128 + SIGQUIT) << quitted.err;
    EXPECT_EQ(waiter.status, 0) << waiter.err;
    EXPECT_EQ(waiter.err, waiting_notice(lib + "/rts4761_ml.lib"));
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
}

} // namespace
