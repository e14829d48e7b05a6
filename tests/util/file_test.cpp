/*
 * Checks opening files and moving a finished file to its destination, both by rename and by
 * copying between file systems. The base fixture works within the scratch directory, where a
 * rename succeeds and the source disappears. The derived fixture puts the source in shared memory,
 * which forces a copy and leaves the source in place. Counting directory entries afterwards shows
 * whether a failed or finished copy left anything extra beside the destination.
 */
#include "util/file.h"

#include "support/process.h"
#include "support/scratch.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FileTest : public ScratchTest {
  protected:
    // What a directory holds, "." and ".." aside, so that no temporary file
    // is left behind unnoticed.
    int entry_count(const std::string& directory) const {
        int count = 0;
        DIR* listing = opendir(directory.c_str());
        while (dirent* entry = readdir(listing)) {
            std::string entry_name = entry->d_name;
            // The comparison adds 1 for a real entry and 0 for the two dot names. A subdirectory
            // counts as one entry, whatever it holds.
            count += entry_name != "." && entry_name != "..";
        }
        closedir(listing);
        return count;
    }
};

// The pattern repeats every 23 bytes, which does not divide 8192. Offset 8192 holds 'e' (8192 % 23
// is 4) while offset 0 holds 'a', so a block of that size written twice or out of order changes
// the content.
std::string content_of_size(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>('a' + i % 23);
    }
    return content;
}

TEST_F(FileTest, ExistsWhenItCanBeOpenedForReading) {
    write_file(at("file"), "x");
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    EXPECT_TRUE(file_exists(at("file")));
    // A directory passes too, since the question is only whether the path opens for reading.
    EXPECT_TRUE(file_exists(scratch));
    EXPECT_FALSE(file_exists(at("missing")));
    EXPECT_FALSE(file_exists(at("dangling")));
}

TEST_F(FileTest, UnreadableFileDoesNotExist) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    write_file(at("unreadable"), "x");
    // Write permission alone is not enough: mode 0200 lets nobody but root read the file.
    chmod(at("unreadable").c_str(), 0200);
    run_result unreadable =
        run_unprivileged(scratch, [&] { printf("%d", file_exists(at("unreadable"))); });
    EXPECT_EQ(unreadable.out, "0");
}

TEST_F(FileTest, FopenOrDieReportsPathModeAndReason) {
    // Mode w would create a missing file, but here its parent directory is missing too, so opening
    // fails.
    run_result result = run_in_child([&] { fopen_or_die(at("no/such"), "w"); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open " + at("no/such") +
                              " with mode w: No such file or directory\n");
}

TEST_F(FileTest, RenameMovesTheFileWithinOneFileSystem) {
    write_file(at("from"), "library");
    copy_or_die(at("from"), at("to"));
    EXPECT_EQ(read_file(at("to")), "library");
    EXPECT_FALSE(path_exists(at("from")));
    // Source and destination are the same path, and the file must survive with its content.
    copy_or_die(at("to"), at("to"));
    EXPECT_EQ(read_file(at("to")), "library");
}

// /dev/shm is another file system than the scratch directory, so the rename
// fails and the content must be copied.
class CrossFileSystemTest : public FileTest {
  protected:
    void SetUp() override {
        FileTest::SetUp();
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char name_template[] = "/dev/shm/rtsmith_test_XXXXXX";
        if (mkdtemp(name_template) == nullptr) {
            GTEST_SKIP() << "no /dev/shm";
        }
        shm = name_template;
    }
    void TearDown() override {
        run_command({"/bin/rm", "-rf", shm}, command_environment(), "/");
        FileTest::TearDown();
    }
    // Directory on the other file system that holds the source files. It lies outside the scratch
    // directory, so TearDown has to remove it separately.
    std::string shm;
};

TEST_F(CrossFileSystemTest, CopiesEveryChunkSize) {
    // The sizes cover an empty file, a single byte, exactly one block of 8192, one byte more, and
    // many blocks with a partial last one (12 * 8192 + 1696 = 100000).
    for (size_t size : {size_t{0}, size_t{1}, size_t{8192}, size_t{8193}, size_t{100000}}) {
        std::string from = shm + "/from" + std::to_string(size);
        std::string to = at("to" + std::to_string(size));
        std::string content = content_of_size(size);
        write_file(from, content);
        copy_or_die(from, to);
        EXPECT_EQ(read_file(to), content) << size;
        EXPECT_EQ(read_file(from), content) << size;
    }
    // One destination per size and nothing else.
    EXPECT_EQ(entry_count(scratch), 5);
}

TEST_F(CrossFileSystemTest, NewFileGetsTheUmaskModeAndAReplacedOneKeepsItsBits) {
    write_file(shm + "/from", "new");
    // A fixed mask makes the expected mode independent of the caller's: 0666 without 022 is 0644.
    mode_t old_mask = umask(022);
    copy_or_die(shm + "/from", at("fresh"));
    write_file(at("old"), "old");
    // 0640 differs from the 0644 of a new file, so the check can tell kept bits from fresh ones.
    chmod(at("old").c_str(), 0640);
    copy_or_die(shm + "/from", at("old"));
    umask(old_mask);
    struct stat status;
    ASSERT_EQ(stat(at("fresh").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(at("old").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(at("old")), "new");
}

TEST_F(CrossFileSystemTest, FailedWriteLeavesTheDestinationAsItWas) {
    std::string from = shm + "/big";
    write_file(from, content_of_size(200000));
    write_file(at("to"), "old library");
    run_result result = run_in_child([&] {
        // Going over the size limit normally kills the process with this signal. Ignoring it makes
        // the write fail with "File too large", which the copy can then report.
        signal(SIGXFSZ, SIG_IGN);
        // The limit is half the size of the source, so the copy fails partway through. It is set
        // in the child because it would otherwise restrict the rest of the test run.
        struct rlimit limit = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        copy_or_die(from, at("to"));
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: fwrite error on " + at("to") + ": File too large\n");
    EXPECT_EQ(read_file(at("to")), "old library");
    // The old library is the single entry, so the partial copy has been cleared away.
    EXPECT_EQ(entry_count(scratch), 1);
}

TEST_F(CrossFileSystemTest, MissingDestinationDirectoryOrADirectoryAtTheDestination) {
    write_file(shm + "/from", "x");
    run_result missing = run_in_child([&] { copy_or_die(shm + "/from", at("no/lib")); });
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, ">> ERROR: rtsmith: could not open " + at("no/lib") +
                               " with mode wb: No such file or directory\n");

    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    run_result directory = run_in_child([&] { copy_or_die(shm + "/from", at("dir")); });
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err,
              ">> ERROR: rtsmith: could not open " + at("dir") + " with mode wb: Is a directory\n");
    // The one entry is "dir": the missing directory was not created and no partial file remains.
    EXPECT_EQ(entry_count(scratch), 1);
    EXPECT_EQ(read_file(shm + "/from"), "x");
}

TEST_F(FileTest, MissingSourceCreatesNothing) {
    run_result result = run_in_child([&] { copy_or_die(at("missing"), at("to")); });
    EXPECT_EQ(result.status, 1);
    // The rename fails first, and the message comes from then opening the source for reading.
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open " + at("missing") +
                              " with mode rb: No such file or directory\n");
    EXPECT_FALSE(path_exists(at("to")));
}

} // namespace
