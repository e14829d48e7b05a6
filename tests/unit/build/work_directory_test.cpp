#include "build/work_directory.h"

#include "support/process.h"
#include "support/scratch.h"
#include "support/tool_test.h"
#include "util/directory.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using WorkDirectoryTest = ScratchTest;

// Expects the fixed work directory of rts4761_ml.lib below `root` to be
// refused, and the run that asks for it to end.
void expect_fixed_work_directory_refused(const std::string& root) {
    run_result result =
        run_in_child([&] { make_temp_directory_or_die(root, true, "rts4761_ml.lib"); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: work directory " + root +
                              "/rts4761_ml.lib is not a directory owned by the current user\n");
}

// The functions end the process that fails them: the runs below are children.
TEST_F(WorkDirectoryTest, FixedWorkDirectoryIsMadeWithItsParentsAndReused) {
    std::string root = at("x/y");
    run_result runs = run_in_child([&] {
        work_directory work = make_temp_directory_or_die(root, true, "rts4761_ml.lib");
        printf("%s locked %d, ", work.path.c_str(), work.lock.is_open() ? 1 : 0);
        release_work_directory(work);
        printf("released %d\n", work.lock.is_open() ? 1 : 0);
        write_file(work.path + "/left", "from before");
        work_directory again = make_temp_directory_or_die(root, true, "rts4761_ml.lib");
        printf("%s %s\n", again.path.c_str(), read_file(again.path + "/left").c_str());
        release_work_directory(again);
    });
    ASSERT_EQ(runs.status, 0) << runs.err;
    EXPECT_EQ(runs.out, root + "/rts4761_ml.lib locked 1, released 0\n" + root +
                            "/rts4761_ml.lib from before\n");
    EXPECT_TRUE(is_directory("x/y/rts4761_ml.lib"));
}

// The first run holds the lock until the test lets it go, and removes the
// directory before it ends.
TEST_F(WorkDirectoryTest, SecondRunWaitsForTheLockAndRemakesARemovedDirectory) {
    std::string held = at("held");
    std::string release = at("release");
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        work_directory work = make_temp_directory_or_die(scratch, true, "rts4761_ml.lib");
        // Written only once the lock is held, so the parent, which waits for this file, cannot
        // start the second run too early and let it take the lock first.
        write_file(held, "");
        bool released = eventually([&] { return path_exists(release); });
        // Removed while the lock is still held: the waiter then gets its turn on a directory that
        // is gone, and must notice that and make it again.
        remove_directory_recursive_or_die(work.path);
        // _exit keeps the forked child from returning into the test framework and running the
        // remaining tests a second time.
        _exit(released ? 0 : 1);
    }
    ASSERT_TRUE(eventually([&] { return path_exists(held); }));
    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        make_temp_directory_or_die(scratch, true, "rts4761_ml.lib");
        _exit(is_directory("rts4761_ml.lib") ? 0 : 1);
    }
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(scratch) == 1; }))
        << "the second run did not wait";
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs; a waiter that had gone past the
    // lock and ended would give its own pid here.
    EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the second run did not wait";
    write_file(release, "");
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(is_directory("rts4761_ml.lib"));
}

TEST_F(WorkDirectoryTest, FixedWorkDirectoryMustNotBeALink) {
    ASSERT_TRUE(make_directory(at("elsewhere")));
    ASSERT_TRUE(make_directory(at("root")));
    // The link leads to a directory that the current user does own, so a check that followed it
    // would accept it; only looking at the link itself leads to the refusal.
    ASSERT_EQ(symlink(at("elsewhere").c_str(), at("root/rts4761_ml.lib").c_str()), 0);
    expect_fixed_work_directory_refused(at("root"));
}

// A fixed work directory that another user made is theirs: it is never
// used, even by root.
TEST_F(WorkDirectoryTest, FixedWorkDirectoryOfAnotherUserIsRefused) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("give a directory to another user");
    ASSERT_TRUE(make_directory(at("root/rts4761_ml.lib")));
    ASSERT_EQ(chown(at("root/rts4761_ml.lib").c_str(), NOBODY, NOBODY), 0);
    expect_fixed_work_directory_refused(at("root"));
}

// Whoever may open a fixed work directory may hold its lock, and every later
// run would wait for ever: a new one is made 0700 whatever the umask, and one
// that an earlier run left open is closed.
TEST_F(WorkDirectoryTest, FixedWorkDirectoryIsOpenToNobodyElse) {
    ASSERT_TRUE(make_directory(at("root/left.lib")));
    ASSERT_EQ(chmod(at("root/left.lib").c_str(), 0755), 0);
    run_result result = run_in_child([&] {
        // With no bits masked, a directory made with a wider mode would show it, so 0700 cannot be
        // owed to the umask.
        umask(0);
        for (const char* library : {"new.lib", "left.lib"}) {
            work_directory work = make_temp_directory_or_die(at("root"), true, library);
            release_work_directory(work);
        }
    });
    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* library : {"new.lib", "left.lib"}) {
        struct stat status;
        ASSERT_EQ(stat(at("root/" + std::string(library)).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << library;
    }
}

TEST_F(WorkDirectoryTest, UniqueWorkDirectoryComesFromTheTemplate) {
    run_result made = run_in_child([&] {
        for (int run = 0; run < 2; ++run) {
            work_directory work = make_temp_directory_or_die(scratch, false, "ignored.lib");
            printf("%s %d\n", work.path.c_str(), work.lock.is_open() ? 1 : 0);
        }
    });
    ASSERT_EQ(made.status, 0) << made.err;
    std::string path = made.out.substr(0, made.out.find(' '));
    ASSERT_EQ(path.substr(0, scratch.size() + 11), scratch + "/QX_RTSMITH");
    EXPECT_EQ(path.size(), scratch.size() + 17);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(made.out.substr(path.size(), 3), " 0\n");
    EXPECT_EQ(entries(scratch).size(), 2u) << "the second run made no other directory";

    run_result result =
        run_in_child([&] { make_temp_directory_or_die(at("missing"), false, "x.lib"); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: Could not create temp directory in " + at("missing") +
                              ": No such file or directory\n");
}

} // namespace
