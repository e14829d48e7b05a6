#include "support/tool_test.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using FaultTest = ToolTest;

// Killed at any moment, a run leaves every installed library either as it
// was or replaced whole.
TEST_F(FaultTest, KilledRunsNeverLeaveADamagedLibrary) {
    // The new library, and make's copy of it in the work directory.
    USE_SHM(2 * (4ul << 20) + (1ul << 20));
    std::string content(4 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7 % 251);
    }
    use_make_copying(content);

    auto reset = [&] {
        for (const char* library : STANDARD_LIBRARIES) {
            write_file(lib + "/" + library, std::string("old ") + library);
        }
    };
    reset();
    auto started = std::chrono::steady_clock::now();
    run_result whole = run_tool({"--all", "--index=" + index}, environment_with_tmpdir(shm));
    ASSERT_EQ(whole.status, 0) << whole.err;
    auto full_run = std::chrono::steady_clock::now() - started;
    for (const char* library : STANDARD_LIBRARIES) {
        ASSERT_EQ(read_file(lib + "/" + library), content) << library;
    }

    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(
        0, std::chrono::duration_cast<std::chrono::microseconds>(full_run).count());
    int rounds_cut_midway = 0;
    int copies_cut_short = 0;
    for (int round = 0; round < 50; ++round) {
        reset();
        long kill_after = delay(random);
        launch killer;
        killer.while_running = [&](pid_t child) {
            std::this_thread::sleep_for(std::chrono::microseconds(kill_after));
            kill(child, SIGKILL);
        };
        run_tool({"--all", "--index=" + index}, environment_with_tmpdir(shm), killer);
        int replaced = 0;
        for (const char* library : STANDARD_LIBRARIES) {
            std::string installed = read_file(lib + "/" + library);
            ASSERT_TRUE(installed == std::string("old ") + library || installed == content)
                << library << " after " << kill_after << " us: " << installed.size() << " bytes";
            replaced += installed == content;
        }
        // A copy cut short leaves its hidden temporary beside the libraries.
        for (const auto& entry : fs::directory_iterator(lib)) {
            copies_cut_short += entry.path().filename().string()[0] == '.';
        }
        rounds_cut_midway += replaced > 0 && replaced < 10;
        run_command({"/bin/sh", "-c", "rm -rf " + shm + "/QX_*"}, command_environment(), "/");
    }
    // The kills must have hit the runs between their first and last install.
    EXPECT_GT(rounds_cut_midway, 0);
    // Each install took away what the copies cut short before it left, and
    // the last one what the last kill left.
    ASSERT_EQ(run_tool({"--all", "--index=" + index}, environment_with_tmpdir(shm)).status, 0);
    for (const auto& entry : fs::directory_iterator(lib)) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
    RecordProperty("copies_cut_short", copies_cut_short);
    printf("%d of 50 rounds killed between installs, %d during a copy\n", rounds_cut_midway,
           copies_cut_short);
}

// Every signal that ends a run during a copy takes the copy's temporary with
// it, whoever sends it.
TEST_F(FaultTest, SignalledCopyLeavesNoTemporaryBehind) {
    USE_SHM(2 * (64ul << 20) + (1ul << 20));
    use_make_copying(std::string(64 << 20, 'n'));
    auto temporary_exists = [&] {
        for (const auto& entry : fs::directory_iterator(lib)) {
            if (entry.path().filename().string()[0] == '.') {
                return true;
            }
        }
        return false;
    };
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(signal_number));
        write_file(lib + "/rts4761_ml_eabi_eh.lib", "old");
        launch signalled;
        signalled.while_running = [&](pid_t child) {
            EXPECT_TRUE(eventually(temporary_exists)) << "the copy never started";
            kill(child, signal_number);
        };
        run_result result =
            run_tool({"--all", "--index=" + index}, environment_with_tmpdir(shm), signalled);
        EXPECT_EQ(result.status, 128 + signal_number);
        EXPECT_FALSE(temporary_exists());
        EXPECT_EQ(read_file(lib + "/rts4761_ml_eabi_eh.lib"), "old");
        run_command({"/bin/sh", "-c", "rm -rf " + shm + "/QX_*"}, command_environment(), "/");
    }
}

// A job controller or a timeout signals rtsmith alone: make must hear of it
// and be gone before rtsmith ends by the same signal.
TEST_F(FaultTest, HangupAndTerminateReachMakeBeforeRtsmithEnds) {
    std::string pid_file = scratch + "/make_pid";
    std::string trapped = scratch + "/make_trapped";
    std::string go = scratch + "/go";
    std::string ended = scratch + "/make_ended";
    // The trap holds make until the test has seen rtsmith still waiting for
    // it. It is in place before the pid that the signal waits for.
    use_make_script("trap ': > \"" + trapped + "\"; " + bounded_loop("[ ! -e '" + go + "' ]") +
                    "; : > \"" + ended + "\"; exit 1' TERM HUP\necho $$ > '" + pid_file + "'\n" +
                    bounded_loop("true"));
    for (int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        for (const std::string& file : {pid_file, trapped, go, ended}) {
            fs::remove(file);
        }
        char rtsmith_while_make_trapped = '?';
        launch signalled;
        signalled.while_running = [&](pid_t child) {
            EXPECT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
            kill(child, signal_number);
            EXPECT_TRUE(eventually([&] { return path_exists(trapped); }));
            rtsmith_while_make_trapped = process_state(child);
            write_file(go, "");
        };
        run_result result =
            run_tool({"--pattern=rts4761_ml.lib", "--index=" + index, "--tmpdir=" + tmp},
                     environment(), signalled);
        pid_t make = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
        ASSERT_GT(make, 0);
        bool make_still_runs = kill(make, 0) == 0;
        if (make_still_runs) {
            kill(make, SIGKILL);
        }
        EXPECT_EQ(result.status, 128 + signal_number);
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(make_still_runs);
        // rtsmith had not ended while make was still handling the signal.
        EXPECT_NE(rtsmith_while_make_trapped, 'Z');
        EXPECT_NE(rtsmith_while_make_trapped, '?');
        EXPECT_TRUE(path_exists(ended));
        // As after any failure, the work directory stays.
        EXPECT_TRUE(path_exists(tmp + "/rts4761_ml.lib/_Makefile.cmd"));
    }
}

// A make that fails and leaves a job running in a reused work directory:
// the job ends with the run, so that the next run builds there at once and
// nothing writes into its tree meanwhile.
TEST_F(FaultTest, JobThatAFailedMakeLeftEndsWithTheRun) {
    std::string first = scratch + "/first_run";
    std::string straggler = scratch + "/straggler";
    use_make_script(std::string(READ_LIB) + "if [ ! -e '" + first + "' ]; then : > '" + first +
                    "'; (" + bounded_loop("true") + ") & echo $! > '" + straggler +
                    "'; exit 1; fi\n: > \"$lib\"");
    std::vector<std::string> arguments = {"--pattern=rts4761_ml.lib", "--index=" + index,
                                          "--tmpdir=" + tmp};
    run_result failed = run_tool(arguments);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n");
    EXPECT_EQ(process_state(std::stoi(read_file(straggler))), '?')
        << "what make left running outlived the run";
    run_result next = run_tool(arguments);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_TRUE(path_exists(lib + "/rts4761_ml.lib"));
}

// Started by a caller that ignores SIGCHLD, the wait for make still sees
// make's own status.
TEST_F(FaultTest, IgnoredChildSignalDoesNotHideMakesStatus) {
    launch careless;
    careless.ignored_signals = {SIGCHLD};
    run_result built =
        run_tool({"--pattern=rts4761_ml.lib", "--index=" + index}, environment(), careless);
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
    use_make_script("exit 2");
    run_result failed =
        run_tool({"--pattern=rts4761_ml.lib", "--index=" + index, "--name=other.lib"},
                 environment(), careless);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, ">> ERROR: rtsmith: gmake error during other.lib build\n");
}

TEST_F(FaultTest, FullFileEndsTheRunWithItsReport) {
    const struct {
        const char* option;
        std::string value;
        std::string full_file;
    } cases[] = {
        {"--log=", scratch + "/build.log", scratch + "/build.log"},
        {"--tmpdir=", tmp, tmp + "/rts4761_ml.lib/_Makefile.cmd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.full_file);
        launch limited;
        limited.file_size_limit = 200;
        run_result result =
            run_tool({"--pattern=rts4761_ml.lib", "--index=" + index, c.option + c.value},
                     environment(), limited);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  ">> ERROR: rtsmith: fwrite error on " + c.full_file + ": File too large\n");
        EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
    }
}

TEST_F(FaultTest, FailedInstallCopyLeavesTheOldLibrary) {
    USE_SHM(2 * (1ul << 20) + (1ul << 20));
    // make may write what it likes; only rtsmith's copy meets the limit.
    use_make_script(READ_LIB + std::string("ulimit -f unlimited\n") + host_program("head") +
                    " -c 1000000 /dev/zero > \"$lib\"");
    for (const char* library : STANDARD_LIBRARIES) {
        write_file(lib + "/" + library, "old");
    }
    launch limited;
    limited.file_size_limit = 100000;
    run_result result =
        run_tool({"--all", "--index=" + index}, environment_with_tmpdir(shm), limited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: fwrite error on " + lib +
                              "/rts4761_ml_eabi_eh.lib: File too large\n");
    for (const char* library : STANDARD_LIBRARIES) {
        EXPECT_EQ(read_file(lib + "/" + library), "old") << library;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(lib), fs::directory_iterator()), 12);
}

TEST_F(FaultTest, InterruptStopsMakeAndLeavesTheDestinationAlone) {
    // A make that would not stop by itself before the deadline. Short
    // sleeps, because an interrupt that meets the shell between fork and
    // exec takes effect only when the sleep it started ends.
    std::string started = scratch + "/make_started";
    use_make_script(": > '" + started + "'\n" + bounded_loop("true"));
    write_file(lib + "/rts4761_ml_eabi_eh.lib", "old");
    launch interrupted;
    interrupted.while_running = [&](pid_t child) {
        EXPECT_TRUE(eventually([&] { return path_exists(started); }));
        kill(-child, SIGINT);
    };
    run_result result = run_tool({"--all", "--index=" + index}, environment(), interrupted);
    // Ended by the interrupt, as make was, so that whoever started it stops too.
    EXPECT_EQ(result.status, 128 + SIGINT);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(path_exists(started));
    EXPECT_EQ(read_file(lib + "/rts4761_ml_eabi_eh.lib"), "old");
}

} // namespace
