#include "build/work_directory.h"

#include "support/process.h"
#include "support/scratch.h"
#include "util/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using WorkDirectoryTest = ScratchTest;

TEST_F(WorkDirectoryTest, FixedWorkDirectoryIsMadeWithItsParentsAndReused) {
    std::string root = at("x/y");
    work_directory work = make_temp_directory_or_die(root, true, "rts4761_ml.lib");
    EXPECT_EQ(work.path, root + "/rts4761_ml.lib");
    EXPECT_TRUE(is_directory("x/y/rts4761_ml.lib"));
    EXPECT_GE(work.lock_fd, 0);
    release_work_directory(work);
    EXPECT_EQ(work.lock_fd, -1);
    write_file(work.path + "/left", "from before");
    work_directory again = make_temp_directory_or_die(root, true, "rts4761_ml.lib");
    EXPECT_EQ(again.path, work.path);
    EXPECT_EQ(read_file(work.path + "/left"), "from before");
    release_work_directory(again);
}

TEST_F(WorkDirectoryTest, SecondRunWaitsForTheLockAndRemakesARemovedDirectory) {
    work_directory work = make_temp_directory_or_die(scratch, true, "rts4761_ml.lib");
    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        release_work_directory(work); // the inherited descriptor holds the parent's lock
        make_temp_directory_or_die(scratch, true, "rts4761_ml.lib");
        _exit(is_directory("rts4761_ml.lib") ? 0 : 1);
    }
    usleep(200 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the second run did not wait";
    remove_directory_recursive_or_die(work.path);
    release_work_directory(work);
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(is_directory("rts4761_ml.lib"));
}

TEST_F(WorkDirectoryTest, FixedWorkDirectoryMustNotBeALink) {
    ASSERT_TRUE(make_directory(at("elsewhere")));
    ASSERT_TRUE(make_directory(at("root")));
    ASSERT_EQ(symlink(at("elsewhere").c_str(), at("root/rts4761_ml.lib").c_str()), 0);
    run_result result =
        run_in_child([&] { make_temp_directory_or_die(at("root"), true, "rts4761_ml.lib"); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: work directory " + at("root/rts4761_ml.lib") +
                              " is not a directory owned by the current user\n");
}

TEST_F(WorkDirectoryTest, UniqueWorkDirectoryComesFromTheTemplate) {
    work_directory work = make_temp_directory_or_die(scratch, false, "ignored.lib");
    ASSERT_EQ(work.path.substr(0, scratch.size() + 11), scratch + "/QX_RTSMITH");
    EXPECT_EQ(work.path.size(), scratch.size() + 17);
    struct stat status;
    ASSERT_EQ(stat(work.path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(work.lock_fd, -1);
    EXPECT_NE(make_temp_directory_or_die(scratch, false, "ignored.lib").path, work.path);

    run_result result =
        run_in_child([&] { make_temp_directory_or_die(at("missing"), false, "x.lib"); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: Could not create temp directory in " + at("missing") +
                              ": No such file or directory\n");
}

TEST(DiscoverTmpdir, TakesTmpdirEvenWhenEmpty) {
    const struct {
        const char* value; // null: TMPDIR unset
        const char* tmpdir;
    } cases[] = {
        {nullptr, "/tmp"},
        {"", ""},
        {"rel/tmp", "rel/tmp"},
    };
    for (const auto& c : cases) {
        run_result result = run_in_child([&] {
            if (c.value == nullptr) {
                unsetenv("TMPDIR");
            } else {
                setenv("TMPDIR", c.value, 1);
            }
            printf("%s", discover_tmpdir().c_str());
        });
        EXPECT_EQ(result.out, c.tmpdir) << (c.value == nullptr ? "unset" : c.value);
    }
}

} // namespace
