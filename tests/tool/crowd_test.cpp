#include "support/tool_test.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs started together for one missing library, as the link steps of a
// parallel build start them: one builds it, and the others wait and are
// served by its build. The test lets a build end only once the runs it means
// to wait are waiting for it.
class CrowdTest : public GatedMakeTest {
  protected:
    void SetUp() override {
        GatedMakeTest::SetUp();
        library = lib + "/rts4761_ml.lib";
    }

    std::string library;
};

TEST_F(CrowdTest, ManyRunsForOneMissingLibraryBuildItOnce) {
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
                builders += result.err.empty() ? 1 : 0;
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
TEST_F(CrowdTest, RunsForDifferentLibrariesDoNotWaitForEachOther) {
    use_make_script(
        std::string(READ_LIB) + "echo \"start ${lib##*/}\" >> '" + record + "'\n" +
        bounded_loop("[ $(" + host_program("sed") + " -n '$=' '" + record + "') -lt 2 ]") + "\n" +
        bounded_loop("[ ! -e '" + go + "' ]") + "\necho made > \"$lib\"\n" +
        "echo \"end ${lib##*/}\" >> '" + record + "'");
    std::vector<std::function<run_result()>> runs;
    for (const char* name : {"rts4761_ml.lib", "rts4761_fpu64_eabi.lib"}) {
        for (int copy = 0; copy < 3; ++copy) {
            runs.push_back([this, name] { return run_tool(build_of(name)); });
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

// Eight runs for one library whose make fails: make runs once, and each run
// that waited for it fails at once with its report, on standard error and in
// its log, instead of trying again. So it is when the holder took over the
// lock file of a killed run.
TEST_F(CrowdTest, FailedMakeIsReportedToEveryWaitingRun) {
    for (const failed_make& c : failed_makes(scratch + "/shared/rts4761_ml.lib")) {
        for (bool stale : {false, true}) {
            SCOPED_TRACE(std::string(c.make) + (stale ? ", a killed run's lock file" : ""));
            if (stale) {
                ASSERT_FALSE(leave_stale_lock_file().empty());
            }
            use_gated_make(c.make);
            Crowd crowd;
            for (int run = 0; run < 8; ++run) {
                std::vector<std::string> own = {"--log=" + scratch + "/log" + std::to_string(run)};
                // The holder's work directory is found by its name in the report.
                if (run == 0) {
                    own.push_back("--tmpdir=" + scratch + "/shared");
                }
                crowd.start([this, own] { return run_tool(standard_build(own)); });
                if (run == 0) {
                    EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
                }
            }
            EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 7; }));
            write_file(go, "");
            std::vector<run_result> results = crowd.ended();

            EXPECT_EQ(results[0].status, 1);
            EXPECT_EQ(results[0].err, ">> ERROR: rtsmith: " + c.reason);
            std::string told =
                ">> ERROR: rtsmith: another run failed to build " + library + ": " + c.reason;
            for (size_t run = 1; run < 8; ++run) {
                EXPECT_EQ(results[run].status, 1);
                EXPECT_EQ(results[run].err, waiting_notice(library) + told);
                std::string log = read_file(scratch + "/log" + std::to_string(run));
                EXPECT_EQ(log.substr(log.size() - std::min(log.size(), told.size())), told);
            }
            EXPECT_EQ(make_runs(), 1);
            EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "src"}));
            for (const std::string& file : {record, go, scratch + "/first"}) {
                fs::remove(file);
            }
            fs::remove_all(scratch + "/shared");
        }
    }
}

// The run that holds the lock is killed before it installs the library: the
// waiting run then builds it itself, saying only that it waited, and a run
// that comes meanwhile waits for that build. (A failed make is reported to
// the waiting runs instead.)
TEST_F(CrowdTest, WaitingRunBuildsWhatTheHolderLeftUnbuilt) {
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

// A holder that fails before make (here its work directory, which turns
// into a file while it waits for that directory's lock) leaves no report:
// the run that waited for it builds the library.
TEST_F(CrowdTest, HolderThatFailsBeforeMakeLeavesTheWaitingRunToBuild) {
    use_make_script(std::string(READ_LIB) + "echo 'start ' >> '" + record +
                    "'\necho made > \"$lib\"");
    std::string shared = scratch + "/shared";
    std::string work = shared + "/rts4761_ml.lib";
    fs::create_directories(work);
    ASSERT_EQ(chmod(work.c_str(), 0700), 0);
    int work_lock = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(work_lock, 0);
    ASSERT_EQ(flock(work_lock, LOCK_EX), 0);

    Crowd crowd;
    crowd.start([this, &shared] { return run_tool(standard_build({"--tmpdir=" + shared})); });
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(shared) == 1; }));
    crowd.start([this] { return run_tool(standard_build()); });
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1; }));
    fs::rename(work, shared + "/gone");
    write_file(work, "");
    close(work_lock);
    std::vector<run_result> results = crowd.ended();

    EXPECT_EQ(results[0].status, 1);
    EXPECT_EQ(results[0].err, "rtsmith: waiting for work directory " + work +
                                  ", in use by another run\n>> ERROR: rtsmith: Could not create "
                                  "directory " +
                                  work + ": Not a directory\n");
    EXPECT_EQ(results[1].status, 0);
    EXPECT_EQ(results[1].err, waiting_notice(library));
    EXPECT_EQ(make_runs(), 1);
    EXPECT_EQ(read_file(library), "made\n");
    EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "rts4761_ml.lib", "src"}));
}

// A link step that tested for the library just before another run installed
// it starts us just after: it is told so and goes on. One that finds an
// older library is refused as before. Nothing of ours stays beside it.
TEST_F(CrowdTest, LateRunTakesAFreshInstallAndRefusesAnOlderOne) {
    use_make_script(std::string(READ_LIB) + "echo made > \"$lib\"");
    run_result installing = run_tool(standard_build());
    ASSERT_EQ(installing.status, 0) << installing.err;
    // A link step on a loaded machine comes a moment later.
    ASSERT_NO_FATAL_FAILURE(let_age_past(library, std::chrono::milliseconds(300)));
    run_result late = run_tool(standard_build());
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(late.out, "");
    EXPECT_EQ(late.err, installed_notice(library));
    EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "rts4761_ml.lib", "src"}));

    ASSERT_NO_FATAL_FAILURE(let_age_past_a_fresh_install(library));
    run_result older = run_tool(standard_build());
    EXPECT_EQ(older.status, 1);
    EXPECT_EQ(older.err, ">> ERROR: rtsmith: destination library " + library + " already exists\n");
    EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "rts4761_ml.lib", "src"}));
    EXPECT_TRUE(entries(tmp).empty());
}

// The late step takes only what an install could have put at the
// destination: not a symbolic link to a fresh file, nor the run's own log.
TEST_F(CrowdTest, LateStepTakesOnlyAnInstalledLibrary) {
    std::string fresh = scratch + "/fresh";
    write_file(fresh, "fresh\n");
    fs::create_symlink(fresh, library);
    run_result linked = run_tool(standard_build());
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.err,
              ">> ERROR: rtsmith: destination library " + library + " already exists\n");
    fs::remove(library);

    run_result logged = run_tool(standard_build({"--log=" + library}));
    EXPECT_EQ(logged.status, 1);
    EXPECT_EQ(logged.err,
              ">> ERROR: rtsmith: destination library " + library + " already exists\n");
}

// A run that finds the library installed and nobody building it refuses as
// it always has and leaves the directory as it was, whatever other libraries
// are being built beside it.
TEST_F(CrowdTest, InstalledLibraryIsRefusedAsBefore) {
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

// Under --all an installed library is no obstacle: the run waits for the
// other build of it and then replaces what that build installed.
TEST_F(CrowdTest, AllWaitsForTheOtherBuildAndReplacesItsLibrary) {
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

// Text that anyone who may write the lock file puts in it while the holder
// builds is no report of the holder's: ended by SIGINT, the holder empties
// the lock file as it goes, and the waiting run builds.
TEST_F(CrowdTest, PlantedReportFailsNoWaiterOfAnInterruptedHolder) {
    use_gated_make();
    Crowd crowd;
    pid_t holder = 0;
    launch interrupted;
    interrupted.while_running = [&](pid_t run) { holder = run; };
    crowd.start([&] { return run_tool(standard_build(), environment(), interrupted); });
    EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
    crowd.start([this] { return run_tool(standard_build()); });
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1; }));
    write_file(lock_file_in(lib), "gmake error during rts4761_ml.lib build\n");
    kill(holder, SIGINT);
    // The gate opens for the waiting run's make alone.
    EXPECT_TRUE(eventually([&] { return make_runs() == 2; }));
    write_file(go, "");
    std::vector<run_result> results = crowd.ended();
    EXPECT_EQ(ending_of(results[0]), "signal " + std::to_string(SIGINT));
    EXPECT_EQ(results[1].status, 0) << results[1].err;
    EXPECT_EQ(results[1].err, waiting_notice(library));
    EXPECT_EQ(make_runs(), 2);
}

// A run is served only by a build of its own configuration: one for other
// options that waited for the build of a custom library, or that comes just
// after its install, meets the library as an existing one, which stays the
// first run's. A run with the same options is served.
TEST_F(CrowdTest, RunIsServedOnlyByABuildOfItsOwnConfiguration) {
    std::string debug = scratch + "/debug";
    fs::create_directories(debug);
    std::string probe = debug + "/probe";
    write_file(probe, "");
    if (setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0) {
        GTEST_SKIP() << "no extended attributes where the library goes: " << strerror(errno);
    }
    fs::remove(probe);
    std::string custom = debug + "/c.lib";
    auto custom_build = [&](const std::vector<std::string>& more) {
        std::vector<std::string> arguments =
            standard_build({"--extra_options=-DAAA", "--install_to=" + debug, "--name=c.lib"});
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    };
    std::string exists = ">> ERROR: rtsmith: destination library " + custom + " already exists\n";
    use_gated_make();
    Crowd crowd;
    crowd.start([&] { return run_tool(custom_build({})); });
    EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
    crowd.start([&] { return run_tool(custom_build({"--options=-O0"})); });
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(debug) == 1; }));
    write_file(go, "");
    std::vector<run_result> results = crowd.ended();
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[1].status, 1);
    EXPECT_EQ(results[1].err, waiting_notice(custom) + exists);
    std::string built = read_file(custom);

    run_result late = run_tool(custom_build({"--options=-O0"}));
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.err, exists);
    run_result same = run_tool(custom_build({}));
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.err, installed_notice(custom));
    EXPECT_EQ(make_runs(), 1);
    EXPECT_EQ(read_file(custom), built);
}

// A library that carries no record of its configuration, as one that is
// not rtsmith's own install, or one on a file system without extended
// attributes, is taken as it always was by a run that comes just after it.
TEST_F(CrowdTest, LateRunTakesAFreshLibraryWithoutARecord) {
    write_file(library, "made by hand\n");
    run_result late = run_tool(standard_build({"--options=-O0", "--install_to=" + lib}));
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(late.err, installed_notice(library));
    EXPECT_EQ(read_file(library), "made by hand\n");
}

} // namespace
