/*
 * Checks which scratch roots the tool accepts, whether named by TMPDIR or by --tmpdir. The tests
 * prepare directories with certain modes, links or owners, start a build through build_in, and
 * expect either a finished library or a refusal. The expect_refused helpers compare the whole
 * error output and make sure that nothing was left in the root and no library was installed. The
 * last test covers a root whose name has characters special to make.
 */
#include "support/tool_test.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Where the scratch root is named: TMPDIR or --tmpdir.
enum class named_by { variable, option };

class ScratchRootTest : public ToolTest {
  protected:
    run_result build_in(const std::string& root, named_by how) const {
        if (how == named_by::variable) {
            return run_tool({"--pattern=rts4761_ml.lib", "--index=" + index},
                            environment_with_tmpdir(root));
        }
        return run_tool({"--pattern=rts4761_ml.lib", "--index=" + index, "--tmpdir=" + root});
    }
    std::string refusal(const std::string& directory) const {
        return ">> ERROR: rtsmith: scratch directory " + directory +
               " can be changed by another user\n";
    }
    // For a root that exists: fs::is_empty() throws on a missing path, so a root still to be made
    // needs the longer form with an existing directory to look at.
    void expect_refused(const std::string& root, named_by how, const std::string& culprit) const {
        expect_refused_leaving_empty(root, how, culprit, root);
    }
    void expect_refused_leaving_empty(const std::string& root, named_by how,
                                      const std::string& culprit,
                                      const std::string& untouched) const {
        run_result result = build_in(root, how);
        EXPECT_EQ(result.status, 1);
        // The message names the directory at fault, which may be a parent or a link's target and
        // not the root that was given.
        EXPECT_EQ(result.err, refusal(culprit));
        EXPECT_TRUE(fs::is_empty(untouched));
        EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
    }
};

// A directory whose group or others may write it is safe only when sticky.
TEST_F(ScratchRootTest, WritableDirectoryOnTheWayMustBeSticky) {
    // 0775 and 0757 each open the directory to one side, group or others, so either write bit
    // alone must lead to a refusal.
    const struct {
        mode_t mode;
        bool builds;
    } cases[] = {
        {0755, true}, {01777, true}, {0777, false}, {0775, false}, {0757, false},
    };
    for (named_by how : {named_by::variable, named_by::option}) {
        for (const auto& c : cases) {
            // The mode is printed in decimal: 0777 shows as 511 and 01777 as 1023.
            SCOPED_TRACE(std::to_string(c.mode) + (how == named_by::option ? " --tmpdir" : ""));
            std::string shared = at("shared");
            fs::create_directories(shared + "/root");
            // Set with chmod because the umask would take bits from a mode given at creation. The
            // root below keeps its ordinary mode, so the parent decides the outcome.
            ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
            if (c.builds) {
                run_result result = build_in(shared + "/root", how);
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
            } else {
                expect_refused(shared + "/root", how, shared);
            }
            fs::remove_all(shared);
            fs::remove(lib + "/rts4761_ml.lib");
        }
    }
}

// A --tmpdir that does not exist yet is not made below such a directory.
TEST_F(ScratchRootTest, MissingRootIsNotMadeBelowAWritableDirectory) {
    std::string open_way = at("open");
    fs::create_directories(open_way);
    ASSERT_EQ(chmod(open_way.c_str(), 0777), 0);
    // Neither "new" nor "root" exists. That the open directory stays empty shows that the tool
    // refused before making the first of them.
    expect_refused_leaving_empty(open_way + "/new/root", named_by::option, open_way, open_way);
}

// Links are followed: the directories on the way as written, and those the
// link leads through, must all be safe.
TEST_F(ScratchRootTest, LinksAreCheckedOnBothSides) {
    std::string open_way = at("open");
    fs::create_directories(open_way + "/root");
    fs::create_directories(at("safe"));
    ASSERT_EQ(chmod(open_way.c_str(), 0777), 0);
    // The first argument is the target. "into_open" is reached by a plain path but leads through
    // the open directory; "out_to_safe" lies in the open directory but leads to a safe one.
    fs::create_directory_symlink(open_way + "/root", at("into_open"));
    fs::create_directory_symlink(at("safe"), open_way + "/out_to_safe");
    expect_refused(at("into_open"), named_by::variable, open_way);
    expect_refused(open_way + "/out_to_safe", named_by::variable, open_way);
    expect_refused(at("into_open"), named_by::option, open_way);
}

// Another user who owns the scratch root, sticky or not, could swap the work
// directory for one with their own command file. They try, all the while.
TEST_F(ScratchRootTest, RootOwnedByAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand a directory to another user";
    }
    std::string root = at("theirs");
    fs::create_directories(root);
    ASSERT_EQ(chown(root.c_str(), NOBODY, NOBODY), 0);
    // Sticky, so the mode alone would pass, as 01777 does above, and the refusal must come from
    // the owner.
    ASSERT_EQ(chmod(root.c_str(), 01777), 0);
    std::string canary = at("canary");
    pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        become_nobody_or_exit();
        for (int round = 0;; ++round) {
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(root, ignored)) {
                std::string work = entry.path().string();
                // Waits for a work directory that has its command file, moves it aside and puts
                // its own in its place. "mine" marks the replacement, so that it is not swapped
                // again. Should make read the new command file, the canary would appear.
                if (path_exists(work + "/_Makefile.cmd") && !path_exists(work + "/mine")) {
                    fs::rename(work, root + "/taken" + std::to_string(round), ignored);
                    fs::create_directory(work, ignored);
                    write_file(work + "/mine", "");
                    write_file(work + "/_Makefile.cmd", "$(shell touch " + canary + ")\n");
                }
            }
            usleep(100);
        }
    }
    for (named_by how : {named_by::variable, named_by::option}) {
        // These checks do not return from the test on failure, so it still reaches the kill below;
        // the child's loop has no end of its own.
        expect_refused(root, how, root);
    }
    kill(attacker, SIGKILL);
    // The child has ended before the canary is looked for, so it cannot change anything after the
    // check.
    waitpid(attacker, nullptr, 0);
    EXPECT_FALSE(path_exists(canary));
}

// "#" would start a make comment and "$" a reference in the command file;
// both must reach make as the path's own bytes.
TEST_F(ScratchRootTest, HashAndDollarInTheRootReachMakeLiterally) {
    // The name is h#a\#s$d: a bare "#", one that already has a backslash before it, and a "$".
    // Escaping has to keep that backslash as well.
    std::string root = at("h#a\\#s$d");
    fs::create_directories(root);
    for (named_by how : {named_by::variable, named_by::option}) {
        // TMPDIR names the existing root, while --tmpdir names a directory below it that is still
        // to be made.
        run_result result = build_in(how == named_by::variable ? root : root + "/scratch", how);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
        fs::remove(lib + "/rts4761_ml.lib");
        fs::remove_all(root + "/scratch");
        EXPECT_TRUE(fs::is_empty(root));
        // A path cut short at "#" or "$" could leave an extra entry such as "h" here, so the whole
        // listing is compared.
        EXPECT_EQ(entries(scratch), (std::vector<std::string>{"bin", "h#a\\#s$d", "lib", "tmp"}));
        // The library's sources must list the same as the fixture's, so a build that drops files
        // among them fails.
        EXPECT_EQ(entries(lib + "/src", true), entries(FIXTURE_DIR "/libsrc", true));
    }
}

} // namespace
