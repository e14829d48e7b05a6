#include "support/tool_test.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Starts every run at once, runs `meanwhile` in this thread, and returns
// what the runs left once all have ended.
std::vector<run_result> at_once(const std::vector<std::function<run_result()>>& runs,
                                const std::function<void()>& meanwhile) {
    Crowd crowd;
    for (const auto& run : runs) {
        crowd.start(run);
    }
    meanwhile();
    return crowd.ended();
}

// Runs started together for one missing library, as the link steps of a
// parallel build start them. The test lets the build end only once every
// other run is waiting for it.
using ParallelTest = GatedMakeTest;

TEST_F(ParallelTest, ManyRunsForOneMissingLibraryBuildItOnce) {
    use_gated_make();
    for (size_t count : {2u, 8u, 32u}) {
        for (bool shared : {false, true}) {
            std::string root = shared ? scratch + "/shared" : tmp;
            SCOPED_TRACE(std::to_string(count) + (shared ? " sharing a work directory" : ""));
            std::vector<std::string> arguments = standard_build();
            if (shared) {
                arguments.push_back("--tmpdir=" + root);
            }
            std::vector<std::function<run_result()>> runs(count,
                                                          [&] { return run_tool(arguments); });
            std::vector<run_result> results = at_once(runs, [&] {
                release_when([&] { return runs_waiting_in(lib) == static_cast<int>(count) - 1; });
            });

            std::vector<std::string> starts = recorded_starting("start");
            ASSERT_EQ(starts.size(), 1u);
            EXPECT_EQ(read_file(lib + "/rts4761_ml.lib"), "made by " + pid_of(starts[0]) + "\n");
            int builders = 0;
            for (const run_result& result : results) {
                EXPECT_EQ(result.status, 0) << result.err;
                builders += result.err.empty();
                if (!result.err.empty()) {
                    EXPECT_EQ(result.err, waiting() + installed_by_another());
                }
            }
            EXPECT_EQ(builders, 1);
            EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "rts4761_ml.lib", "src"}));
            EXPECT_TRUE(entries(root).empty());
            fs::remove(lib + "/rts4761_ml.lib");
            fs::remove(record);
            fs::remove(go);
        }
    }
}

// The two builds overlap: each make waits until the other has started, and
// an overlap it never sees costs it a while before it ends without one.
TEST_F(ParallelTest, RunsForDifferentLibrariesDoNotWaitForEachOther) {
    use_make_script(
        std::string(READ_LIB) + "echo \"start ${lib##*/}\" >> '" + record + "'\n" +
        bounded_loop("[ $(" + host_program("sed") + " -n '$=' '" + record + "') -lt 2 ]") + "\n" +
        bounded_loop("[ ! -e '" + go + "' ]") + "\necho made > \"$lib\"\n" +
        "echo \"end ${lib##*/}\" >> '" + record + "'");
    std::vector<std::function<run_result()>> runs;
    for (const char* library : {"rts4761_ml.lib", "rts4761_fpu64_eabi.lib"}) {
        for (int copy = 0; copy < 3; ++copy) {
            runs.push_back([this, library] { return run_tool(build_of(library)); });
        }
    }
    std::vector<run_result> results =
        at_once(runs, [&] { release_when([&] { return runs_waiting_in(lib) >= 4; }); });
    for (const run_result& result : results) {
        EXPECT_EQ(result.status, 0) << result.err;
    }
    std::vector<std::string> lines = recorded();
    ASSERT_EQ(lines.size(), 4u) << read_file(record);
    EXPECT_EQ(lines[0].substr(0, 6) + lines[1].substr(0, 6), "start start ") << read_file(record);
    EXPECT_EQ(read_file(lib + "/rts4761_ml.lib"), "made\n");
    EXPECT_EQ(read_file(lib + "/rts4761_fpu64_eabi.lib"), "made\n");
}

// The run that holds the lock is killed before it installs the library: the
// waiting run then builds it itself, saying only that it waited, and a run
// that comes meanwhile waits for that build. (A failed make is reported to
// the waiting runs instead: crowd_test.cpp.)
TEST_F(ParallelTest, WaitingRunBuildsWhatTheHolderLeftUnbuilt) {
    std::string holder_go = scratch + "/holder_go";
    use_gated_make(MAKES_THE_LIBRARY, bounded_loop("[ ! -e '" + holder_go + "' ]") + "\n" +
                                          READ_RUN + "kill -KILL $run; exit 1");
    std::vector<std::function<run_result()>> runs(2, [&] { return run_tool(standard_build()); });
    run_result late;
    std::vector<run_result> results = at_once(runs, [&] {
        release_when([&] { return runs_waiting_in(lib) == 1; }, holder_go);
        EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
        std::thread late_run([&] { late = run_tool(standard_build()); });
        release_when([&] { return runs_waiting_in(lib) == 1; });
        late_run.join();
    });
    std::sort(results.begin(), results.end(),
              [](const run_result& a, const run_result& b) { return a.status < b.status; });
    EXPECT_EQ(results[0].status, 0);
    EXPECT_EQ(results[0].err, waiting());
    EXPECT_EQ(ending_of(results[1]), "signal " + std::to_string(SIGKILL));
    EXPECT_EQ(results[1].err, "");
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(late.err, waiting() + installed_by_another());
    std::vector<std::string> starts = recorded_starting("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(read_file(lib + "/rts4761_ml.lib"), "made by " + pid_of(starts[0]) + "\n");
    EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "rts4761_ml.lib", "src"}));
}

// A run that finds the library installed and nobody building it refuses as
// it always has and leaves the directory as it was, whatever other libraries
// are being built beside it.
TEST_F(ParallelTest, InstalledLibraryIsRefusedAsBefore) {
    use_gated_make();
    write_file(lib + "/rts4761_ml.lib", "installed");
    ASSERT_NO_FATAL_FAILURE(let_age_past_a_fresh_install(lib + "/rts4761_ml.lib"));
    for (bool other_build : {false, true}) {
        SCOPED_TRACE(other_build ? "while another library is built" : "alone");
        fs::remove(go);
        std::vector<std::function<run_result()>> runs;
        if (other_build) {
            runs.push_back([this] { return run_tool(build_of("rts4761_fpu32.lib")); });
        }
        run_result refused;
        at_once(runs, [&] {
            if (other_build) {
                EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
            }
            std::vector<std::string> before = entries(lib);
            struct stat unchanged;
            ASSERT_EQ(stat(lib.c_str(), &unchanged), 0);
            refused = run_tool(standard_build());
            struct stat after;
            ASSERT_EQ(stat(lib.c_str(), &after), 0);
            EXPECT_EQ(entries(lib), before);
            EXPECT_EQ(after.st_mtim.tv_nsec, unchanged.st_mtim.tv_nsec);
            EXPECT_EQ(after.st_mtim.tv_sec, unchanged.st_mtim.tv_sec);
            EXPECT_EQ(after.st_ctim.tv_nsec, unchanged.st_ctim.tv_nsec);
            write_file(go, "");
        });
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, ">> ERROR: rtsmith: destination library " + lib +
                                   "/rts4761_ml.lib already exists\n");
        EXPECT_EQ(read_file(lib + "/rts4761_ml.lib"), "installed");
    }
    EXPECT_EQ(read_file(lib + "/rts4761_fpu32.lib").substr(0, 8), "made by ");
}

// A dry run takes no lock: it leaves the library directory as it was.
TEST_F(ParallelTest, DryRunMakesNoLockFile) {
    struct stat before;
    ASSERT_EQ(stat(lib.c_str(), &before), 0);
    run_result result = run_tool(standard_build({"--dryrun"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    struct stat after;
    ASSERT_EQ(stat(lib.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Under --all an installed library is no obstacle: the run waits for the
// other build of it and then replaces what that build installed.
TEST_F(ParallelTest, AllWaitsForTheOtherBuildAndReplacesItsLibrary) {
    use_gated_make();
    std::vector<std::function<run_result()>> runs = {
        [this] { return run_tool(build_of("rts4761_ml_eabi_eh.lib")); },
        [this] {
            // Only once the single build holds the lock.
            EXPECT_TRUE(eventually([this] { return make_runs() == 1; }));
            return run_tool({"--all", "--index=" + index});
        },
    };
    std::vector<run_result> results =
        at_once(runs, [&] { release_when([&] { return runs_waiting_in(lib) == 1; }); });
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[0].err, "");
    EXPECT_EQ(results[1].status, 0) << results[1].err;
    EXPECT_EQ(results[1].err, waiting("rts4761_ml_eabi_eh.lib"));
    std::vector<std::string> builds = recorded_starting("start rts4761_ml_eabi_eh.lib");
    ASSERT_EQ(builds.size(), 2u);
    EXPECT_EQ(recorded()[1], "end rts4761_ml_eabi_eh.lib " + pid_of(builds[0]))
        << "the second build did not wait for the first";
    EXPECT_EQ(read_file(lib + "/rts4761_ml_eabi_eh.lib"), "made by " + pid_of(builds[1]) + "\n");
    EXPECT_EQ(entries(lib).size(), 12u);
}

// Whatever a killed run or anyone else left at the lock file's name, the
// next run builds without a report; only its own lock file goes with it.
TEST_F(ParallelTest, WhatIsLeftAtTheLockNameDoesNotStopTheNextRun) {
    std::string lock_file = leave_stale_lock_file();
    ASSERT_FALSE(lock_file.empty());
    use_gated_make();
    write_file(go, "");
    std::string target = scratch + "/target";
    const struct {
        const char* what;
        std::function<void()> plant;
        bool stays;
    } cases[] = {
        {"lock file of a killed run", [] {}, false},
        {"symbolic link", [&] { fs::create_symlink(target, lock_file); }, true},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(lock_file.c_str(), 0644), 0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        launch bounded;
        bounded.within_deadline = true;
        run_result result = run_tool(standard_build(), environment(), bounded);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(lib + "/rts4761_ml.lib").substr(0, 8), "made by ");
        EXPECT_EQ(path_exists(lock_file), c.stays);
        EXPECT_FALSE(path_exists(target));
        fs::remove(lock_file);
        fs::remove(lib + "/rts4761_ml.lib");
    }
}

// A FIFO at the lock file's name that the run may only read does not hold
// it up either: it builds, and the FIFO stays. As root, the run is another
// user's, for whom the FIFO's bits count.
TEST_F(ParallelTest, FifoAtTheLockNameThatTheRunMayNotWriteDoesNotHoldItUp) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    SKIP_UNLESS_NOBODY_REACHES(std::string(RTSMITH_BINARY));
    std::string lock_file = leave_stale_lock_file();
    ASSERT_FALSE(lock_file.empty());
    fs::remove(lock_file);
    ASSERT_EQ(mkfifo(lock_file.c_str(), 0444), 0);
    hand_to_nobody(scratch);
    launch other_user;
    other_user.unprivileged = true;
    other_user.within_deadline = true;
    run_result result = run_tool(standard_build(), environment(), other_user);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
    struct stat status;
    ASSERT_EQ(lstat(lock_file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// A run that ends with a report takes its lock file with it.
TEST_F(ParallelTest, FailedRunTakesItsLockFileWithIt) {
    for (const failed_make& c : failed_makes(tmp + "/rts4761_ml.lib")) {
        SCOPED_TRACE(c.make);
        use_make_script(c.make);
        run_result result = run_tool(standard_build({"--tmpdir=" + tmp}));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: " + c.reason);
        EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "src"}));
    }
}

// On a toolchain directory shared with the group, the runs of another user
// take turns with ours both ways; where it cannot make or open the lock file,
// its run goes on without it and meets the checks as before.
TEST_F(ParallelTest, OtherUsersRunsTakeTurnsWithOurs) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("run as another user");
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    SKIP_UNLESS_NOBODY_REACHES(std::string(RTSMITH_BINARY));
    // The other user's scratch root is theirs, so ours lies elsewhere.
    USE_SHM(1ul << 20);
    use_gated_make();
    launch other_user;
    other_user.unprivileged = true;
    auto ours = [this] { return run_tool(standard_build(), environment_with_tmpdir(shm)); };
    auto theirs = [this, &other_user] {
        return run_tool(standard_build(), environment(), other_user);
    };
    auto start_over = [&] {
        for (const std::string& file : {record, go, scratch + "/first", lib + "/rts4761_ml.lib"}) {
            fs::remove(file);
        }
        write_file(record, "");
        hand_to_nobody(scratch);
        ASSERT_EQ(chown(lib.c_str(), 0, NOBODY), 0);
        ASSERT_EQ(chmod(lib.c_str(), 02775), 0);
    };
    std::string lock_file;
    const struct {
        const char* what;
        std::function<run_result()> holder;
        std::function<run_result()> waiter;
    } cases[] = {
        {"they wait for us", ours, theirs},
        {"we wait for them", theirs, ours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_over();
        run_result waited;
        std::vector<run_result> held = at_once({c.holder}, [&] {
            EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
            lock_file = lib + "/" + files_beside(lib, beside::lock_file).at(0);
            std::thread waiter([&] { waited = c.waiter(); });
            release_when([&] { return runs_waiting_in(lib) == 1; });
            waiter.join();
        });
        EXPECT_EQ(held[0].status, 0) << held[0].err;
        EXPECT_EQ(held[0].err, "");
        EXPECT_EQ(waited.status, 0) << waited.err;
        EXPECT_EQ(waited.err, waiting() + installed_by_another());
        EXPECT_EQ(recorded_starting("start").size(), 1u);
        EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "rts4761_ml.lib", "src"}));
    }

    SCOPED_TRACE("a lock file they may not open");
    start_over();
    write_file(go, "");
    write_file(lock_file, "");
    ASSERT_EQ(chmod(lock_file.c_str(), 0600), 0);
    run_result built = theirs();
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    EXPECT_TRUE(path_exists(lib + "/rts4761_ml.lib"));
    EXPECT_TRUE(path_exists(lock_file));

    SCOPED_TRACE("a directory they may not write");
    start_over();
    fs::remove(lock_file);
    ASSERT_EQ(chown(lib.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(lib.c_str(), 0755), 0);
    run_result refused = theirs();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, ">> ERROR: rtsmith: could not open " + lib +
                               "/rts4761_ml.lib with mode w: Permission denied\n");
    EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "src"}));
}

} // namespace
