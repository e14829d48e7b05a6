#include "support/tool_test.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <list>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class CrowdTest : public GatedMakeTest {
  protected:
    void SetUp() override {
        GatedMakeTest::SetUp();
        library = lib + "/rts4761_ml.lib";
    }

    // The lock file beside the library while a run holds it.
    std::string lock_file() const {
        std::vector<std::string> found = files_beside(lib, beside::lock_file);
        return found.empty() ? "" : lib + "/" + found[0];
    }

    // Starts a run whose make has begun, then `waiters` runs that wait for it.
    void start_holder_and_waiters(Crowd& crowd, int waiters) const {
        crowd.start([this] { return run_tool(standard_build()); });
        EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
        for (int waiter = 0; waiter < waiters; ++waiter) {
            crowd.start([this] { return run_tool(standard_build()); });
        }
        EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == waiters; }));
    }

    // What the lock file of a run under umask 077 is while the run holds it;
    // the run then builds the library, which goes again.
    struct stat lock_file_while_held() {
        use_gated_make();
        mode_t old_mask = umask(077);
        struct stat held = {};
        Crowd crowd;
        crowd.start([this] { return run_tool(standard_build()); });
        EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
        EXPECT_EQ(stat(lock_file().c_str(), &held), 0);
        write_file(go, "");
        EXPECT_EQ(crowd.ended()[0].status, 0);
        umask(old_mask);
        for (const std::string& file : {record, go, scratch + "/first", library}) {
            fs::remove(file);
        }
        return held;
    }

    std::string library;
};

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

// What make leaves running goes with the build: it neither holds the runs
// that wait for the library nor outlives the run that started it.
TEST_F(CrowdTest, WhatMakeLeavesRunningEndsWithTheBuild) {
    std::string gate = scratch + "/gate";
    std::string straggler = scratch + "/straggler";
    use_make_script(std::string(READ_LIB) + "echo 'start ' >> '" + record + "'\n" +
                    bounded_loop("[ ! -e '" + gate + "' ]") + "\necho made > \"$lib\"\n( " +
                    bounded_loop("true") + " ) </dev/null >/dev/null 2>&1 &\necho $! > '" +
                    straggler + "'");
    Crowd crowd;
    crowd.start([this] { return run_tool(standard_build()); });
    EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
    crowd.start([this] { return run_tool(standard_build()); });
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1; }));
    write_file(gate, "");
    std::vector<run_result> results = crowd.ended();

    EXPECT_EQ(process_state(std::stoi(read_file(straggler))), '?')
        << "what make left running outlived the run";
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[1].status, 0) << results[1].err;
    EXPECT_EQ(results[1].err, waiting_notice(library) + installed_notice(library));
}

// The lock file is opened for writing, as an exclusive lock needs where
// flock is a lock on a byte range (NFS).
TEST_F(CrowdTest, LockFileIsOpenedForWriting) {
    use_gated_make();
    std::string flags;
    launch watched;
    watched.while_running = [&](pid_t run) {
        EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
        std::string descriptors = "/proc/" + std::to_string(run) + "/fd";
        for (const std::string& fd : entries(descriptors)) {
            std::error_code error;
            if (fs::read_symlink(descriptors + "/" + fd, error) == lock_file()) {
                std::istringstream info(
                    read_file("/proc/" + std::to_string(run) + "/fdinfo/" + fd));
                for (std::string line; std::getline(info, line);) {
                    if (line.rfind("flags:", 0) == 0) {
                        flags = line.substr(line.find_first_not_of(" \t", 6));
                    }
                }
            }
        }
        write_file(go, "");
    };
    run_result result = run_tool(standard_build(), environment(), watched);
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_FALSE(flags.empty()) << "no descriptor of the lock file";
    EXPECT_EQ(std::stoul(flags, nullptr, 8) & O_ACCMODE, static_cast<unsigned long>(O_RDWR))
        << flags;
}

// The lock file is for those who may write the directory and for nobody
// else, whatever the umask: its group gets it where the group may write
// there, and everyone where everyone may.
TEST_F(CrowdTest, LockFileIsForThoseWhoMayWriteTheDirectory) {
    const struct {
        mode_t directory;
        int lock_file;
    } cases[] = {
        {0755, 0600}, {0775, 0660}, {02775, 0660}, {0757, 0666}, {0777, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.directory));
        ASSERT_EQ(chmod(lib.c_str(), c.directory), 0);
        struct stat held = lock_file_while_held();
        EXPECT_EQ(static_cast<int>(held.st_mode & 07777), c.lock_file);
        struct stat directory;
        ASSERT_EQ(stat(lib.c_str(), &directory), 0);
        if ((c.lock_file & 0060) != 0) {
            EXPECT_EQ(held.st_gid, directory.st_gid);
        }
    }
}

// Tests that need root, for another user and another group.
class RootCrowdTest : public CrowdTest {
  protected:
    void SetUp() override {
        CrowdTest::SetUp();
        SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("give files to another user and another group");
    }
};

// In a directory that only root may write, no other user may open the lock
// file, and so none can make root's runs wait.
TEST_F(RootCrowdTest, OnlyThoseWhoMayWriteTheDirectoryOpenItsLockFile) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    // They may search their way to it, and see it there.
    ASSERT_EQ(chmod(scratch.c_str(), 0711), 0);
    ASSERT_EQ(chmod(lib.c_str(), 0755), 0);
    use_gated_make();
    Crowd crowd;
    crowd.start([this] { return run_tool(standard_build()); });
    EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
    std::string locked = lock_file();
    fs::create_directories(scratch + "/theirs");
    run_result opened = run_unprivileged(scratch + "/theirs", [&] {
        struct stat seen;
        if (lstat(locked.c_str(), &seen) != 0) {
            _exit(3);
        }
        int fd = open(locked.c_str(), O_RDONLY | O_NONBLOCK);
        _exit(fd >= 0 ? 1 : errno == EACCES ? 0 : 2);
    });
    write_file(go, "");
    std::vector<run_result> results = crowd.ended();
    EXPECT_EQ(opened.status, 0) << "another user could open the lock file of " << lib;
    EXPECT_EQ(results[0].status, 0) << results[0].err;
}

// Root's lock file in another user's directory is that user's, so that
// their own runs may lock it; the group's where the group may write there.
TEST_F(RootCrowdTest, RootsLockFileIsTheDirectoryOwners) {
    ASSERT_EQ(chown(lib.c_str(), NOBODY, NOBODY), 0);
    for (mode_t directory : {0755u, 0775u}) {
        SCOPED_TRACE(std::to_string(directory));
        ASSERT_EQ(chmod(lib.c_str(), directory), 0);
        struct stat held = lock_file_while_held();
        EXPECT_EQ(held.st_uid, NOBODY);
        EXPECT_EQ(held.st_mode & 07777, directory == 0775u ? 0660u : 0600u);
    }
}

// Under umask 077, on a toolchain directory shared with its group, a group
// member's run waits for ours and then takes the library that it may not
// read as installed by another run.
TEST_F(RootCrowdTest, GroupMemberWaitsForOursUnderATightUmask) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    SKIP_UNLESS_NOBODY_REACHES(std::string(RTSMITH_BINARY));
    USE_SHM(1ul << 20);
    use_gated_make();
    hand_to_nobody(scratch);
    ASSERT_EQ(chown(lib.c_str(), 0, NOBODY), 0);
    ASSERT_EQ(chmod(lib.c_str(), 02775), 0);
    mode_t old_mask = umask(077);
    Crowd crowd;
    crowd.start([this] { return run_tool(standard_build(), environment_with_tmpdir(shm)); });
    EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
    launch other_user;
    other_user.unprivileged = true;
    crowd.start(
        [this, other_user] { return run_tool(standard_build(), environment(), other_user); });
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1; }));
    write_file(go, "");
    std::vector<run_result> results = crowd.ended();
    umask(old_mask);

    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[1].status, 0) << results[1].err;
    EXPECT_EQ(results[1].err, waiting_notice(library) + installed_notice(library));
    EXPECT_EQ(make_runs(), 1);
    struct stat installed;
    ASSERT_EQ(stat(library.c_str(), &installed), 0);
    EXPECT_EQ(installed.st_mode & 0777, 0600u);
}

// A set-group-ID toolchain directory gives its group to what is made in it:
// the installed library gets it too, by the rename and by the copy.
TEST_F(RootCrowdTest, SetGroupIdDirectoryGivesItsGroupOnBothRoads) {
    USE_SHM(1ul << 20);
    use_make_script(std::string(READ_LIB) + "echo made > \"$lib\"");
    ASSERT_EQ(chown(lib.c_str(), 0, NOBODY), 0);
    ASSERT_EQ(chmod(lib.c_str(), 02775), 0);
    mode_t mask = umask(0);
    umask(mask);
    for (const std::string& root : {tmp, shm}) {
        SCOPED_TRACE(root == tmp ? "renamed" : "copied");
        run_result result = run_tool(standard_build(), environment_with_tmpdir(root));
        EXPECT_EQ(result.status, 0) << result.err;
        struct stat installed;
        ASSERT_EQ(stat(library.c_str(), &installed), 0);
        EXPECT_EQ(installed.st_gid, NOBODY);
        EXPECT_EQ(installed.st_mode & 07777, 0666 & ~mask);
        fs::remove(library);
    }
}

// A lock file that a killed holder left, with a failure report in it: the
// next holder empties it, so that when it is ended too, by a signal that
// leaves no report, its waiters build rather than fail with the old report.
TEST_F(CrowdTest, StaleReportFailsNoWaiterOfTheNextBuild) {
    std::string stale = leave_stale_lock_file();
    ASSERT_FALSE(stale.empty());
    write_file(stale, "gmake error during rts4761_ml.lib build\n");
    std::string first = scratch + "/first";
    use_make_script(std::string(READ_LIB) + READ_RUN + "if [ ! -e '" + first + "' ]; then : > '" +
                    first + "'; echo 'start ' >> '" + record + "'; " +
                    bounded_loop("[ ! -e '" + go + "' ]") +
                    "; kill -TERM $run; exit 1; fi\necho made > \"$lib\"");
    Crowd crowd;
    start_holder_and_waiters(crowd, 3);
    write_file(go, "");
    std::vector<run_result> results = crowd.ended();
    EXPECT_EQ(results[0].status, 128 + SIGTERM);
    for (size_t waiter = 1; waiter < results.size(); ++waiter) {
        EXPECT_EQ(results[waiter].status, 0) << results[waiter].err;
    }
    EXPECT_EQ(read_file(library), "made\n");
}

// Bytes that anyone who may write the lock file puts in it while the holder
// builds reach no waiter: the library is installed, and a waiter's terminal
// never sees a byte that is no printable character.
TEST_F(CrowdTest, PlantedReportReachesNoWaiter) {
    use_gated_make("echo made > \"$lib\"");
    Crowd crowd;
    start_holder_and_waiters(crowd, 2);
    const char planted[] = "\x1b]0;owned\x07\x1b[2J\rgmake error\nsecond line\0cut";
    int fd = open(lock_file().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, planted, sizeof planted), static_cast<ssize_t>(sizeof planted));
    close(fd);
    write_file(go, "");
    std::vector<run_result> results = crowd.ended();
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    for (size_t waiter = 1; waiter < results.size(); ++waiter) {
        EXPECT_EQ(results[waiter].status, 0);
        EXPECT_EQ(results[waiter].err, waiting_notice(library) + installed_notice(library));
        EXPECT_TRUE(std::all_of(results[waiter].err.begin(), results[waiter].err.end(),
                                [](char c) { return c == '\n' || (c >= ' ' && c <= '~'); }));
    }
}

// A hard link at the lock file's name is no lock file: a failing build
// neither empties nor writes the file it names, and goes on without a lock.
TEST_F(CrowdTest, HardLinkAtTheLockNameIsLeftAsItWas) {
    std::string name = leave_stale_lock_file();
    ASSERT_FALSE(name.empty());
    fs::remove(name);
    std::string victim = scratch + "/victim";
    write_file(victim, "precious\n");
    ASSERT_EQ(link(victim.c_str(), name.c_str()), 0);
    use_make_script("exit 2");
    run_result failed = run_tool(standard_build());
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n");
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_TRUE(path_exists(name));
}

// Only those who may write the directory may open its lock file, since a
// reader can hold the lock as well as a writer: a default ACL's entry for
// another user is dropped from a new lock file, and a lock file left with a
// looser mode is brought to the mode the run gives one.
TEST_F(CrowdTest, LockFileIsOpenOnlyToTheDirectorysWriters) {
    ASSERT_EQ(chmod(lib.c_str(), 0775), 0);
    const struct {
        const char* what;
        std::function<void()> lay_out;
    } cases[] = {
        {"a default ACL that lets another user read",
         [&] {
             ASSERT_EQ(run_command({host_program("setfacl"), "-d", "-m", "u:65534:r", lib},
                                   command_environment(), scratch)
                           .status,
                       0);
         }},
        {"a lock file left readable by everyone",
         [&] { ASSERT_EQ(chmod(leave_stale_lock_file().c_str(), 0644), 0); }},
    };
    SKIP_UNLESS_HOST_HAS("setfacl");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.lay_out());
        use_gated_make("echo made > \"$lib\"");
        std::string held;
        ssize_t access_list = 0;
        launch watched;
        watched.while_running = [&](pid_t) {
            EXPECT_TRUE(eventually([&] { return make_runs() > 0; }));
            held = lock_file();
            struct stat status;
            ASSERT_EQ(stat(held.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0660u);
            access_list = getxattr(held.c_str(), "system.posix_acl_access", nullptr, 0);
            write_file(go, "");
        };
        run_result result = run_tool(standard_build(), environment(), watched);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_LT(access_list, 0) << held << " has an access ACL";
        run_command({host_program("setfacl"), "-b", "-k", lib}, command_environment(), scratch);
        fs::remove(library);
        fs::remove(record);
        fs::remove(go);
    }
}

// Only what an install of ours left beside the libraries is swept: a user's
// file or FIFO named like an install temporary stays.
TEST_F(CrowdTest, SweepLeavesFilesNamedLikeATemporary) {
    write_file(lib + "/.rtsmith-backup", "the user's own\n");
    ASSERT_EQ(mkfifo((lib + "/.rtsmith-fifo01").c_str(), 0600), 0);
    launch bounded;
    bounded.within_deadline = true;
    run_result result = run_tool(standard_build(), environment(), bounded);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(lib + "/.rtsmith-backup"), "the user's own\n");
    EXPECT_TRUE(path_exists(lib + "/.rtsmith-fifo01"));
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

// Runs in a private mount namespace, which needs root.
class MountNamespaceTest : public CrowdTest {
  protected:
    void SetUp() override {
        CrowdTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, for a private mount namespace";
        }
        SKIP_UNLESS_HOST_HAS("unshare");
        SKIP_UNLESS_HOST_HAS("mount");
        run_result probe =
            run_command({host_program("unshare"), "-m", host_program("sh"), "-c", ":"},
                        command_environment(), scratch);
        if (probe.status != 0) {
            GTEST_SKIP() << "no private mount namespace: " << probe.err;
        }
    }
};

// A lock file that the run sees on a read-only mount still makes it wait:
// it locks the file open for reading.
TEST_F(MountNamespaceTest, ReadOnlyLockFileStillMakesTheRunWait) {
    use_gated_make();
    Crowd crowd;
    crowd.start([this] { return run_tool(standard_build()); });
    ASSERT_TRUE(eventually([&] { return make_runs() == 1; }));
    std::string locked = lock_file();
    std::string mount = '\'' + host_program("mount") + '\'';
    std::vector<std::string> argv = {host_program("unshare"),
                                     "-m",
                                     host_program("sh"),
                                     "-c",
                                     mount + " --bind \"$0\" \"$0\" && " + mount +
                                         " -o remount,bind,ro \"$0\" && exec \"$@\"",
                                     locked,
                                     RTSMITH_BINARY};
    for (const std::string& argument : standard_build()) {
        argv.push_back(argument);
    }
    launch bounded;
    bounded.within_deadline = true;
    crowd.start([&] { return run_command(argv, environment(), scratch, bounded); });
    release_when([&] { return runs_waiting_in(lib) == 1 || make_runs() == 2; });
    std::vector<run_result> results = crowd.ended();
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[1].status, 0) << results[1].err;
    EXPECT_EQ(results[1].err, waiting() + installed_by_another());
    EXPECT_EQ(make_runs(), 1);
}

// The account files as a private mount namespace shows them to a run whose
// scratch root its group may write (group 0, root's own by the files).
class AccountFilesTest : public MountNamespaceTest {
  protected:
    void SetUp() override {
        MountNamespaceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        etc = scratch + "/etc";
        team = scratch + "/team";
        fs::create_directories(etc);
        fs::create_directories(team);
        ASSERT_EQ(chown(team.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(team.c_str(), 0775), 0);
        write_file(etc + "/passwd", "root:x:0:0:root:/root:/bin/sh\n");
        use_make_script(std::string(READ_LIB) + "echo made > \"$lib\"");
    }

    // Runs rtsmith with `etc` as /etc, after `wrapper` (such as strace).
    run_result run_with_etc(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& wrapper = {},
                            const std::vector<std::string>& variables = {}) const {
        std::vector<std::string> argv = {host_program("unshare"),
                                         "-m",
                                         host_program("sh"),
                                         "-c",
                                         '\'' + host_program("mount") +
                                             "' --bind \"$0\" /etc && exec \"$@\"",
                                         etc};
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        argv.push_back(RTSMITH_BINARY);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        launch bounded;
        bounded.within_deadline = true;
        return run_command(argv, environment_with_tmpdir(team, variables), scratch, bounded);
    }

    // Another group's line of 1 MiB and `more` bytes, before root's.
    static std::string long_line(size_t more) {
        std::string line = "big:x:60:";
        line += std::string((1u << 20) + more - line.size(), 'a');
        return line + "\nroot:x:0:root\n";
    }

    std::string refusal() const {
        return ">> ERROR: rtsmith: scratch directory " + team + " can be changed by another user\n";
    }

    std::string etc;
    std::string team;
};

// A group file that is no regular file, or a user name that stands twice
// with two uids, makes the group count as shared: refused, never a crash
// or a hang. The same files with a plain group file build.
TEST_F(AccountFilesTest, WhatCannotBeTrustedIsRefused) {
    const struct {
        const char* what;
        std::function<void()> lay_out;
        bool refused;
    } cases[] = {
        {"a plain group file", [&] { write_file(etc + "/group", "root:x:0:root\n"); }, false},
        {"root's line last, without a newline",
         [&] { write_file(etc + "/group", "staff:x:50:\nroot:x:0:root"); }, false},
        {"a line of the longest length read", [&] { write_file(etc + "/group", long_line(0)); },
         false},
        {"a line one byte longer", [&] { write_file(etc + "/group", long_line(1)); }, true},
        {"a comment line, as the C library passes over",
         [&] { write_file(etc + "/group", "# the groups of this host\nroot:x:0:root\n"); }, false},
        {"a directory", [&] { fs::create_directory(etc + "/group"); }, true},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo((etc + "/group").c_str(), 0644), 0); }, true},
        {"root's name with another uid first",
         [&] {
             write_file(etc + "/group", "root:x:0:root\n");
             write_file(etc + "/passwd",
                        "root:x:1002:1002::/:/bin/sh\nroot:x:0:0:root:/root:/bin/sh\n");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(etc + "/group");
        c.lay_out();
        run_result result = run_with_etc(standard_build());
        if (c.refused) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, refusal());
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(read_file(library), "made\n");
        }
        fs::remove(library);
    }
}

// Ten libraries under --all ask the same question of the account files, and
// the group file is read once.
TEST_F(AccountFilesTest, AllReadsTheGroupFileOnce) {
    SKIP_UNLESS_HOST_HAS("strace");
    write_file(etc + "/group", "root:x:0:root\n");
    std::string trace = scratch + "/trace";
    // The leak checker of a sanitizer build cannot work under strace.
    run_result result =
        run_with_etc({"--all", "--index=" + index},
                     {host_program("strace"), "-e", "trace=open,openat", "-o", trace},
                     {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(entries(lib).size(), 12u);
    std::istringstream lines(read_file(trace));
    int opens = 0;
    for (std::string line; std::getline(lines, line);) {
        opens += line.find("\"/etc/group\"") != std::string::npos;
    }
    EXPECT_EQ(opens, 1) << read_file(trace);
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
    write_file(lock_file(), "gmake error during rts4761_ml.lib build\n");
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
