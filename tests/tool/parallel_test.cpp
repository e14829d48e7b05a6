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

// The process that recorded `line`, its last word.
std::string pid_of(const std::string& line) {
    return line.substr(line.rfind(' ') + 1);
}

// Starts every run at once, runs `meanwhile` in this thread, and returns
// what the runs left once all have ended.
std::vector<run_result> at_once(const std::vector<std::function<run_result()>>& runs,
                                const std::function<void()>& meanwhile) {
    std::vector<run_result> results(runs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs.size(); ++i) {
        threads.emplace_back([&results, &runs, i] { results[i] = runs[i](); });
    }
    meanwhile();
    for (std::thread& thread : threads) {
        thread.join();
    }
    return results;
}

// Runs started together for one missing library, as the link steps of a
// parallel build start them. The test lets the build end only once every
// other run is waiting for it.
class ParallelTest : public GatedMakeTest {
  protected:
    // A make stand-in that records its start, runs `first_run` when it is
    // the first make of the test, waits for `go`, then makes the library,
    // naming itself in it, and records its end.
    void use_recording_make(const std::string& first_run = "") const {
        use_make_script(std::string(READ_LIB) + "name=${lib##*/}\n" + "if /bin/mkdir '" + scratch +
                        "/first' 2>/dev/null; then :; " + first_run + "\nfi\n" +
                        "echo \"start $name $$\" >> '" + record + "'\n" +
                        bounded_loop("[ ! -e '" + go + "' ]") + "\n" +
                        "echo \"made by $$\" > \"$lib\"\n" + "echo \"end $name $$\" >> '" + record +
                        "'");
    }

    // What the make stand-ins recorded, one line a start or end.
    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::istringstream stream(read_file(record));
        for (std::string line; std::getline(stream, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The lines of `recorded()` that begin with `prefix`.
    std::vector<std::string> recorded_starting(const std::string& prefix) const {
        std::vector<std::string> lines;
        for (const std::string& line : recorded()) {
            if (line.rfind(prefix, 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Lets the make stand-ins go on past `gate` (by default `go`) once
    // `condition` holds, or after a while when it never does, so that the
    // runs end either way.
    void release_when(const std::function<bool()>& condition, const std::string& gate = "") const {
        EXPECT_TRUE(eventually(condition)) << "the runs never reached the expected state";
        write_file(gate.empty() ? go : gate, "");
    }

    std::vector<std::string> single_build(const std::string& library) const {
        return {"--pattern=" + library, "--index=" + index};
    }

    std::string waiting(const std::string& library) const {
        return waiting_notice(lib + "/" + library);
    }

    std::string installed_by_another(const std::string& library) const {
        return installed_notice(lib + "/" + library);
    }
};

TEST_F(ParallelTest, ManyRunsForOneMissingLibraryBuildItOnce) {
    use_recording_make();
    for (size_t count : {2u, 8u, 32u}) {
        for (bool shared : {false, true}) {
            std::string root = shared ? scratch + "/shared" : tmp;
            SCOPED_TRACE(std::to_string(count) + (shared ? " sharing a work directory" : ""));
            std::vector<std::string> arguments = single_build("rts4761_ml.lib");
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
                    EXPECT_EQ(result.err,
                              waiting("rts4761_ml.lib") + installed_by_another("rts4761_ml.lib"));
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
            runs.push_back([this, library] { return run_tool(single_build(library)); });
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
    std::string hold = bounded_loop("[ ! -e '" + holder_go + "' ]") + "; ";
    const struct {
        const char* what;
        std::string first_run;
        int status;
        std::string err;
    } cases[] = {
        {"holder killed", hold + READ_RUN + "kill -KILL $run; exit 1", 128 + SIGKILL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use_recording_make(c.first_run);
        std::vector<std::function<run_result()>> runs(
            2, [&] { return run_tool(single_build("rts4761_ml.lib")); });
        run_result late;
        std::vector<run_result> results = at_once(runs, [&] {
            release_when([&] { return runs_waiting_in(lib) == 1; }, holder_go);
            EXPECT_TRUE(eventually([&] { return !recorded_starting("start").empty(); }));
            std::thread late_run([&] { late = run_tool(single_build("rts4761_ml.lib")); });
            release_when([&] { return runs_waiting_in(lib) == 1; });
            late_run.join();
        });
        std::sort(results.begin(), results.end(),
                  [](const run_result& a, const run_result& b) { return a.status < b.status; });
        EXPECT_EQ(results[0].status, 0);
        EXPECT_EQ(results[0].err, waiting("rts4761_ml.lib"));
        EXPECT_EQ(results[1].status, c.status);
        EXPECT_EQ(results[1].err, c.err);
        EXPECT_EQ(late.status, 0);
        EXPECT_EQ(late.err, waiting("rts4761_ml.lib") + installed_by_another("rts4761_ml.lib"));
        std::vector<std::string> starts = recorded_starting("start");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(read_file(lib + "/rts4761_ml.lib"), "made by " + pid_of(starts[0]) + "\n");
        EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "rts4761_ml.lib", "src"}));
        lay_out_library_directory();
        for (const std::string& file : {record, go, holder_go, scratch + "/first"}) {
            fs::remove(file);
        }
    }
}

// A run that finds the library installed and nobody building it refuses as
// it always has and leaves the directory as it was, whatever other libraries
// are being built beside it.
TEST_F(ParallelTest, InstalledLibraryIsRefusedAsBefore) {
    use_recording_make();
    write_file(lib + "/rts4761_ml.lib", "installed");
    ASSERT_NO_FATAL_FAILURE(let_age_past_a_fresh_install(lib + "/rts4761_ml.lib"));
    for (bool other_build : {false, true}) {
        SCOPED_TRACE(other_build ? "while another library is built" : "alone");
        fs::remove(go);
        std::vector<std::function<run_result()>> runs;
        if (other_build) {
            runs.push_back([this] { return run_tool(single_build("rts4761_fpu32.lib")); });
        }
        run_result refused;
        at_once(runs, [&] {
            if (other_build) {
                EXPECT_TRUE(eventually([&] { return recorded_starting("start").size() == 1; }));
            }
            std::vector<std::string> before = entries(lib);
            struct stat unchanged;
            ASSERT_EQ(stat(lib.c_str(), &unchanged), 0);
            refused = run_tool(single_build("rts4761_ml.lib"));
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
    run_result result = run_tool({"--dryrun", "--pattern=rts4761_ml.lib", "--index=" + index});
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
    use_recording_make();
    std::vector<std::function<run_result()>> runs = {
        [this] { return run_tool(single_build("rts4761_ml_eabi_eh.lib")); },
        [this] {
            // Only once the single build holds the lock.
            EXPECT_TRUE(eventually([this] { return !recorded_starting("start").empty(); }));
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
    use_recording_make(READ_RUN + std::string("kill -KILL $run; exit 1"));
    write_file(go, "");
    run_result killed = run_tool(single_build("rts4761_ml.lib"));
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    std::vector<std::string> left = entries(lib);
    ASSERT_EQ(left.size(), 3u);
    std::string lock_file = lib + "/" + left[0];
    ASSERT_EQ(left[0][0], '.');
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
        run_result result = run_tool(single_build("rts4761_ml.lib"), environment(), bounded);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(lib + "/rts4761_ml.lib").substr(0, 8), "made by ");
        EXPECT_EQ(path_exists(lock_file), c.stays);
        EXPECT_FALSE(path_exists(target));
        fs::remove(lock_file);
        fs::remove(lib + "/rts4761_ml.lib");
    }
}

// A run that ends with a report takes its lock file with it.
TEST_F(ParallelTest, FailedRunTakesItsLockFileWithIt) {
    for (const failed_make& c : failed_makes(tmp + "/rts4761_ml.lib")) {
        SCOPED_TRACE(c.make);
        use_make_script(c.make);
        run_result result =
            run_tool({"--pattern=rts4761_ml.lib", "--index=" + index, "--tmpdir=" + tmp});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: " + c.reason);
        EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "src"}));
    }
}

// Every signal that ends a run takes its lock file with it: those forwarded
// to make while it runs, and those that meet rtsmith outside make, here
// during the install's copy across file systems.
TEST_F(ParallelTest, SignalThatEndsTheRunTakesItsLockFileWithIt) {
    // The big library, and make's copy of it in the work directory.
    USE_SHM(2 * (64ul << 20) + (1ul << 20));
    std::string started = scratch + "/make_started";
    std::string big_library = shm + "/big.lib";
    write_file(big_library, std::string(64 << 20, 'b'));
    auto copying = [&] {
        for (const std::string& name : entries(lib)) {
            if (name[0] == '.' && name.size() > 5 && name.substr(name.size() - 5) != ".lock") {
                return true;
            }
        }
        return false;
    };
    const struct {
        int signal_number;
        bool in_make;
    } cases[] = {
        {SIGTERM, true}, {SIGHUP, true}, {SIGINT, false}, {SIGHUP, false}, {SIGTERM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal_number)) +
                     (c.in_make ? " in make" : " in the copy"));
        if (c.in_make) {
            use_make_script(": > '" + started + "'\n" + bounded_loop("true"));
        } else {
            use_make_script(READ_LIB + std::string("exec ") + host_program("cp") + " '" +
                            big_library + "' \"$lib\"");
        }
        launch signalled;
        signalled.within_deadline = true;
        signalled.while_running = [&](pid_t child) {
            EXPECT_TRUE(eventually([&] { return c.in_make ? path_exists(started) : copying(); }));
            kill(child, c.signal_number);
        };
        run_result result =
            run_tool(single_build("rts4761_ml.lib"), environment_with_tmpdir(shm), signalled);
        EXPECT_EQ(result.status, 128 + c.signal_number);
        EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "src"}));
        lay_out_library_directory();
        fs::remove(started);
        run_command({"/bin/sh", "-c", "rm -rf " + shm + "/QX_*"}, command_environment(), "/");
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
    use_recording_make();
    launch other_user;
    other_user.unprivileged = true;
    auto ours = [this] {
        return run_tool(single_build("rts4761_ml.lib"), environment_with_tmpdir(shm));
    };
    auto theirs = [this, &other_user] {
        return run_tool(single_build("rts4761_ml.lib"), environment(), other_user);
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
            EXPECT_TRUE(eventually([&] { return !recorded_starting("start").empty(); }));
            lock_file = lib + "/" + entries(lib)[0];
            std::thread waiter([&] { waited = c.waiter(); });
            release_when([&] { return runs_waiting_in(lib) == 1; });
            waiter.join();
        });
        EXPECT_EQ(held[0].status, 0) << held[0].err;
        EXPECT_EQ(held[0].err, "");
        EXPECT_EQ(waited.status, 0) << waited.err;
        EXPECT_EQ(waited.err, waiting("rts4761_ml.lib") + installed_by_another("rts4761_ml.lib"));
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
