#include "support/tool_test.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs for one library while the destination's lock is held: who may open
// its lock file, what is left at its name, and the report a failed build
// leaves in it for the runs that wait.
class DestinationLockTest : public GatedMakeTest {
  protected:
    void SetUp() override {
        GatedMakeTest::SetUp();
        library = lib + "/rts4761_ml.lib";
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
        EXPECT_EQ(stat(lock_file_in(lib).c_str(), &held), 0);
        write_file(go, "");
        EXPECT_EQ(crowd.ended()[0].status, 0);
        umask(old_mask);
        for (const std::string& file : {record, go, scratch + "/first", library}) {
            fs::remove(file);
        }
        return held;
    }

    // Runs the standard build in a private mount namespace of its own,
    // where `path` is on a read-only mount.
    run_result run_seeing_read_only(const std::string& path) const {
        std::string mount = '\'' + host_program("mount") + '\'';
        std::vector<std::string> argv = {host_program("unshare"),
                                         "-m",
                                         host_program("sh"),
                                         "-c",
                                         mount + " --bind \"$0\" \"$0\" && " + mount +
                                             " -o remount,bind,ro \"$0\" && exec \"$@\"",
                                         path,
                                         RTSMITH_BINARY};
        for (const std::string& argument : standard_build()) {
            argv.push_back(argument);
        }
        launch bounded;
        bounded.within_deadline = true;
        return run_command(argv, environment(), scratch, bounded);
    }

    std::string library;
};

// The lock file is opened for writing, as an exclusive lock needs where
// flock is a lock on a byte range (NFS).
TEST_F(DestinationLockTest, LockFileIsOpenedForWriting) {
    use_gated_make();
    std::string flags;
    launch watched;
    watched.while_running = [&](pid_t run) {
        EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
        std::string descriptors = "/proc/" + std::to_string(run) + "/fd";
        for (const std::string& fd : entries(descriptors)) {
            std::error_code error;
            if (fs::read_symlink(std::string(descriptors).append("/").append(fd), error) ==
                lock_file_in(lib)) {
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
TEST_F(DestinationLockTest, LockFileModeFollowsWhoMayWriteTheDirectory) {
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

// Only those who may write the directory may open its lock file, since a
// reader can hold the lock as well as a writer: a default ACL's entry for
// another user is dropped from a new lock file, and a lock file left with a
// looser mode is brought to the mode the run gives one.
TEST_F(DestinationLockTest, NoAclOrLooseModeOpensTheLockFileToOthers) {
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
            held = lock_file_in(lib);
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

// In a directory that only root may write, no other user may open the lock
// file, and so none can make root's runs wait.
TEST_F(DestinationLockTest, AnotherUserCannotOpenRootsLockFile) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("give files to another user and another group");
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    // They may search their way to it, and see it there.
    ASSERT_EQ(chmod(scratch.c_str(), 0711), 0);
    ASSERT_EQ(chmod(lib.c_str(), 0755), 0);
    use_gated_make();
    Crowd crowd;
    crowd.start([this] { return run_tool(standard_build()); });
    EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
    std::string locked = lock_file_in(lib);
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
TEST_F(DestinationLockTest, RootsLockFileIsTheDirectoryOwners) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("give files to another user and another group");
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
TEST_F(DestinationLockTest, GroupMemberWaitsForOursUnderATightUmask) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("give files to another user and another group");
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

// On a toolchain directory shared with the group, the runs of another user
// take turns with ours both ways; where it cannot make or open the lock file,
// its run goes on without it and meets the checks as before.
TEST_F(DestinationLockTest, OtherUsersRunsTakeTurnsWithOurs) {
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
            lock_file = lock_file_in(lib);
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

// A lock file that the run sees on a read-only mount still makes it wait:
// it locks the file open for reading.
TEST_F(DestinationLockTest, ReadOnlyLockFileStillMakesTheRunWait) {
    SKIP_UNLESS_PRIVATE_MOUNT_NAMESPACE(scratch);
    use_gated_make();
    Crowd crowd;
    crowd.start([this] { return run_tool(standard_build()); });
    ASSERT_TRUE(eventually([&] { return make_runs() == 1; }));
    std::string locked = lock_file_in(lib);
    crowd.start([&] { return run_seeing_read_only(locked); });
    release_when([&] { return runs_waiting_in(lib) == 1 || make_runs() == 2; });
    std::vector<run_result> results = crowd.ended();
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[1].status, 0) << results[1].err;
    EXPECT_EQ(results[1].err, waiting() + installed_by_another());
    EXPECT_EQ(make_runs(), 1);
}

// A run that finds a lock file that nobody holds on a read-only mount holds
// it all the same, open only for reading: a run that comes meanwhile waits
// for it, and make runs once.
TEST_F(DestinationLockTest, ReadOnlyLockFileIsHeldAllTheSame) {
    SKIP_UNLESS_PRIVATE_MOUNT_NAMESPACE(scratch);
    std::string stale = leave_stale_lock_file();
    ASSERT_FALSE(stale.empty());
    use_gated_make();
    Crowd crowd;
    crowd.start([&] { return run_seeing_read_only(stale); });
    ASSERT_TRUE(eventually([&] { return make_runs() == 1; }));
    crowd.start([this] { return run_tool(standard_build()); });
    release_when([&] { return runs_waiting_in(lib) == 1 || make_runs() == 2; });
    std::vector<run_result> results = crowd.ended();
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[0].err, "");
    EXPECT_EQ(results[1].status, 0) << results[1].err;
    EXPECT_EQ(results[1].err, waiting() + installed_by_another());
    EXPECT_EQ(make_runs(), 1);
}

// A run that may only read the lock file that another run holds (its mode
// lets it read, and nothing more) waits for that run all the same, and
// builds once it has let go.
TEST_F(DestinationLockTest, RunThatMayOnlyReadAHeldLockFileWaits) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    SKIP_UNLESS_NOBODY_REACHES(std::string(RTSMITH_BINARY));
    std::string held = leave_stale_lock_file();
    ASSERT_FALSE(held.empty());
    use_gated_make();
    write_file(go, "");
    hand_to_nobody(scratch);
    ASSERT_EQ(chmod(held.c_str(), 0444), 0);
    int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    launch reader;
    reader.unprivileged = true;
    reader.within_deadline = true;
    Crowd crowd;
    crowd.start([&] { return run_tool(standard_build(), environment(), reader); });
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1 || make_runs() > 0; }));
    EXPECT_EQ(make_runs(), 0) << "the run built while the lock file was held";
    close(holder);
    std::vector<run_result> results = crowd.ended();
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[0].err, waiting());
    EXPECT_EQ(make_runs(), 1);
}

// A dry run takes no lock: it leaves the library directory as it was.
TEST_F(DestinationLockTest, DryRunMakesNoLockFile) {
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

// Whatever a killed run or anyone else left at the lock file's name, the
// next run builds without a report; only its own lock file goes with it.
TEST_F(DestinationLockTest, WhatIsLeftAtTheLockNameDoesNotStopTheNextRun) {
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
TEST_F(DestinationLockTest, FifoAtTheLockNameThatTheRunMayNotWriteDoesNotHoldItUp) {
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

// A hard link at the lock file's name is no lock file: a failing build
// neither empties nor writes the file it names, and goes on without a lock.
TEST_F(DestinationLockTest, HardLinkAtTheLockNameIsLeftAsItWas) {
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

// As root, a file at the lock file's name that no run of one who may write
// the directory could have made is not the lock file: the run builds
// without one and leaves that file as it was, where it was.
TEST_F(DestinationLockTest, RootLeavesAloneAFileThatNoWriterOfTheDirectoryMade) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("give files to another user and another group");
    std::string name = leave_stale_lock_file();
    ASSERT_FALSE(name.empty());
    fs::remove(name);
    const struct {
        const char* what;
        uid_t directory_owner;
        gid_t directory_group;
        mode_t directory_mode;
        gid_t file_group;
    } cases[] = {
        {"the directory's owner, who may not write it", NOBODY, 0, 0555, NOBODY},
        {"a member of the directory's group, which may not write it", 0, NOBODY, 0755, NOBODY},
        {"another user, in root's group", 0, 0, 0755, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(name, "theirs\n");
        ASSERT_EQ(chown(name.c_str(), NOBODY, c.file_group), 0);
        ASSERT_EQ(chmod(name.c_str(), 0644), 0);
        struct stat before;
        ASSERT_EQ(lstat(name.c_str(), &before), 0);
        ASSERT_EQ(chown(lib.c_str(), c.directory_owner, c.directory_group), 0);
        ASSERT_EQ(chmod(lib.c_str(), c.directory_mode), 0);
        launch bounded;
        bounded.within_deadline = true;
        run_result result = run_tool(standard_build(), environment(), bounded);
        ASSERT_EQ(chmod(lib.c_str(), 0755), 0);
        ASSERT_EQ(chown(lib.c_str(), 0, 0), 0);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        struct stat after;
        ASSERT_EQ(lstat(name.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(read_file(name), "theirs\n");
        fs::remove(name);
        fs::remove(library);
    }
}

// A lock file that someone links elsewhere while make runs carries no report
// there: the failed run leaves that name as it was.
TEST_F(DestinationLockTest, LockFileLinkedElsewhereDuringTheBuildGetsNoReport) {
    use_gated_make("exit 2");
    std::string elsewhere = scratch + "/elsewhere";
    launch watched;
    watched.while_running = [&](pid_t) {
        EXPECT_TRUE(eventually([&] { return make_runs() == 1; }));
        EXPECT_EQ(link(lock_file_in(lib).c_str(), elsewhere.c_str()), 0);
        write_file(go, "");
    };
    run_result failed = run_tool(standard_build(), environment(), watched);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n");
    EXPECT_EQ(read_file(elsewhere), "");
}

// What the run that held the lock file left in it when it let go reaches
// the runs that waited as one line that can do a terminal no harm: its first
// line, however long a report may be, with "?" for each byte that is no
// printable ASCII character.
TEST_F(DestinationLockTest, ReportReachesTheWaitersAsOneHarmlessLine) {
    std::string name = leave_stale_lock_file();
    ASSERT_FALSE(name.empty());
    const struct {
        std::string left;
        std::string shown;
    } cases[] = {
        {"a\x7f"
         "b\x1b\x80\nc\n",
         "a?b??"},
        {std::string(9000, 'x') + "\nrest", std::string(9000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.substr(0, 8));
        int holder = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        Crowd crowd;
        crowd.start([this] { return run_tool(standard_build()); });
        EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1; }));
        EXPECT_EQ(write(holder, c.left.data(), c.left.size()), static_cast<ssize_t>(c.left.size()));
        // As the holder lets go when it failed: its name goes first.
        fs::remove(name);
        close(holder);
        std::vector<run_result> results = crowd.ended();
        EXPECT_EQ(results[0].status, 1);
        EXPECT_EQ(results[0].err, waiting_notice(library) +
                                      ">> ERROR: rtsmith: another run failed to build " + library +
                                      ": " + c.shown + "\n");
    }
}

// A report in the lock file is no failure once the library is there, by
// whichever run: the run that waited is served, also when the lock file is
// gone by the time it looks again.
TEST_F(DestinationLockTest, ReportIsNoFailureOnceTheLibraryIsThere) {
    std::string name = leave_stale_lock_file();
    ASSERT_FALSE(name.empty());
    int holder = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    Crowd crowd;
    crowd.start([this] { return run_tool(standard_build()); });
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(lib) == 1; }));
    std::string report = "gmake error during rts4761_ml.lib build\n";
    EXPECT_EQ(write(holder, report.data(), report.size()), static_cast<ssize_t>(report.size()));
    write_file(library, "installed\n");
    fs::remove(name);
    close(holder);
    std::vector<run_result> results = crowd.ended();
    EXPECT_EQ(results[0].status, 0) << results[0].err;
    EXPECT_EQ(results[0].err, waiting_notice(library) + installed_notice(library));
    EXPECT_EQ(read_file(library), "installed\n");
}

// Nor is a file at that name whose owner may not write the directory: a
// failing build leaves it as it was, although the directory's owner, and
// then its group, of which that owner is no member, may write there, and
// the run may open the file.
TEST_F(DestinationLockTest, FileOfOneWhoMayNotWriteTheDirectoryIsNoLockFile) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("give a file to another user");
    std::string name = leave_stale_lock_file();
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(chown(lib.c_str(), 0, 0), 0);
    use_make_script("exit 2");
    for (mode_t directory : {0755u, 0775u}) {
        SCOPED_TRACE(std::to_string(directory));
        ASSERT_EQ(chmod(lib.c_str(), directory), 0);
        write_file(name, "theirs\n");
        ASSERT_EQ(chown(name.c_str(), NOBODY, NOBODY), 0);
        run_result failed = run_tool(standard_build());
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err, ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n");
        EXPECT_EQ(read_file(name), "theirs\n");
    }
}

// A run that ends with a report takes its lock file with it.
TEST_F(DestinationLockTest, FailedRunTakesItsLockFileWithIt) {
    for (const failed_make& c : failed_makes(tmp + "/rts4761_ml.lib")) {
        SCOPED_TRACE(c.make);
        use_make_script(c.make);
        run_result result = run_tool(standard_build({"--tmpdir=" + tmp}));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: " + c.reason);
        EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "src"}));
    }
}

// A lock file that a killed holder left, with a failure report in it: the
// next holder empties it, so that when it is ended too, by a signal that
// leaves no report, its waiters build rather than fail with the old report.
TEST_F(DestinationLockTest, StaleReportFailsNoWaiterOfTheNextBuild) {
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
TEST_F(DestinationLockTest, PlantedReportReachesNoWaiter) {
    use_gated_make("echo made > \"$lib\"");
    Crowd crowd;
    start_holder_and_waiters(crowd, 2);
    const char planted[] = "\x1b]0;owned\x07\x1b[2J\rgmake error\nsecond line\0cut";
    int fd = open(lock_file_in(lib).c_str(), O_WRONLY);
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

} // namespace
