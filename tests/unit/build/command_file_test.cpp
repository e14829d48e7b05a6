#include "build/command_file.h"

#include "driver/settings.h"
#include "support/process.h"
#include "support/scratch.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class CommandFileTest : public ScratchTest {
  protected:
    void SetUp() override {
        ScratchTest::SetUp();
        tools = scratch + "/to$ols";
        run_command({"/bin/mkdir", "-p", tools}, command_environment(), "/");
        for (const char* program : {"sh", "sed", "cp", "rm", "mv"}) {
            write_file(tools + "/" + program, "");
        }
    }
    // Writes the command file in a child that finds the host programs in
    // `tools` only, after `prepare`.
    run_result write_in_child(const std::function<void()>& prepare = [] {}) const {
        return run_in_child([&] {
            clearenv();
            setenv("PATH", tools.c_str(), 1);
            prepare();
            write_command_file(command_file(), "/lib/src", "/work/OBJ", "/work/rts4761_ml.lib",
                               "rts4761_ml.lib");
        });
    }
    // The command file written with the given option texts.
    std::string written(const std::string& extra, const std::string& internal,
                        const std::string& standard, const std::string& bin_dir) const {
        run_result result = write_in_child([&] {
            extra_options = extra;
            internal_options = internal;
            options = standard;
            compiler_bin_dir = bin_dir;
        });
        EXPECT_EQ(result.status, 0) << result.err;
        return read_file(command_file());
    }
    std::string command_file() const {
        return scratch + "/_Makefile.cmd";
    }
    std::string host_lines() const {
        std::string doubled = scratch + "/to$$ols";
        return "SHELL=" + doubled + "/sh\nSED_CMD=" + doubled + "/sed\nCP_CMD=" + doubled +
               "/cp\nRM_CMD=" + doubled + "/rm\nMV_CMD=" + doubled + "/mv\n";
    }
    std::string tools;
};

const char PATH_LINES[] = "INC=/lib/src\nOBJ=/work/OBJ\nLIB=/work/rts4761_ml.lib\n"
                          "LARGE=1\nDOUBLE_DIV_NOFPU64=1\n\n";

// Without optional settings the file ends with the empty line after the
// predicate block.
TEST_F(CommandFileTest, HoldsTheLinesInTheirOrderWithFourFormsOfExtraFlags) {
    const struct {
        const char* extra;
        const char* internal;
        const char* line;
    } cases[] = {
        {"", "", "EXTRA_FLAGS=\n"},
        {"-g", "", "EXTRA_FLAGS=-g \n"},
        {"", "-DINT", "EXTRA_FLAGS=-DINT\n"},
        {"-g -O0", "-DINT", "EXTRA_FLAGS=-g -O0 -DINT\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.extra, c.internal, "", ""), host_lines() + c.line + PATH_LINES)
            << c.line;
    }
}

TEST_F(CommandFileTest, OptionalLinesFollowThePredicateBlock) {
    EXPECT_EQ(written("%d $(X)", "", "-O3 %s", "/opt/vx$9/bin"),
              host_lines() + "EXTRA_FLAGS=%d $(X) \n" + PATH_LINES +
                  "STANDARD_OPTIONS=-O3 %s\nVTL_BIN=/opt/vx$$9/bin\n");
}

TEST_F(CommandFileTest, AWriteFailureIsReported) {
    run_result result = write_in_child([] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {200, 200};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              ">> ERROR: rtsmith: fwrite error on " + command_file() + ": File too large\n");
}

// The whole text is known before anything is written: a program that is
// missing leaves the file of an earlier run as it was.
TEST_F(CommandFileTest, MissingHostProgramLeavesTheFileAsItWas) {
    write_file(command_file(), "from before\n");
    std::remove((tools + "/rm").c_str());
    run_result result = write_in_child();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, missing_program_report("rm"));
    EXPECT_EQ(read_file(command_file()), "from before\n");
}

// make of a reused work directory compares the command file's time with its
// objects': the same text keeps the file and its time, another text comes
// in a new file, newer than everything made before.
TEST_F(CommandFileTest, IsReplacedOnlyWhenItsTextChanges) {
    std::string first = written("", "", "", "");
    struct stat before;
    ASSERT_EQ(stat(command_file().c_str(), &before), 0);
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, command_file().c_str(), long_ago, 0), 0);

    EXPECT_EQ(written("", "", "", ""), first);
    struct stat same;
    ASSERT_EQ(stat(command_file().c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, before.st_ino);
    EXPECT_EQ(same.st_mtim.tv_sec, 1000000000);

    EXPECT_EQ(written("-g", "", "", ""), host_lines() + "EXTRA_FLAGS=-g \n" + PATH_LINES);
    struct stat changed;
    ASSERT_EQ(stat(command_file().c_str(), &changed), 0);
    EXPECT_GE(changed.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(entries(scratch), (std::vector<std::string>{"_Makefile.cmd", "to$ols"}));
}

// make runs a simple recipe line without a shell only when SHELL is
// "/bin/sh": an sh that is that file under another name is named so, any
// other file as it was found (the empty sh of the other tests).
TEST_F(CommandFileTest, NamesAnShThatIsBinShAsBinSh) {
    std::remove((tools + "/sh").c_str());
    ASSERT_EQ(symlink("/bin/sh", (tools + "/sh").c_str()), 0);
    std::string others = host_lines().substr(host_lines().find('\n') + 1);
    EXPECT_EQ(written("", "", "", ""), "SHELL=/bin/sh\n" + others + "EXTRA_FLAGS=\n" + PATH_LINES);
}

// What an earlier run may have left in the command file's place is replaced,
// never opened for writing: a FIFO would wait for a reader for ever, and a
// link would lead the text elsewhere.
TEST_F(CommandFileTest, ReplacesWhatIsNoRegularFile) {
    const struct {
        const char* label;
        std::function<void()> plant;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(mkfifo(command_file().c_str(), 0600), 0); }},
        {"link", [&] { ASSERT_EQ(symlink("elsewhere", command_file().c_str()), 0); }},
        {"link to a FIFO",
         [&] {
             ASSERT_EQ(mkfifo(at("elsewhere").c_str(), 0600), 0);
             ASSERT_EQ(symlink("elsewhere", command_file().c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::remove(command_file().c_str());
        std::remove(at("elsewhere").c_str());
        c.plant();
        run_result result = write_in_child([] { alarm(10); });
        EXPECT_EQ(result.status, 0) << result.err;
        struct stat status;
        ASSERT_EQ(lstat(command_file().c_str(), &status), 0);
        ASSERT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(read_file(command_file()), host_lines() + "EXTRA_FLAGS=\n" + PATH_LINES);
        // What the link led to is as it was: missing, or the FIFO.
        struct stat target;
        bool target_exists = lstat(at("elsewhere").c_str(), &target) == 0;
        EXPECT_TRUE(!target_exists || S_ISFIFO(target.st_mode));
    }
}

TEST(ComposeMakeCommand, QuotesOnlyTheCommandFile) {
    EXPECT_EQ(compose_make_command("/usr/bin/make", 4, false, "/w d/_Makefile.cmd"),
              "/usr/bin/make -r -j 4 library CMD_FILE=\"/w d/_Makefile.cmd\"");
    // Nothing inside the quotes is escaped.
    EXPECT_EQ(compose_make_command("/m", 1, false, "/a\"$b\\c/_Makefile.cmd"),
              "/m -r -j 1 library CMD_FILE=\"/a\"$b\\c/_Makefile.cmd\"");
    EXPECT_EQ(compose_make_command("/m", 0, true, "/c"),
              "/m -r -j 0 library --quiet CMD_FILE=\"/c\"");
    EXPECT_EQ(compose_make_command("/m", -2, false, "/c"), "/m -r -j -2 library CMD_FILE=\"/c\"");
}

TEST(MakeArguments, AreTheEchoedWordsWithALiteralCommandFile) {
    EXPECT_EQ(make_arguments("/usr/bin/make", 3, true, "/w $(x)/_Makefile.cmd"),
              (std::vector<std::string>{"/usr/bin/make", "-r", "-j", "3", "library", "--quiet",
                                        "CMD_FILE=/w $$(x)/_Makefile.cmd"}));
    EXPECT_EQ(make_arguments("/m", 1, false, "/c"),
              (std::vector<std::string>{"/m", "-r", "-j", "1", "library", "CMD_FILE=/c"}));
}

} // namespace
