/*
 * Exercises directory checks, creation, recursive removal and locks tied to a file's name, on real
 * files below a scratch directory. The test process lays out the files, and calls that may end
 * their process run in a child, whose exit status and error text are then compared. What the child
 * did to the file system stays visible to the test afterwards. Permission cases run unprivileged,
 * since root is not held back by mode bits, and mounts are made in a namespace that belongs to the
 * child.
 */
#include "util/directory.h"

#include "support/process.h"
#include "support/scratch.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// remove_directory_recursive_or_die in a child, as it ends the process that
// fails it.
void remove_in_child(const std::string& path) {
    run_result removed = run_in_child([&] { remove_directory_recursive_or_die(path); });
    EXPECT_EQ(removed.status, 0) << removed.err;
}

using DirectoryTest = ScratchTest;

TEST_F(DirectoryTest, ExistsOnlyForListableDirectories) {
    write_file(at("file"), "x");
    // The link leads to a directory, so it counts as one below: the check follows links.
    ASSERT_EQ(symlink(scratch.c_str(), at("link").c_str()), 0);
    EXPECT_TRUE(directory_exists(scratch));
    EXPECT_TRUE(directory_exists(at("link")));
    EXPECT_FALSE(directory_exists(at("file")));
    EXPECT_FALSE(directory_exists(at("missing")));
}

TEST_F(DirectoryTest, UnlistableDirectoryDoesNotExist) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    // Mode 0300 lets the owner enter the directory and create in it but not read it, so listing
    // fails although the directory is there.
    ASSERT_EQ(mkdir(at("closed").c_str(), 0300), 0);
    run_result closed =
        run_unprivileged(scratch, [&] { printf("%d", directory_exists(at("closed")) ? 1 : 0); });
    EXPECT_EQ(closed.out, "0");
}

// The two calls differ on closed/open, which already exists below a parent that cannot be listed:
// make_directory returns false for it, while make_directory_or_die accepts it and the child ends
// with status 0. A caller that swaps one for the other changes what happens here.
TEST_F(DirectoryTest, BelowAnUnlistableAncestorCreationFails) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    ASSERT_EQ(mkdir(at("closed").c_str(), 0300), 0);
    ASSERT_EQ(mkdir(at("closed/open").c_str(), 0755), 0);
    run_result result = run_unprivileged(scratch, [&] {
        printf("%d %d", make_directory(at("closed/new")) ? 1 : 0,
               make_directory(at("closed/open")) ? 1 : 0);
    });
    EXPECT_EQ(result.out, "0 0");
    run_result existing =
        run_unprivileged(scratch, [&] { make_directory_or_die(at("closed/open")); });
    EXPECT_EQ(existing.status, 0) << existing.err;
}

TEST_F(DirectoryTest, MakesEveryMissingPrefix) {
    EXPECT_TRUE(make_directory(at("a/b/c")));
    EXPECT_TRUE(is_directory("a/b/c"));
    EXPECT_TRUE(make_directory(at("a/b/c")));
    // Doubled and trailing slashes add no component: d//e gives d/e, and f/g/ gives f/g.
    EXPECT_TRUE(make_directory(at("d//e")));
    EXPECT_TRUE(is_directory("d/e"));
    EXPECT_TRUE(make_directory(at("f/g/")));
    EXPECT_TRUE(is_directory("f/g"));
    EXPECT_FALSE(make_directory(""));
}

TEST_F(DirectoryTest, NewDirectoriesHaveMode0775BeforeTheMask) {
    // The mask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early. With a mask of 0 the modes below are exactly the ones asked for.
    mode_t old_mask = umask(0);
    bool made = make_directory(at("open/inner"));
    umask(old_mask);
    ASSERT_TRUE(made);
    EXPECT_EQ(mode_bits(at("open/inner")) & 0777, 0775);
    EXPECT_EQ(mode_bits(at("open")) & 0777, 0775);
}

TEST_F(DirectoryTest, BelowAFileNothingIsTriedAndTheReportNamesNotADirectory) {
    write_file(at("f"), "x");
    // The blocking file is two levels above the last component here, so the failure has to come
    // from a prefix and not from the final name.
    EXPECT_FALSE(make_directory(at("f/x/y")));
    run_result result = run_in_child([&] { make_directory_or_die(at("f/x")); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              ">> ERROR: rtsmith: Could not create directory " + at("f/x") + ": Not a directory\n");
}

TEST_F(DirectoryTest, EmptyPathIsReportedAsMissing) {
    run_result result = run_in_child([] { make_directory_or_die(""); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              ">> ERROR: rtsmith: Could not create directory : No such file or directory\n");
}

// Mounts a file system of its own at `directory`, seen by this process
// alone; false where the process may not mount one.
bool mount_private_file_system(const std::string& directory, unsigned long flags,
                               const char* options) {
    // The order matters: without a namespace of its own the process would mount for the whole
    // host, and without the private remount the new mount could spread back to it. Each step runs
    // only if the one before succeeded. Nothing unmounts the file system, as it goes away with the
    // namespace when the child ends.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("rtsmith_test", directory.c_str(), "tmpfs", flags, options) == 0;
}

// The report gives the error of the creation that failed, not the one of a
// later look, which would find the path missing.
TEST_F(DirectoryTest, ReportsThatTheCreationWasRefused) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    // Mode 0555 allows listing and entering but not creating, so making closed/new is what gets
    // refused.
    ASSERT_EQ(mkdir(at("closed").c_str(), 0555), 0);
    run_result result =
        run_unprivileged(scratch, [&] { make_directory_or_die(at("closed/new/inner")); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: Could not create directory " +
                              at("closed/new/inner") + ": Permission denied\n");
}

// Both failures come from small tmpfs mounts. With nr_inodes=1 the root directory of the mount
// uses up the single inode, so the first mkdir finds no space although 64k of data would still
// fit.
TEST_F(DirectoryTest, ReportsAReadOnlyOrFullFileSystem) {
    ASSERT_EQ(mkdir(at("mounted").c_str(), 0755), 0);
    const struct {
        unsigned long flags;
        const char* options;
        const char* reason;
    } file_systems[] = {
        {MS_RDONLY, "size=64k", "Read-only file system"},
        {0, "size=64k,nr_inodes=1", "No space left on device"},
    };
    for (const auto& file_system : file_systems) {
        run_result result = run_in_child([&] {
            if (!mount_private_file_system(at("mounted"), file_system.flags, file_system.options)) {
                // A skip has to be declared in the test process, so the child passes the refusal
                // on as status 97, which differs from the 1 that a reported error gives.
                _exit(97);
            }
            make_directory_or_die(at("mounted/new"));
        });
        if (result.status == 97) {
            GTEST_SKIP() << "this process may not mount a file system";
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: Could not create directory " + at("mounted/new") +
                                  ": " + file_system.reason + "\n");
    }
}

// What a refused new scratch root leaves: nothing that was made for it, but
// what another process put inside stays.
TEST_F(DirectoryTest, RemovesTheMadeDirectoriesThatAreStillEmpty) {
    ASSERT_TRUE(make_directory(at("kept")));
    // The list has to be taken before the directories are made, since afterwards none of them is
    // missing. It runs from the outermost to the innermost, while removal has to work from the
    // inside out, because a directory goes only once it is empty.
    std::vector<std::string> made = missing_directories(at("kept/a/b/c"));
    EXPECT_EQ(made, (std::vector<std::string>{at("kept/a"), at("kept/a/b"), at("kept/a/b/c")}));
    ASSERT_TRUE(make_directory(at("kept/a/b/c")));
    remove_empty_directories(made);
    EXPECT_EQ(entries(at("kept")), std::vector<std::string>{});
    ASSERT_TRUE(make_directory(at("kept/a/b/c")));
    write_file(at("kept/a/b/theirs"), "");
    // The same list serves again: c is empty and goes, b holds theirs and stays, and a stays
    // because it holds b.
    remove_empty_directories(made);
    EXPECT_EQ(entries(at("kept"), true), (std::vector<std::string>{"a", "a/b", "a/b/theirs"}));
}

TEST_F(DirectoryTest, RemovesATreeButNeverFollowsLinks) {
    ASSERT_TRUE(make_directory(at("tree/a/b")));
    ASSERT_TRUE(make_directory(at("outside/kept")));
    write_file(at("tree/a/b/file"), "x");
    write_file(at("tree/top"), "x");
    write_file(at("outside/kept/file"), "keep");
    // The three links cover a directory outside the tree, a target that does not exist and a file
    // outside. Each link has to go with the tree, while what it points to stays.
    ASSERT_EQ(symlink(at("outside").c_str(), at("tree/a/to_outside").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("tree/dangling").c_str()), 0);
    ASSERT_EQ(symlink(at("outside/kept/file").c_str(), at("tree/to_file").c_str()), 0);

    remove_in_child(at("tree"));

    EXPECT_FALSE(path_exists(at("tree")));
    EXPECT_EQ(read_file(at("outside/kept/file")), "keep");
}

TEST_F(DirectoryTest, RemovingALinkRemovesOnlyTheLink) {
    ASSERT_TRUE(make_directory(at("target")));
    ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
    remove_in_child(at("link"));
    EXPECT_FALSE(path_exists(at("link")));
    EXPECT_TRUE(is_directory("target"));
}

TEST_F(DirectoryTest, RemovesAPlainFileAndReportsAMissingPath) {
    write_file(at("file"), "x");
    remove_in_child(at("file"));
    EXPECT_FALSE(path_exists(at("file")));
    run_result result = run_in_child([&] { remove_directory_recursive_or_die(at("missing")); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open directory " + at("missing") +
                              " for deleting: No such file or directory\n");
}

TEST_F(DirectoryTest, ReportsAnUnlistableSubdirectoryByItsSplicedPath) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    ASSERT_TRUE(make_directory(at("tree/closed")));
    ASSERT_EQ(chmod(at("tree/closed").c_str(), 0300), 0);
    // The path is reported as the caller spelled it: the trailing slash stays and another is added
    // before the entry's name, which gives the double slash in the expected text.
    run_result result =
        run_unprivileged(scratch, [&] { remove_directory_recursive_or_die(at("tree") + "/"); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open directory " + at("tree") +
                              "//closed for deleting: Permission denied\n");
}

// Thirty components of 200 characters, each with its slash, make 6030 characters, beyond Linux's
// PATH_MAX of 4096. No single path could name the innermost directory, so each level is made and
// opened relative to the descriptor of its parent.
TEST_F(DirectoryTest, RemovesTreesDeeperThanAPathMayBeLong) {
    std::string component(200, 'd');
    int fd = open(scratch.c_str(), O_RDONLY | O_DIRECTORY);
    for (int depth = 0; depth < 30; ++depth) {
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0700), 0);
        int inner = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        // Only the newest level stays open, so the depth does not use up descriptors.
        fd = inner;
    }
    close(fd);
    remove_in_child(at(component));
    EXPECT_FALSE(path_exists(at(component)));
}

// What another run does to a lock file's name while we wait for its lock, and
// what lock_while_named then finds.
struct name_change {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture and get the path as
    // their argument.
    void (*change)(const std::string& path);
    named_lock found;
};

TEST_F(DirectoryTest, ALockCountsOnlyWhileItsNameStillNamesTheLockedFile) {
    const name_change cases[] = {
        {"left alone", [](const std::string&) {}, named_lock::held},
        {"removed", [](const std::string& path) { unlink(path.c_str()); }, named_lock::name_gone},
        {"replaced by another file",
         [](const std::string& path) {
             // The rename puts another file under the name, while the descriptor opened earlier
             // still refers to the old one.
             write_file(path + ".new", "y");
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         },
         named_lock::name_gone},
        {"replaced by a link to it",
         [](const std::string& path) {
             // Following the link would lead back to the locked file. The expected name_gone shows
             // that a link in the name's place does not count as the name.
             ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
             ASSERT_EQ(symlink((path + ".moved").c_str(), path.c_str()), 0);
         },
         named_lock::name_gone},
    };
    for (const name_change& row : cases) {
        std::string path = at(std::string("lock ") + row.what);
        write_file(path, "x");
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The callback changes the name first and takes the lock after that, which stands in for a
        // change made during the wait. The lock itself is granted in each row, so the result
        // depends on the look at the name that follows.
        named_lock found = lock_while_named(fd, path, [&](int file) {
            row.change(path);
            return lock_exclusively(file);
        });
        EXPECT_EQ(found, row.found) << row.what;
        close(fd);
    }
}

TEST_F(DirectoryTest, ALockThatAnotherHoldsIsNotTakenAndErrnoSaysWhy) {
    write_file(at("lock"), "x");
    int holder = open(at("lock").c_str(), O_RDONLY | O_CLOEXEC);
    // The file is opened twice, and the lock taken through the first descriptor keeps the second
    // out even within one process. The holder stays open until the checks are done, since closing
    // it would release the lock.
    ASSERT_TRUE(try_lock_exclusively(holder));
    int fd = open(at("lock").c_str(), O_RDONLY | O_CLOEXEC);
    // Cleared so that an old value cannot pass for the reason of this refusal.
    errno = 0;
    EXPECT_EQ(lock_while_named(fd, at("lock"), [](int file) { return try_lock_exclusively(file); }),
              named_lock::not_taken);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(fd);
    close(holder);
}

} // namespace
