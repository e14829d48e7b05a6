/*
 * Runs the tool as a user would and checks its exit status, its two output streams, its log, the
 * archives it installs and what it leaves on disk. Each test starts from the directories and the
 * index that ToolTest provides, and may put a script in place of make to force a failure or to
 * record what make receives. BuildTest supplies the expected text of one build, which the tests
 * compare whole or search for. A single build refuses a destination that exists, so tests that
 * install the same library twice have to clear it in between.
 */
#include "support/tool_run.h"

#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The order counts: echoed_steps writes one mkdir line for each entry, and the dry runs are
// compared with that text byte for byte. "libcxx/support" has no entry of its own, yet the two
// directories below it must exist after a real build.
const char* const OBJECT_TREE[] = {
    "libcxx",
    "libcxx/ext",
    "libcxx/include",
    "libcxx/support/runtime",
    "libcxx/support/qx",
    "machine",
    "stlport",
    "sys",
    "xlocale",
};

// Adds the expected echo of a build and a sorted directory listing to what ToolTest offers.
class BuildTest : public ToolTest {
  protected:
    // Names only, without their directory; hidden files are included. A missing directory throws,
    // which fails the test.
    std::vector<std::string> entries(const std::string& directory) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
        // The iterator promises no order, and the callers compare with fixed lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The lines a dry or verbose run echoes for one build, from "mkdir" of the
    // work directory to the install line.
    std::string echoed_steps(const std::string& work, const std::string& library,
                             const std::string& make_line) const {
        // For the work directory "/t/w" this gives "mkdir /t/w" and "mkdir /t/w/OBJ", then "mkdir
        // /t/w/OBJ/libcxx" and the rest of the table.
        std::string lines = "mkdir " + work + "\nmkdir " + work + "/OBJ\n";
        for (const char* subdirectory : OBJECT_TREE) {
            lines += "mkdir " + work + "/OBJ/" + subdirectory + "\n";
        }
        lines += "cd " + lib + "/src\n" + make_line + "\n";
        return lines + "cp " + work + "/" + library + " " + lib + "/" + library + "\n";
    }
    // The double quotes belong to the echoed text alone: the argument that make receives has none,
    // as MakeReceivesItsArgumentsWithoutAShell checks. `jobs` is text so that a test can expect
    // "0" or "-2" exactly as printed.
    std::string make_line(const std::string& work, const std::string& jobs = "1") const {
        return bin + "/make -r -j " + jobs + " library CMD_FILE=\"" + work + "/_Makefile.cmd\"";
    }
};

TEST_F(BuildTest, BuildsAndInstallsARealArchive) {
    run_result result = run_tool({"--pattern=rts4761_ml.lib", "--index=" + index});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), "common.o\ndivide.o\nlarge.o\n");
    // A successful run takes its work directory away again.
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_EQ(result.err, "");
}

TEST_F(BuildTest, QuietRealRunPrintsOnlyWhatMakePrints) {
    run_result result = run_tool({"-q", "--pattern=rts4761_fpu32.lib", "--index=" + index});
    ASSERT_EQ(result.status, 0) << result.err;
    // Empty output means that neither the "Building" line nor the commands make runs were shown.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(archive_members(lib + "/rts4761_fpu32.lib"), "common.o\ndivide.o\nfpu32.o\n");
}

TEST_F(BuildTest, DryRunEchoesEveryStepAndTouchesNothing) {
    // A dry run makes no directory, so the template is not turned into a unique name and its six X
    // stay in the expected text.
    std::string work = tmp + "/QX_RTSMITHXXXXXX";
    std::string building = "Building " + lib + "/rts4761_ml.lib from pattern rts4761_ml.lib\n";
    std::string steps = echoed_steps(work, "rts4761_ml.lib", make_line(work));

    // Without -v a dry run echoes its steps all the same; -v adds only the "Work directory" line.
    run_result plain = run_tool({"--dryrun", "--pattern=rts4761_ml.lib", "--index=" + index});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, building + steps);

    std::string log = scratch + "/build.log";
    run_result verbose = run_tool(
        {"--dryrun", "-v", "--pattern=rts4761_ml.lib", "--index=" + index, "--log=" + log});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, building + "Work directory : " + work + "\n" + steps);
    // The log gets the same steps, but not the "Work directory" line that -v prints.
    EXPECT_EQ(read_file(log), building + steps);

    EXPECT_TRUE(entries(tmp).empty());
    // The listing of lib shows that no library, lock or temporary copy was put there.
    EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "src"}));
}

// The work directory of a real run has a unique name that the test cannot know beforehand, so it
// is read from the output and then used to build the expected steps.
TEST_F(BuildTest, VerboseRealRunAnnouncesTheWorkDirectoryBeforeMakingIt) {
    std::string log = scratch + "/build.log";
    run_result result =
        run_tool({"-v", "--pattern=rts4761_ml.lib", "--index=" + index, "--log=" + log});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string::size_type at = result.out.find("Work directory : ");
    ASSERT_NE(at, std::string::npos);
    std::string::size_type end = result.out.find('\n', at);
    // "Work directory : " is 17 characters long, so the name starts at `at` + 17 and ends before
    // the newline.
    std::string work = result.out.substr(at + 17, end - at - 17);
    // The 7 counts the six characters of "mkdir " and the newline. The line must follow the
    // announcement directly.
    EXPECT_EQ(result.out.substr(end + 1, 7 + work.size()), "mkdir " + work + "\n");
    std::string logged = read_file(log);
    EXPECT_EQ(logged.find("Work directory"), std::string::npos);
    EXPECT_NE(logged.find(echoed_steps(work, "rts4761_ml.lib", make_line(work))),
              std::string::npos);
}

TEST_F(BuildTest, LogReceivesTheStepsEvenWithoutEcho) {
    std::string log = scratch + "/build.log";
    run_result result = run_tool({"--pattern=rts4761_ml.lib", "--index=" + index, "--log=" + log});
    ASSERT_EQ(result.status, 0) << result.err;
    // Without -v a real run prints no steps, but the log still begins with them; "Building " is 9
    // characters long.
    EXPECT_EQ(result.out.find("Building"), std::string::npos);
    EXPECT_EQ(read_file(log).substr(0, 9), "Building ");
}

// --parallel wins over NUMBER_OF_PROCESSORS, and 1 is used when neither is given. Text without
// digits gives 0, as decimal_value would, and a negative count is passed on unchanged.
TEST_F(BuildTest, JobCountComesFromParallelOrTheEnvironment) {
    std::string work = tmp + "/QX_RTSMITHXXXXXX";
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> variables;
        const char* jobs;
    } cases[] = {
        {{}, {}, "1"},
        {{}, {"NUMBER_OF_PROCESSORS=8"}, "8"},
        {{}, {"NUMBER_OF_PROCESSORS=abc"}, "0"},
        {{"--parallel=3"}, {"NUMBER_OF_PROCESSORS=8"}, "3"},
        {{"--parallel=-2"}, {}, "-2"},
    };
    for (const auto& c : cases) {
        // Dry runs install nothing, so the five cases can name the same library without meeting an
        // existing destination.
        std::vector<std::string> arguments = {"--dryrun", "--pattern=rts4761_ml.lib",
                                              "--index=" + index};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        std::vector<std::string> variables = environment();
        variables.insert(variables.end(), c.variables.begin(), c.variables.end());
        run_result result = run_tool(arguments, variables);
        // The newline makes the match cover the whole end of the line; the job count names the
        // case that failed.
        EXPECT_NE(result.out.find(make_line(work, c.jobs) + "\n"), std::string::npos) << c.jobs;
    }
}

// The dry run checks the order and the text of the steps, the real run that the libraries are
// built. In the dry run each library shows the same work directory, because the template stays
// unfilled.
TEST_F(BuildTest, AllBuildsEveryLibraryInTableOrder) {
    run_result dry = run_tool({"--dryrun", "--all", "--index=" + index});
    ASSERT_EQ(dry.status, 0) << dry.err;
    std::string expected;
    std::string work = tmp + "/QX_RTSMITHXXXXXX";
    for (const char* library : STANDARD_LIBRARIES) {
        expected += "Building " + lib + "/" + library + " from pattern " + library + "\n" +
                    echoed_steps(work, library, make_line(work));
    }
    EXPECT_EQ(dry.out, expected);

    run_result real = run_tool({"--all", "--parallel=4", "--index=" + index});
    ASSERT_EQ(real.status, 0) << real.err;
    for (const char* library : STANDARD_LIBRARIES) {
        EXPECT_NE(archive_members(lib + "/" + library).find("common.o"), std::string::npos)
            << library;
    }
    // The order of the members is fixed even though make runs four jobs at once.
    EXPECT_EQ(archive_members(lib + "/rts4761_fpu32_eh.lib"),
              "common.o\ndivide.o\nfpu32.o\nexceptions.o\n");
    EXPECT_TRUE(entries(tmp).empty());
}

// The destination is checked after the "Building" line and before the work directory is announced
// or made, so that line is all the output there is, in a dry run as in a real one.
TEST_F(BuildTest, ExistingDestinationStopsASingleBuild) {
    write_file(lib + "/rts4761_ml.lib", "installed");
    for (const char* mode : {"--dryrun", "--verbose"}) {
        run_result result = run_tool({mode, "--pattern=rts4761_ml.lib", "--index=" + index});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Building " + lib + "/rts4761_ml.lib from pattern rts4761_ml.lib\n");
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: destination library " + lib +
                                  "/rts4761_ml.lib already exists\n");
    }
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_EQ(read_file(lib + "/rts4761_ml.lib"), "installed");
}

// Under --all an existing library does not stop the run; it has to survive a failed rebuild. The
// report names the library whose make failed, and the contents "old " plus the name show that no
// file was touched or swapped with another.
TEST_F(BuildTest, FailedRebuildUnderAllKeepsTheInstalledLibraries) {
    for (const char* library : STANDARD_LIBRARIES) {
        write_file(lib + "/" + library, std::string("old ") + library);
    }
    use_make_script("exit 2");
    run_result result = run_tool({"--all", "--index=" + index});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: gmake error during rts4761_ml_eabi_eh.lib build\n");
    for (const char* library : STANDARD_LIBRARIES) {
        EXPECT_EQ(read_file(lib + "/" + library), std::string("old ") + library);
    }
    // libc.a and src take two of the twelve places and the libraries the other ten, so a lock file
    // or a temporary copy left behind would raise the count.
    EXPECT_EQ(entries(lib).size(), 12u);
    // The work directory stays behind for a look.
    EXPECT_EQ(entries(tmp).size(), 1u);
}

TEST_F(BuildTest, RebuildUnderAllReplacesTheInstalledLibrary) {
    write_file(lib + "/rts4761_ml_eabi_eh.lib", "old");
    chmod((lib + "/rts4761_ml_eabi_eh.lib").c_str(), 0640);
    run_result result = run_tool({"--all", "--index=" + index});
    ASSERT_EQ(result.status, 0) << result.err;
    // The text "old" has no members to list, so a list that is not empty comes from the new
    // archive.
    EXPECT_NE(archive_members(lib + "/rts4761_ml_eabi_eh.lib"), "");
}

// An exit status of 0 from make is not enough: the library must also be there. The report gives
// its path in the work directory, whose unique name is again taken from the -v output.
TEST_F(BuildTest, MakeThatLeavesNoLibraryIsAFailure) {
    use_make_script("exit 0");
    run_result result = run_tool({"-v", "--pattern=rts4761_ml.lib", "--index=" + index});
    EXPECT_EQ(result.status, 1);
    std::string::size_type at = result.out.find("Work directory : ");
    std::string work = result.out.substr(at + 17, result.out.find('\n', at) - at - 17);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: failed to build " + work + "/rts4761_ml.lib\n");
    EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
}

TEST_F(BuildTest, MissingSourceDirectory) {
    fs::remove_all(lib + "/src");
    std::string log = scratch + "/log";
    // The report on standard error and the one in the log are worded differently, so each is
    // compared with its own text.
    run_result result = run_tool({"--pattern=rts4761_ml.lib", "--index=" + index, "--log=" + log});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: Could not set working directory directory " + lib +
                              "/src: No such file or directory\n");
    EXPECT_NE(read_file(log).find(">> ERROR: rtsmith: Could not set working directory " + lib +
                                  "/src: No such file or directory\n"),
              std::string::npos);
    // A dry run only echoes the "cd" and does not change directory, so the missing source
    // directory does not stop it.
    run_result dry = run_tool({"--dryrun", "--pattern=rts4761_ml.lib", "--index=" + index});
    EXPECT_EQ(dry.status, 0);
}

// The destination is probed before any work directory is made, which the empty tmp shows. The
// reason given is the one that opening the library for writing would give.
TEST_F(BuildTest, UnwritableInstallDirectoryIsFoundBeforeAnythingIsMade) {
    run_result result = run_tool(
        {"--pattern=rts4761_ml.lib", "--index=" + index, "--install_to=" + scratch + "/missing"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open " + scratch +
                              "/missing/rts4761_ml.lib with mode w: No such file or directory\n");
    EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(BuildTest, KeptScratchHoldsTheCommandFileAndObjectTree) {
    run_result result = run_tool({"--keep_scratch", "--tmpdir=" + scratch + "/keep",
                                  "--pattern=rts4761_ml.lib", "--index=" + index});
    ASSERT_EQ(result.status, 0) << result.err;
    // Under --tmpdir the work directory is named after the library instead of getting a unique
    // name, which is what lets a later run find it again.
    std::string work = scratch + "/keep/rts4761_ml.lib";
    // The built library is no longer here after the install; only the command file and the object
    // tree are kept.
    EXPECT_EQ(entries(work), (std::vector<std::string>{"OBJ", "_Makefile.cmd"}));
    for (const char* subdirectory : OBJECT_TREE) {
        EXPECT_TRUE(fs::is_directory(work + "/OBJ/" + subdirectory)) << subdirectory;
    }
    EXPECT_NE(archive_members(lib + "/rts4761_ml.lib"), "");

    // The same scratch root again: the kept directory is reused as it is.
    fs::remove(lib + "/rts4761_ml.lib");
    run_result again =
        run_tool({"--tmpdir=" + scratch + "/keep", "--pattern=rts4761_ml.lib", "--index=" + index});
    ASSERT_EQ(again.status, 0) << again.err;
    // Without --keep_scratch the second run removes the work directory, although it was there
    // before that run began.
    EXPECT_FALSE(path_exists(work));
}

TEST_F(BuildTest, CustomLibraryTakesTheOptionsOfTheCommandLine) {
    // The install directory has to exist beforehand; a missing one is refused, as
    // UnwritableInstallDirectoryIsFoundBeforeAnythingIsMade checks.
    fs::create_directories(scratch + "/custom");
    run_result result =
        run_tool({"--keep_scratch", "--tmpdir=" + scratch + "/keep", "--pattern=rts4761_fpu32.lib",
                  "--name=debug.a", "--extra_options=-g", "--options=-O0", "--internal_options=-DI",
                  "--compiler_bin_dir=vtl", "--install_to=custom", "--index=" + index});
    ASSERT_EQ(result.status, 0) << result.err;
    // The relative "custom" is taken from the directory the tool runs in, here scratch, and --name
    // replaces the pattern's name both in the install and in the work directory.
    EXPECT_EQ(archive_members(scratch + "/custom/debug.a"), "common.o\ndivide.o\nfpu32.o\n");
    std::string command_file = read_file(scratch + "/keep/debug.a/_Makefile.cmd");
    // -g from --extra_options and -DI from --internal_options share one line. The newlines around
    // the text make sure that it is the whole line.
    EXPECT_NE(command_file.find("\nEXTRA_FLAGS=-g -DI\n"), std::string::npos);
    EXPECT_NE(command_file.find("\nLIB=" + scratch +
                                "/keep/debug.a/debug.a\n"
                                "FPU32=1\nDOUBLE_DIV_NOFPU64=1\n\n"
                                "STANDARD_OPTIONS=-O0\nVTL_BIN=" +
                                scratch + "/vtl\n"),
              std::string::npos);
}

TEST_F(BuildTest, MissingGmakeFallsBackToMakeOrIsReported) {
    // Both runs are dry and fail all the same, so the programs are looked up even when none would
    // be started. A make named by --gmake must be found under that very name.
    run_result named =
        run_tool({"--dryrun", "--gmake=mymake", "--pattern=rts4761_ml.lib", "--index=" + index});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, ">> ERROR: rtsmith: could not find program \"mymake\", required for "
                         "building libraries.  Modify the PATH environment variable to contain a "
                         "directory containing this program.\n");
    fs::remove(bin + "/sed");
    run_result host = run_tool({"--dryrun", "--pattern=rts4761_ml.lib", "--index=" + index});
    EXPECT_EQ(host.status, 1);
    EXPECT_NE(host.err.find("could not find program \"sed\""), std::string::npos);
}

// The root holds a blank, a quote, backquotes and "$(...)", each of which a shell would act on.
// The script prints one bracketed line for each argument, so an argument split at the blank would
// show up as two lines, and then exits with 1 to end the run there.
TEST_F(BuildTest, MakeReceivesItsArgumentsWithoutAShell) {
    std::string record = scratch + "/argv";
    use_make_script("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + record + "'\nexit 1");
    std::string root = tmp + "/a b\"c`touch canary`$(touch canary)";
    fs::create_directories(root);
    run_result result =
        run_tool({"-q", "--parallel=5", "--pattern=rts4761_ml.lib", "--index=" + index},
                 {"PATH=" + bin, "TMPDIR=" + root});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n");
    std::string argv = read_file(record);
    // The "$" of the root arrives doubled because make expands a variable given on its command
    // line; "$$" reads back as one "$". --quiet comes from -q.
    std::string prefix = "[-r]\n[-j]\n[5]\n[library]\n[--quiet]\n[CMD_FILE=" + tmp +
                         "/a b\"c`touch canary`$$(touch canary)/QX_RTSMITH";
    EXPECT_EQ(argv.substr(0, prefix.size()), prefix);
    // "/_Makefile.cmd]" and the newline are 16 characters. The characters that make the work
    // directory's name unique lie between prefix and ending, so they are not compared.
    EXPECT_EQ(argv.substr(argv.size() - 16), "/_Makefile.cmd]\n");
    // A shell would have run touch either where the tool was started or where make runs, so both
    // directories are searched.
    EXPECT_FALSE(path_exists(scratch + "/canary"));
    EXPECT_FALSE(path_exists(lib + "/src/canary"));
}

TEST_F(BuildTest, MakeInheritsNoDescriptorOfOurs) {
    std::string record = scratch + "/descriptors";
    // The script prints the target of each descriptor open in its own shell, as /proc lists them,
    // and then fails on purpose, since only the record matters.
    use_make_script("for f in /proc/$$/fd/*; do /usr/bin/readlink \"$f\"; done > '" + record +
                    "'\nexit 1");
    std::string log = scratch + "/build.log";
    // --tmpdir gives the work directory a name known in advance, which the checks below look for.
    run_result result = run_tool(
        {"--pattern=rts4761_ml.lib", "--index=" + index, "--log=" + log, "--tmpdir=" + tmp});
    EXPECT_EQ(result.status, 1);
    std::string descriptors = read_file(record);
    EXPECT_EQ(descriptors.find(log), std::string::npos) << descriptors;
    // Only the work directory's lock, which must outlive us in make.
    EXPECT_EQ(descriptors.find(tmp), descriptors.find(tmp + "/rts4761_ml.lib\n")) << descriptors;
    // The comparison above would also hold if neither text were found, since both searches would
    // then give npos; this line rules that out.
    EXPECT_NE(descriptors.find(tmp + "/rts4761_ml.lib\n"), std::string::npos) << descriptors;
}

// Any name the file system takes can be installed, by a rename or by a copy
// from another file system.
TEST_F(BuildTest, NamesOfTheLongestLengthAreInstalled) {
    // 251 and the 4 of ".lib" make 255 bytes, the longest file name common Linux file systems
    // take. A lock or temporary file named by adding to the library's name would be too long.
    std::string longest = std::string(251, 'n') + ".lib";
    // /dev/shm is usually a memory file system of its own, so a rename from there to lib fails and
    // the library has to be copied.
    char shm_template[] = "/dev/shm/rtsmith_build_XXXXXX";
    // mkdtemp writes the final name over the X in place, so the loop below sees the real
    // directory.
    ASSERT_NE(mkdtemp(shm_template), nullptr);
    for (std::string root : {tmp, std::string(shm_template)}) {
        SCOPED_TRACE(root);
        run_result result =
            run_tool({"--pattern=rts4761_ml.lib", "--index=" + index, "--name=" + longest},
                     environment_with_tmpdir(root));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(archive_members(lib + "/" + longest), "common.o\ndivide.o\nlarge.o\n");
        // The second round installs under the same name and would be refused if the first library
        // were still there.
        fs::remove(lib + "/" + longest);
    }
    fs::remove_all(shm_template);
}

// A FIFO exists as any file does, and nothing waits for a writer to come.
TEST_F(BuildTest, FifosEndTheirTestsAtOnce) {
    // A FIFO at the destination stops a single build like any existing file, while --all replaces
    // it. One in place of sed is enough for the program search, which only asks whether the name
    // can be opened.
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string fifo;
        int status;
        std::string err;
    } cases[] = {
        {"destination",
         {"--pattern=rts4761_ml.lib"},
         lib + "/rts4761_ml.lib",
         1,
         ">> ERROR: rtsmith: destination library " + lib + "/rts4761_ml.lib already exists\n"},
        {"destination under --all", {"--all"}, lib + "/rts4761_ml.lib", 0, ""},
        {"host program", {"--pattern=rts4761_ml.lib"}, bin + "/sed", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // mkfifo fails on a name that exists, and bin already has a sed.
        fs::remove(c.fifo);
        ASSERT_EQ(mkfifo(c.fifo.c_str(), 0644), 0);
        launch bounded;
        // Opening a FIFO without O_NONBLOCK waits for the other end, so a run that did so would
        // not finish by itself.
        bounded.seconds_allowed = 10;
        std::vector<std::string> arguments = c.options;
        arguments.push_back("--index=" + index);
        run_result result = run_tool(arguments, environment(), bounded);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        fs::remove(c.fifo);
        // The --all case fills lib with libraries that would stop the next single build, so lib is
        // set up anew from the fixture. The index went with it and is written again as an archive
        // header without members.
        fs::remove_all(lib);
        fs::create_directories(lib);
        fs::copy(FIXTURE_DIR "/libsrc", lib + "/src", fs::copy_options::recursive);
        write_file(index, "!<arch>\n");
    }
    fs::create_symlink("/usr/bin/sed", bin + "/sed");
}

// The script takes the command file's path from the CMD_FILE= argument, reads the library's path
// from the "LIB=" line in it, and makes the FIFO there.
TEST_F(BuildTest, FifoLeftByMakeCountsAsBuilt) {
    // make leaves a FIFO where the library belongs: it counts as built.
    use_make_script("for a in \"$@\"; do case $a in CMD_FILE=*) cmd=${a#CMD_FILE=};; esac; done\n"
                    "/usr/bin/mkfifo \"$(/usr/bin/sed -n 's/^LIB=//p' \"$cmd\")\"");
    launch bounded;
    bounded.seconds_allowed = 10;
    run_result result =
        run_tool({"--pattern=rts4761_ml.lib", "--index=" + index}, environment(), bounded);
    EXPECT_EQ(result.status, 0) << result.err;
}

// The probe answers as an open of the destination for writing would, and
// leaves a library it may not replace as it is.
TEST_F(BuildTest, DestinationThatCannotBeWrittenIsRefusedAndKept) {
    std::string first = lib + "/rts4761_ml_eabi_eh.lib";
    // A file of mode 0 cannot be opened for reading, so by the rule of file_exists it is not
    // there; the single build therefore ends with the reason of the write probe and not with
    // "already exists". Under --all existing files are accepted, and the probe alone decides.
    const struct {
        const char* what;
        std::vector<std::string> options;
        mode_t mode;
        bool directory;
        const char* reason;
    } cases[] = {
        {"read-only under --all", {"--all"}, 0444, false, "Permission denied"},
        {"neither readable nor writable",
         {"--pattern=rts4761_ml_eabi_eh.lib"},
         0,
         false,
         "Permission denied"},
        {"directory under --all", {"--all"}, 0755, true, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.directory) {
            fs::create_directory(first);
        } else {
            write_file(first, "old");
        }
        ASSERT_EQ(chmod(first.c_str(), c.mode), 0);
        launch ordinary;
        // Permission bits do not hold root back, so the tool has to run as an ordinary user for
        // the modes to count.
        ordinary.unprivileged = true;
        // Files made by root would be closed to that user altogether. Handing over the whole tree
        // leaves the mode of the destination as the only obstacle.
        if (geteuid() == 0) {
            run_command({"/bin/chown", "-R", "65534:65534", scratch}, {}, "/");
        }
        std::vector<std::string> arguments = c.options;
        arguments.push_back("--index=" + index);
        run_result result = run_tool(arguments, environment(), ordinary);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open " + first +
                                  " with mode w: " + c.reason + "\n");
        EXPECT_TRUE(fs::is_empty(tmp));
        // Unless the test runs as root, it could not read back a file of mode 0 before this.
        chmod(first.c_str(), 0755);
        if (!c.directory) {
            EXPECT_EQ(read_file(first), "old");
        }
        // The next case puts a file or a directory under the same name.
        fs::remove_all(first);
    }
}

// Unlike the test that only records the arguments, this one lets a real make read the path, both
// from its command line and inside the command file. "${IFS}" would give a shell the blank that
// the name itself must not hold, and "$$(CMD_FILE)" and "$(shell)" are text that make would
// expand.
TEST_F(BuildTest, HostileScratchRootStillBuilds) {
    // No blank: make's include would split the command file path there.
    std::string root = tmp + "/x\"y`touch${IFS}canary`$(touch${IFS}canary)$$(CMD_FILE)$(shell)";
    fs::create_directories(root);
    run_result result = run_tool({"--pattern=rts4761_ml.lib", "--index=" + index},
                                 {"PATH=" + bin, "TMPDIR=" + root});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), "common.o\ndivide.o\nlarge.o\n");
    EXPECT_TRUE(entries(root).empty());
    EXPECT_FALSE(path_exists(scratch + "/canary"));
    EXPECT_FALSE(path_exists(lib + "/src/canary"));
}

// --extra_options alone makes the library a custom one. The missing option is reported before a
// work directory is made.
TEST_F(BuildTest, CustomLibraryWithoutInstallDirectoryCreatesNothing) {
    run_result result =
        run_tool({"--pattern=rts4761_ml.lib", "--extra_options=-g", "--index=" + index});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              ">> ERROR: rtsmith: option --install_to is required for a custom library\n");
    EXPECT_TRUE(entries(tmp).empty());
}

} // namespace
