/*
 * Checks the path helpers. The first tests cover functions that work on the text alone and never
 * look at the disk. The others depend on the current directory, which belongs to the whole
 * process, so their fixture moves into the scratch directory and back again, and calls expected to
 * end the process run in a child.
 */
#include "util/path.h"

#include "process/report.h"
#include "support/process.h"
#include "support/scratch.h"

#include <climits>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// No slash is ever merged or dropped, and an empty first part therefore means the root directory.
TEST(Splice, AlwaysPutsOneSlash) {
    EXPECT_EQ(splice("", "x"), "/x");
    EXPECT_EQ(splice("a/", "x"), "a//x");
    EXPECT_EQ(splice("a", ""), "a/");
    EXPECT_EQ(splice("a", "/x"), "a//x");
}

// A bare name gives ".", while a name directly below the root gives "". Splicing that "" with
// "libc.a" yields "/libc.a" again.
TEST(DirectoryPart, TakesTheTextBeforeTheLastSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"libc.a", "."}, {"a/libc.a", "a"}, {"a/b/", "a/b"}, {"/libc.a", ""}, {"/", ""},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(directory_part(path), expected) << path;
    }
}

TEST(PathIsAbsolute, LooksAtTheFirstByteOnly) {
    EXPECT_FALSE(path_is_absolute(""));
    EXPECT_FALSE(path_is_absolute("a/b"));
    EXPECT_FALSE(path_is_absolute("./a"));
    EXPECT_TRUE(path_is_absolute("/"));
    EXPECT_TRUE(path_is_absolute("//a"));
}

// The last dot counts wherever it stands, even in a directory name: "lib.d/libc" gives "d/libc".
// No dot and a final dot both give "".
TEST(FilenameExtension, TakesTheTextAfterTheLastDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"rts.lib", "lib"}, {"a.b.c", "c"}, {".a", "a"},
        {"libfoo", ""},     {"name.", ""},  {"lib.d/libc", "d/libc"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(filename_extension(path), expected) << path;
    }
}

class CurrentDirectoryTest : public ScratchTest {
  protected:
    // The base class goes first because `scratch` has to be set before the change into it, and the
    // old directory is saved before it is left.
    void SetUp() override {
        ScratchTest::SetUp();
        char buffer[4096];
        ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
        saved = buffer;
        ASSERT_EQ(chdir(scratch.c_str()), 0);
    }
    // Goes back first, so that neither the base class nor the next test runs with the scratch
    // directory as the current one.
    void TearDown() override {
        ASSERT_EQ(chdir(saved.c_str()), 0);
        ScratchTest::TearDown();
    }
    std::string saved;
};

TEST_F(CurrentDirectoryTest, AbsolutePathJoinsWithoutNormalising) {
    EXPECT_EQ(absolute_path("/x/../y"), "/x/../y");
    // Only "." alone is replaced by the current directory; "./x" and "../x" are appended as they
    // are.
    EXPECT_EQ(absolute_path("."), scratch);
    EXPECT_EQ(absolute_path("./x"), scratch + "/./x");
    EXPECT_EQ(absolute_path("../x"), scratch + "/../x");
    EXPECT_EQ(absolute_path(""), scratch + "/");
    EXPECT_EQ(run_in_child([] { printf("%s", getcwd_or_die().c_str()); }).out, scratch);
}

TEST_F(CurrentDirectoryTest, AbsoluteDirectoryPartOfABareNameIsTheCurrentDirectory) {
    EXPECT_EQ(absolute_directory_part("prog"), scratch);
    // The path is made absolute before it is cut, so "." gives the parent of the scratch
    // directory. At the root below, "." becomes "/" and its directory part is "".
    EXPECT_EQ(absolute_directory_part("."), directory_part(scratch));
    EXPECT_EQ(absolute_directory_part("/libc.a"), "");
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(absolute_directory_part("."), "");
}

TEST_F(CurrentDirectoryTest, UnreadableCurrentDirectoryIsReportedOnStandardErrorOnly) {
    // A directory whose name no longer exists cannot be read back.
    std::string gone = scratch + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    run_result result = run_in_child([&] {
        logfile = fopen((scratch + "/log").c_str(), "w");
        // The child removes the directory it stands in, so the system has no path left to report
        // for it.
        if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) {
            _exit(90);
        }
        // A relative path is needed here, as an absolute one is returned without asking for the
        // current directory.
        absolute_path("x");
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        result.err,
        ">> ERROR: rtsmith: could not discover current directory: No such file or directory\n");
    EXPECT_EQ(read_file(scratch + "/log"), "");
}

TEST_F(CurrentDirectoryTest, TooLongCurrentDirectoryCountsAsUnreadable) {
    run_result result = run_in_child([&] {
        std::string component(200, 'd');
        // Adds 25 * 201 = 5025 bytes to the path, more than 4096. Moving down one level at a time
        // keeps each single call short.
        for (int depth = 0; depth < 25; ++depth) {
            if (mkdir(component.c_str(), 0700) != 0 || chdir(component.c_str()) != 0) {
                _exit(90);
            }
        }
        getcwd_or_die();
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not discover current directory: Numerical "
                          "result out of range\n");
}

TEST_F(CurrentDirectoryTest, RefusedChangeWritesDifferentTextsToLogAndStandardError) {
    std::string log = scratch + "/log";
    run_result result = run_in_child([&] {
        // Set in the child, so the test process keeps its own log.
        logfile = fopen(log.c_str(), "w");
        set_working_directory_or_die(scratch + "/missing");
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: Could not set working directory directory " +
                              scratch + "/missing: No such file or directory\n");
    EXPECT_EQ(read_file(log), ">> ERROR: rtsmith: Could not set working directory " + scratch +
                                  "/missing: No such file or directory\n");
}

} // namespace
