#include "support/tool_test.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/syscall.h>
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
            replaced += installed == content ? 1 : 0;
        }
        // A copy cut short leaves its temporary beside the libraries.
        copies_cut_short += static_cast<int>(files_beside(lib, beside::temporary).size());
        rounds_cut_midway += replaced > 0 && replaced < 10 ? 1 : 0;
        run_command({"/bin/sh", "-c", "rm -rf " + shm + "/QX_*"}, command_environment(), "/");
    }
    // The kills must have hit the runs between their first and last install.
    EXPECT_GT(rounds_cut_midway, 0);
    // Each install took away what the copies cut short before it left, and
    // the last one what the last kill left. Only a copy killed in the moment
    // between its final mode and its rename stays, as no sweep can tell it
    // from a file of the user's own.
    ASSERT_EQ(run_tool({"--all", "--index=" + index}, environment_with_tmpdir(shm)).status, 0);
    for (const std::string& name : files_beside(lib)) {
        EXPECT_NE(mode_bits(lib + "/" + name), 0600) << name << " was not swept";
    }
    RecordProperty("copies_cut_short", copies_cut_short);
    printf("%d of 50 rounds killed between installs, %d during a copy\n", rounds_cut_midway,
           copies_cut_short);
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
    std::vector<std::string> arguments = standard_build({"--tmpdir=" + tmp});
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
    run_result built = run_tool(standard_build(), environment(), careless);
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
    use_make_script("exit 2");
    run_result failed = run_tool(standard_build({"--name=other.lib"}), environment(), careless);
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
        run_result result = run_tool(standard_build({c.option + c.value}), environment(), limited);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  ">> ERROR: rtsmith: fwrite error on " + c.full_file + ": File too large\n");
        EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
    }
}

// A file system without fallocate still takes the copy; a full one is
// reported before any data is written.
TEST_F(FaultTest, CopyAcrossFileSystemsWithoutReservingSpace) {
    USE_SHM(2 * (1ul << 20) + (1ul << 20));
    use_make_copying(std::string(1 << 20, 'c'));
    std::string library = lib + "/rts4761_ml.lib";
    const struct {
        int error;
        std::string report;
    } cases[] = {
        {ENOSYS, ""},
        {EOPNOTSUPP, ""},
        {ENOSPC, ">> ERROR: rtsmith: fwrite error on " + library + ": No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(strerror(c.error));
        launch without_fallocate;
        without_fallocate.failing = {__NR_fallocate, c.error};
        run_result result =
            run_tool(standard_build(), environment_with_tmpdir(shm), without_fallocate);
        EXPECT_EQ(result.status, c.report.empty() ? 0 : 1) << result.err;
        EXPECT_EQ(result.err, c.report);
        EXPECT_EQ(path_exists(library) ? fs::file_size(library) : 0,
                  c.report.empty() ? 1u << 20 : 0u);
        EXPECT_EQ(files_beside(lib), std::vector<std::string>{});
        fs::remove(library);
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

} // namespace
