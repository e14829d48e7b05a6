/*
 * Checks how directories are looked up, created, removed recursively and handed out as work
 * directories, using real entries below a per-test scratch directory. Calls expected to end the
 * process run in a child, whose exit status and error text the test then compares. Cases that
 * depend on permission bits run unprivileged, because root may list a directory whatever its mode.
 * The work directory cases also pass a lock descriptor from call to call, and closing it is what
 * lets the next run proceed.
 */
#include "util/directory.h"

#include "support/process.h"
#include "support/scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class DirectoryTest : public ScratchTest {
  protected:
    // Uses lstat, so a symbolic link to a directory does not count. A test that expects a real
    // directory therefore fails if a link stands in its place.
    bool is_directory(const std::string& relative) const {
        struct stat status;
        return lstat(at(relative).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
};

TEST_F(DirectoryTest, ExistsOnlyForListableDirectories) {
    write_file(at("file"), "x");
    // The link points at the scratch directory itself, so the lookup has to follow links to
    // succeed.
    ASSERT_EQ(symlink(scratch.c_str(), at("link").c_str()), 0);
    EXPECT_TRUE(directory_exists(scratch));
    EXPECT_TRUE(directory_exists(at("link")));
    EXPECT_FALSE(directory_exists(at("file")));
    EXPECT_FALSE(directory_exists(at("missing")));
}

TEST_F(DirectoryTest, UnlistableDirectoryDoesNotExist) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    // Mode 0300 grants write and search but not read, so the directory is there yet cannot be
    // listed.
    ASSERT_EQ(mkdir(at("closed").c_str(), 0300), 0);
    run_result closed =
        run_unprivileged(scratch, [&] { printf("%d", directory_exists(at("closed"))); });
    EXPECT_EQ(closed.out, "0");
}

TEST_F(DirectoryTest, BelowAnUnlistableAncestorCreationFails) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    ASSERT_EQ(mkdir(at("closed").c_str(), 0300), 0);
    ASSERT_EQ(mkdir(at("closed/open").c_str(), 0755), 0);
    run_result result = run_unprivileged(scratch, [&] {
        // The second path already exists, but make_directory still returns false for it below the
        // unlistable parent.
        printf("%d %d", make_directory(at("closed/new")), make_directory(at("closed/open")));
    });
    EXPECT_EQ(result.out, "0 0");
    // For the same existing path the dying variant succeeds, so it does not treat a false result
    // from make_directory as final.
    run_result existing =
        run_unprivileged(scratch, [&] { make_directory_or_die(at("closed/open")); });
    EXPECT_EQ(existing.status, 0) << existing.err;
}

TEST_F(DirectoryTest, MakesEveryMissingPrefix) {
    EXPECT_TRUE(make_directory(at("a/b/c")));
    EXPECT_TRUE(is_directory("a/b/c"));
    EXPECT_TRUE(make_directory(at("a/b/c")));
    // Doubled and trailing slashes produce empty path components, which must not make the call
    // fail.
    EXPECT_TRUE(make_directory(at("d//e")));
    EXPECT_TRUE(is_directory("d/e"));
    EXPECT_TRUE(make_directory(at("f/g/")));
    EXPECT_TRUE(is_directory("f/g"));
    EXPECT_FALSE(make_directory(""));
}

TEST_F(DirectoryTest, NewDirectoriesHaveMode0775BeforeTheMask) {
    // With the mask cleared, the mode on disk is exactly the mode requested. The mask belongs to
    // the whole process, so it is restored before the first assertion that could leave the test
    // early.
    mode_t old_mask = umask(0);
    bool made = make_directory(at("open/inner"));
    umask(old_mask);
    ASSERT_TRUE(made);
    struct stat status;
    ASSERT_EQ(stat(at("open/inner").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0775u);
    // The intermediate directory must get the same mode as the last one.
    ASSERT_EQ(stat(at("open").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0775u);
}

TEST_F(DirectoryTest, BelowAFileNothingIsTriedAndTheReportNamesNotADirectory) {
    write_file(at("f"), "x");
    EXPECT_FALSE(make_directory(at("f/x/y")));
    run_result result = run_in_child([&] { make_directory_or_die(at("f/x")); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              ">> ERROR: rtsmith: Could not create directory " + at("f/x") + ": Not a directory\n");
}

TEST_F(DirectoryTest, EmptyPathIsReportedWithTheReasonOfTheLastLook) {
    // The path is empty, so the expected message has nothing between the space and the colon.
    run_result result = run_in_child([] { make_directory_or_die(""); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              ">> ERROR: rtsmith: Could not create directory : No such file or directory\n");
}

TEST_F(DirectoryTest, RemovesATreeButNeverFollowsLinks) {
    ASSERT_TRUE(make_directory(at("tree/a/b")));
    ASSERT_TRUE(make_directory(at("outside/kept")));
    write_file(at("tree/a/b/file"), "x");
    write_file(at("tree/top"), "x");
    write_file(at("outside/kept/file"), "keep");
    // The three links cover a directory outside the tree, a target that does not exist and a file
    // outside the tree. Following the first or the last could destroy the kept file, whose content
    // is checked after the removal.
    ASSERT_EQ(symlink(at("outside").c_str(), at("tree/a/to_outside").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("tree/dangling").c_str()), 0);
    ASSERT_EQ(symlink(at("outside/kept/file").c_str(), at("tree/to_file").c_str()), 0);

    remove_directory_recursive(at("tree"));

    EXPECT_FALSE(path_exists(at("tree")));
    EXPECT_EQ(read_file(at("outside/kept/file")), "keep");
}

TEST_F(DirectoryTest, RemovingALinkRemovesOnlyTheLink) {
    ASSERT_TRUE(make_directory(at("target")));
    ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
    // Here the link is the argument itself rather than an entry met during the walk.
    remove_directory_recursive(at("link"));
    EXPECT_FALSE(path_exists(at("link")));
    EXPECT_TRUE(is_directory("target"));
}

TEST_F(DirectoryTest, RemovesAPlainFileAndReportsAMissingPath) {
    write_file(at("file"), "x");
    remove_directory_recursive(at("file"));
    EXPECT_FALSE(path_exists(at("file")));
    run_result result = run_in_child([&] { remove_directory_recursive(at("missing")); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open directory " + at("missing") +
                              " for deleting: No such file or directory\n");
}

TEST_F(DirectoryTest, ReportsAnUnlistableSubdirectoryByItsSplicedPath) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    ASSERT_TRUE(make_directory(at("tree/closed")));
    ASSERT_EQ(chmod(at("tree/closed").c_str(), 0300), 0);
    run_result result =
        run_unprivileged(scratch, [&] { remove_directory_recursive(at("tree") + "/"); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open directory " + at("tree") +
                              "//closed for deleting: Permission denied\n");
}

TEST_F(DirectoryTest, RemovesTreesDeeperThanAPathMayBeLong) {
    // Thirty levels of 200 characters plus a slash come to 6030 bytes, beyond the 4096 that Linux
    // accepts in one path. Removal therefore cannot work by passing ever longer full paths to the
    // system.
    std::string component(200, 'd');
    int fd = open(scratch.c_str(), O_RDONLY | O_DIRECTORY);
    for (int depth = 0; depth < 30; ++depth) {
        // Each level is made relative to its parent's descriptor, since the full path would become
        // too long. The parent is closed once the inner one is open, so descriptors do not pile
        // up.
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0700), 0);
        int inner = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = inner;
    }
    close(fd);
    remove_directory_recursive(at(component));
    EXPECT_FALSE(path_exists(at(component)));
}

TEST_F(DirectoryTest, FixedWorkDirectoryIsMadeWithItsParentsAndReused) {
    std::string root = at("x/y");
    int lock = -1;
    std::string work = make_temp_directory_or_die(root, true, "rts4761_ml.lib", lock);
    EXPECT_EQ(work, root + "/rts4761_ml.lib");
    EXPECT_TRUE(is_directory("x/y/rts4761_ml.lib"));
    EXPECT_GE(lock, 0);
    // Closing the descriptor gives up the lock, so the next call for the same directory is not
    // held up.
    close(lock);
    // The file marks the directory, showing that the second call reuses it without emptying it.
    write_file(work + "/left", "from before");
    EXPECT_EQ(make_temp_directory_or_die(root, true, "rts4761_ml.lib", lock), work);
    EXPECT_EQ(read_file(work + "/left"), "from before");
    close(lock);
}

TEST_F(DirectoryTest, SecondRunWaitsForTheLockAndRemakesARemovedDirectory) {
    int lock = -1;
    std::string work = make_temp_directory_or_die(scratch, true, "rts4761_ml.lib", lock);
    pid_t waiter = fork();
    if (waiter == 0) {
        close(lock); // the inherited descriptor would hold the parent's lock
        int child_lock = -1;
        make_temp_directory_or_die(scratch, true, "rts4761_ml.lib", child_lock);
        // Leaves through _exit so that the child does not go on to run the test framework's own
        // teardown in its copy of the process.
        _exit(is_directory("rts4761_ml.lib") ? 0 : 1);
    }
    usleep(200 * 1000);
    int status = 0;
    // With WNOHANG, a result of 0 means the child is still running, here because it waits for the
    // lock. The pause before gives it time to get that far.
    EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the second run did not wait";
    // The directory goes while the lock is still held, so the waiter must create it again after
    // getting the lock rather than rely on an earlier check.
    remove_directory_recursive(work);
    close(lock);
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(is_directory("rts4761_ml.lib"));
}

TEST_F(DirectoryTest, FixedWorkDirectoryMustNotBeALink) {
    ASSERT_TRUE(make_directory(at("elsewhere")));
    ASSERT_TRUE(make_directory(at("root")));
    // The link leads to a directory the same user has just made, so it is refused for being a link
    // and not for its owner.
    ASSERT_EQ(symlink(at("elsewhere").c_str(), at("root/rts4761_ml.lib").c_str()), 0);
    int lock = -1;
    run_result result =
        run_in_child([&] { make_temp_directory_or_die(at("root"), true, "rts4761_ml.lib", lock); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: work directory " + at("root/rts4761_ml.lib") +
                              " is not a directory owned by the current user\n");
}

TEST_F(DirectoryTest, UniqueWorkDirectoryComesFromTheTemplate) {
    // Starts at 0 so that the later check for -1 proves the call wrote the value: a unique
    // directory takes no lock.
    int lock = 0;
    std::string work = make_temp_directory_or_die(scratch, false, "ignored.lib", lock);
    ASSERT_EQ(work.substr(0, scratch.size() + 11), scratch + "/QX_RTSMITH");
    // The prefix "/QX_RTSMITH" has 11 characters and six generated ones follow, hence 17. The name
    // passed in plays no part.
    EXPECT_EQ(work.size(), scratch.size() + 17);
    struct stat status;
    ASSERT_EQ(stat(work.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(lock, -1);
    EXPECT_NE(make_temp_directory_or_die(scratch, false, "ignored.lib", lock), work);

    // In this mode a missing base directory is an error, whereas the fixed mode creates the
    // parents.
    run_result result =
        run_in_child([&] { make_temp_directory_or_die(at("missing"), false, "x.lib", lock); });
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
        // The environment is changed in a child, so neither later cases nor other tests see the
        // altered TMPDIR.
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
