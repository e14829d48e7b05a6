/*
 * Runs the real binary with many command lines and compares its exit status, its exact output and
 * the files it leaves in `lib` and `tmp`. The expected text is put together from the fixture's
 * helpers, so one change to an echoed line shows in many tests at once. A dry run names its work
 * directory by the bare template, while a real run's directory is either read back from its
 * verbose output or given a fixed name by --tmpdir. Where the compiled objects do not matter, a
 * shell script stands in for make, mostly to record what it was given or to end in a chosen way.
 * Tests that loop over cases put back what they changed in `bin` or `lib` before the next case, as
 * a leftover library or a missing program would change its result.
 */
#include "support/tool_test.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using BuildTest = ToolTest;

// The plain path from end to end: host make and cc, the archive moved into `lib`, and the work
// directory gone from `tmp`. An empty error text is part of the result, so a new notice on
// standard error fails this test too.
TEST_F(BuildTest, BuildsAndInstallsARealArchive) {
    run_result result = run_tool(standard_build());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_EQ(result.err, "");
}

// With -q neither rtsmith nor make prints anything, so the output is empty. The pattern also
// selects another set of sources: the archive has fpu32.o where that of rts4761_ml.lib has
// large.o.
TEST_F(BuildTest, QuietRealRunPrintsOnlyWhatMakePrints) {
    run_result result = run_tool({"-q", "--pattern=rts4761_fpu32.lib", "--index=" + index});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(archive_members(lib + "/rts4761_fpu32.lib"), "common.o\ndivide.o\nfpu32.o\n");
}

// As a dry run makes no work directory, the X's of the template are never replaced and the whole
// output can be written down beforehand.
TEST_F(BuildTest, DryRunEchoesEveryStepAndTouchesNothing) {
    std::string work = tmp + "/QX_RTSMITHXXXXXX";
    std::string building = standard_building_line();
    std::string steps = echoed_steps(work, "rts4761_ml.lib", make_line(work));

    run_result plain = run_tool(standard_build({"--dryrun"}));
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, building + steps);

    std::string log = scratch + "/build.log";
    // The "Work directory" line belongs to the verbose output alone: the log gets the "Building"
    // line and the steps, without it.
    run_result verbose = run_tool(standard_build({"--dryrun", "-v", "--log=" + log}));
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, building + "Work directory : " + work + "\n" + steps);
    EXPECT_EQ(read_file(log), building + steps);

    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_EQ(entries(lib), (std::vector<std::string>{"libc.a", "src"}));
}

// Quiet, so that make prints nothing: what is printed is rtsmith's alone.
TEST_F(BuildTest, VerboseRealRunAnnouncesTheWorkDirectoryBeforeMakingIt) {
    std::string log = scratch + "/build.log";
    run_result result = run_tool(standard_build({"-v", "-q", "--log=" + log}));
    ASSERT_EQ(result.status, 0) << result.err;
    // The end of the directory's name differs from run to run, so it is read from the output
    // before the expected steps can be written. Starting the search at 0 with rfind makes the next
    // check a test of the prefix: it gives 0 only when the text begins with it.
    std::string work = printed_work_directory(result);
    EXPECT_EQ(work.rfind(tmp + "/QX_RTSMITH", 0), 0u) << work;
    std::string building = standard_building_line();
    std::string steps = echoed_steps(work, "rts4761_ml.lib", make_line(work, "1", true));
    EXPECT_EQ(result.out, building + "Work directory : " + work + "\n" + steps);
    EXPECT_EQ(read_file(log), building + steps);
}

// The option -q silences the echo but not the log. With --tmpdir the work directory is named after
// the library, with no random part, so the expected steps need no verbose line to read it from.
TEST_F(BuildTest, LogReceivesTheStepsEvenWithoutEcho) {
    std::string log = scratch + "/build.log";
    run_result result = run_tool(standard_build({"-q", "--log=" + log, "--tmpdir=" + tmp}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    std::string work = tmp + "/rts4761_ml.lib";
    EXPECT_EQ(read_file(log), standard_building_line() +
                                  echoed_steps(work, "rts4761_ml.lib", make_line(work, "1", true)));
}

TEST_F(BuildTest, JobCountComesFromParallelOrTheEnvironment) {
    std::string work = tmp + "/QX_RTSMITHXXXXXX";
    // The option wins over the variable unless it reads as 0. "--parallel=0x10" stops at the "x"
    // and gives 0, which counts as no option: with NUMBER_OF_PROCESSORS=0 the result is then 0,
    // and with no variable it is the default 1. The variable has no such fallback, so "abc" stays
    // 0. These are dry runs, so counts such as 0 and -2 are echoed without make having to accept
    // them.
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
        // Both are read in base 10: a leading 0 is no octal and "0x" no hex.
        {{"--parallel=010"}, {}, "10"},
        {{"--parallel=0x10"}, {"NUMBER_OF_PROCESSORS=0"}, "0"},
        {{"--parallel=0x10"}, {}, "1"},
        {{}, {"NUMBER_OF_PROCESSORS=010"}, "10"},
        {{}, {"NUMBER_OF_PROCESSORS=0x10"}, "0"},
        // Set but empty is no digit at all, not unset.
        {{}, {"NUMBER_OF_PROCESSORS="}, "0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = standard_build({"--dryrun"});
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        run_result result = run_tool(arguments, environment(c.variables));
        EXPECT_EQ(result.out, standard_building_line() +
                                  echoed_steps(work, "rts4761_ml.lib", make_line(work, c.jobs)))
            << c.jobs;
    }
}

// A job count that GNU make could block on for ever, filling its job pipe
// before it builds anything, ends the run at once with a report that names
// it, from either source; one that make refuses by itself is left to make.
TEST_F(BuildTest, JobCountThatMakeCannotRunEndsTheRunAtOnce) {
    use_host_make();
    // The first count does not fit 32 bits and is reported as what is left of it: 99999999999 - 23
    // * 4294967296 = 1215752191. It is still positive and far too large. The second count fits and
    // is reported as given.
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> variables;
        const char* report;
    } cases[] = {
        {{"--parallel=99999999999"}, {}, "job count 1215752191 is more than make can run"},
        {{}, {"NUMBER_OF_PROCESSORS=2000000"}, "job count 2000000 is more than make can run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        launch bounded;
        // Without a bound, a make that blocks on its job pipe would hang the test. The ending must
        // be the run's own "exit 1", not that of a run stopped by the deadline.
        bounded.within_deadline = true;
        std::vector<std::string> arguments = standard_build(c.options);
        run_result result = run_tool(arguments, environment(c.variables), bounded);
        EXPECT_EQ(ending_of(result), "exit 1");
        // Only the text up to the opening parenthesis is compared here; the limit that follows it
        // is checked further down, where it is worked out from the page size.
        EXPECT_EQ(result.err.rfind(">> ERROR: rtsmith: " + std::string(c.report) + " (", 0), 0u)
            << result.err;
        EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
    }
    // A count of one more than a page holds still runs, whatever room the
    // user's pipes leave, and one more is refused.
    long most = sysconf(_SC_PAGESIZE) + 1;
    run_result runs = run_tool(standard_build({"--parallel=" + std::to_string(most)}));
    EXPECT_EQ(runs.status, 0) << runs.err;
    // A library already in place stops a single build, so the one just installed has to go before
    // the next run.
    fs::remove(lib + "/rts4761_ml.lib");
    run_result one_more = run_tool(standard_build({"--parallel=" + std::to_string(most + 1)}));
    EXPECT_EQ(one_more.err, ">> ERROR: rtsmith: job count " + std::to_string(most + 1) +
                                " is more than make can run (" + std::to_string(most) +
                                " at most)\n");
    // A negative count passes rtsmith's own limit and is handed to make, which rejects it. The
    // report is searched for rather than compared whole, as make's own messages are in the same
    // error text.
    run_result refused = run_tool(standard_build({"--parallel=-2"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n"),
              std::string::npos)
        << refused.err;
}

// The dry run pins the order and every echoed line for all the libraries; each shows the same
// template path, as no directory is made. The real run then builds them with four jobs and checks
// the members only roughly, with one library compared in full.
TEST_F(BuildTest, AllBuildsEveryLibraryInTableOrder) {
    run_result dry = run_tool({"--dryrun", "--all", "--index=" + index});
    ASSERT_EQ(dry.status, 0) << dry.err;
    std::string expected;
    std::string work = tmp + "/QX_RTSMITHXXXXXX";
    for (const char* library : STANDARD_LIBRARIES) {
        expected += building_line(lib + "/" + library, library) +
                    echoed_steps(work, library, make_line(work));
    }
    EXPECT_EQ(dry.out, expected);

    run_result real = run_tool({"--all", "--parallel=4", "--index=" + index});
    ASSERT_EQ(real.status, 0) << real.err;
    for (const char* library : STANDARD_LIBRARIES) {
        EXPECT_NE(archive_members(lib + "/" + library).find("common.o"), std::string::npos)
            << library;
    }
    EXPECT_EQ(archive_members(lib + "/rts4761_fpu32_eh.lib"),
              "common.o\ndivide.o\nfpu32.o\nexceptions.o\n");
    EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(BuildTest, ExistingDestinationStopsASingleBuild) {
    write_file(lib + "/rts4761_ml.lib", "installed");
    // A library written a moment ago would be taken for another run's fresh install rather than
    // reported as existing. The macro is needed because a fatal failure inside the helper returns
    // only from the helper, and the test would go on.
    ASSERT_NO_FATAL_FAILURE(let_age_past_a_fresh_install(lib + "/rts4761_ml.lib"));
    for (const char* mode : {"--dryrun", "--verbose"}) {
        run_result result = run_tool({mode, "--pattern=rts4761_ml.lib", "--index=" + index});
        EXPECT_EQ(result.status, 1);
        // Even with --verbose there is no "Work directory" line: the run stops at the destination
        // before it comes to its work directory.
        EXPECT_EQ(result.out, standard_building_line());
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: destination library " + lib +
                                  "/rts4761_ml.lib already exists\n");
    }
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_EQ(read_file(lib + "/rts4761_ml.lib"), "installed");
}

// Under --all an existing library is no obstacle but is to be replaced. The failing make ends the
// run at the first library of the table, so the other nine are not tried. Comparing the whole
// listing of `lib` also shows that no temporary or lock file stays beside the libraries.
TEST_F(BuildTest, FailedRebuildUnderAllKeepsTheInstalledLibraries) {
    for (const char* library : STANDARD_LIBRARIES) {
        write_file(lib + "/" + library, std::string("old ") + library);
    }
    use_make_script("exit 2");
    run_result result = run_tool({"--all", "--index=" + index});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: gmake error during rts4761_ml_eabi_eh.lib build\n");
    std::vector<std::string> expected = {"libc.a", "src"};
    for (const char* library : STANDARD_LIBRARIES) {
        EXPECT_EQ(read_file(lib + "/" + library), std::string("old ") + library);
        expected.push_back(library);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(lib), expected);
    // The work directory stays behind for a look.
    std::vector<std::string> left = entries(tmp);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("QX_RTSMITH", 0), 0u) << left[0];
}

// Under --all, a library moved into place and one copied from another file
// system both take all the bits of the library they replace, set-id bits
// too, and a new one what the umask leaves of 0666, whatever make gave them.
TEST_F(BuildTest, RebuildUnderAllTakesTheModeOfWhatItReplaces) {
    // The script gives its library mode 0751, which is none of the expected modes, so a mode
    // carried over from make's file would show.
    use_make_script(READ_LIB + std::string("echo new > \"$lib\"; ") + host_program("chmod") +
                    " 0751 \"$lib\"");
    USE_SHM(1ul << 20);
    const std::map<std::string, int> before = {{"rts4761_ml_eabi_eh.lib", 0640},
                                               {"rts4761_fpu32_eabi.lib", 02775}};
    // A work directory under `tmp` lets the library be renamed into `lib`, while one under `shm`
    // is on another file system and forces a copy.
    for (const std::string& root : {tmp, shm}) {
        SCOPED_TRACE(root);
        for (const auto& [library, mode] : before) {
            write_file(lib + "/" + library, "old");
            // The mode is set by chmod because the mode given when a file is created is cut by the
            // umask.
            ASSERT_EQ(chmod((lib + "/" + library).c_str(), static_cast<mode_t>(mode)), 0);
        }
        // The tool inherits the umask of this process, so it is set only around the run and put
        // back before any check. With 022 a new library gets 0666 less 022, which is 0644.
        mode_t old_mask = umask(022);
        run_result result = run_tool({"--all", "--index=" + index}, environment_with_tmpdir(root));
        umask(old_mask);
        EXPECT_EQ(result.status, 0) << result.err;
        for (const char* library : STANDARD_LIBRARIES) {
            EXPECT_EQ(read_file(lib + "/" + library), "new\n") << library;
            EXPECT_EQ(mode_bits(lib + "/" + library),
                      before.count(library) != 0 ? before.at(library) : 0644)
                << library;
            // Every library goes before the second root is tried. Otherwise all ten would exist in
            // that round, and the case of a new library would be tested for the rename alone.
            fs::remove(lib + "/" + library);
        }
    }
}

// Status 0 from make is not enough: the library must be there afterwards. The report names the
// path in the work directory, which is why the run is verbose.
TEST_F(BuildTest, MakeThatLeavesNoLibraryIsAFailure) {
    use_make_script("exit 0");
    run_result result = run_tool(standard_build({"-v"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: failed to build " + printed_work_directory(result) +
                              "/rts4761_ml.lib\n");
    EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
}

// The change into the source directory fails after the "cd" line has been echoed, so the log ends
// with that line and the error. The two texts differ on purpose in the checks: standard error has
// the word "directory" twice, the log once. A dry run echoes the "cd" without doing it and
// succeeds.
TEST_F(BuildTest, MissingSourceDirectoryEndsARealRunWithItsTwoTextsButNotADryRun) {
    fs::remove_all(lib + "/src");
    std::string log = scratch + "/log";
    std::string work = tmp + "/rts4761_ml.lib";
    run_result result = run_tool(standard_build({"--log=" + log, "--tmpdir=" + tmp}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: Could not set working directory directory " + lib +
                              "/src: No such file or directory\n");
    std::string building = standard_building_line();
    std::string steps = echoed_steps(work, "rts4761_ml.lib", make_line(work));
    std::string up_to_cd = steps.substr(0, steps.find(make_line(work)));
    EXPECT_EQ(read_file(log), building + up_to_cd +
                                  ">> ERROR: rtsmith: Could not set working directory " + lib +
                                  "/src: No such file or directory\n");

    fs::remove_all(work);
    run_result dry = run_tool(standard_build({"--dryrun"}));
    std::string dry_work = tmp + "/QX_RTSMITHXXXXXX";
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, building + echoed_steps(dry_work, "rts4761_ml.lib", make_line(dry_work)));
}

// The empty `tmp` is the point of this test: the destination is probed before a work directory
// exists, so a bad --install_to costs no build.
TEST_F(BuildTest, UnwritableInstallDirectoryIsFoundBeforeAnythingIsMade) {
    run_result result = run_tool(standard_build({"--install_to=" + scratch + "/missing"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open " + scratch +
                              "/missing/rts4761_ml.lib with mode w: No such file or directory\n");
    EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(BuildTest, KeptScratchHoldsTheCommandFileAndObjectTree) {
    run_result result = run_tool({"--keep_scratch", "--tmpdir=" + scratch + "/keep",
                                  "--pattern=rts4761_ml.lib", "--index=" + index});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string work = scratch + "/keep/rts4761_ml.lib";
    // The library itself was moved out; make's objects stay.
    std::vector<std::string> kept = {
        "OBJ",          "OBJ/common.o", "OBJ/large.o", "OBJ/libcxx/support", "OBJ/machine/divide.o",
        "_Makefile.cmd"};
    for (const std::string& subdirectory : object_tree()) {
        kept.push_back("OBJ/" + subdirectory);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(entries(work, true), kept);
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);

    // The same scratch root again: the kept directory is reused as it is, so
    // make only archives the objects it finds there, and then it goes.
    fs::remove(lib + "/rts4761_ml.lib");
    run_result again = run_tool(
        {"-v", "--tmpdir=" + scratch + "/keep", "--pattern=rts4761_ml.lib", "--index=" + index});
    ASSERT_EQ(again.status, 0) << again.err;
    std::string steps = echoed_steps(work, "rts4761_ml.lib", make_line(work));
    // The last "cp " in the steps begins the install line. Make's own output comes just before it,
    // so the expected text is cut there and make's two lines are put between. There is no compile
    // line among them, since the kept objects are up to date.
    std::string::size_type install = steps.rfind("cp ");
    std::string library = work + "/rts4761_ml.lib";
    std::string make_output = "'" + bin + "/rm' -f '" + library + "'\nar rc '" + library + "' '" +
                              work + "/OBJ/common.o' '" + work + "/OBJ/machine/divide.o' '" + work +
                              "/OBJ/large.o'\n";
    EXPECT_EQ(again.out, standard_building_line() + "Work directory : " + work + "\n" +
                             steps.substr(0, install) + make_output + steps.substr(install));
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
    // This run had no --keep_scratch, so it removes the directory even though an earlier run made
    // and kept it.
    EXPECT_FALSE(path_exists(work));
}

TEST_F(BuildTest, CustomLibraryTakesTheOptionsOfTheCommandLine) {
    // Relative paths are taken from the scratch directory, where the run starts: "custom" is the
    // directory made here, and "vtl" appears in the command file as an absolute path. --name
    // renames both the library and its work directory, and EXTRA_FLAGS joins --extra_options and
    // --internal_options in that order.
    fs::create_directories(scratch + "/custom");
    run_result result =
        run_tool({"--keep_scratch", "--tmpdir=" + scratch + "/keep", "--pattern=rts4761_fpu32.lib",
                  "--name=debug.a", "--extra_options=-g", "--options=-O0", "--internal_options=-DI",
                  "--compiler_bin_dir=vtl", "--install_to=custom", "--index=" + index});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(archive_members(scratch + "/custom/debug.a"), "common.o\ndivide.o\nfpu32.o\n");
    std::string work = scratch + "/keep/debug.a";
    // The fixture's sh is the host's, /bin/sh's file on Debian.
    EXPECT_EQ(read_file(work + "/_Makefile.cmd"),
              "SHELL=/bin/sh\nSED_CMD=" + bin + "/sed\nCP_CMD=" + bin + "/cp\nRM_CMD=" + bin +
                  "/rm\nMV_CMD=" + bin + "/mv\nEXTRA_FLAGS=-g -DI\nINC=" + lib +
                  "/src\nOBJ=" + work + "/OBJ\nLIB=" + work +
                  "/debug.a\nFPU32=1\nDOUBLE_DIV_NOFPU64=1\n\nSTANDARD_OPTIONS=-O0\nVTL_BIN=" +
                  scratch + "/vtl\n");
}

// The make program is looked up before the host programs, and a dry run
// looks them all up: each missing one ends it after the "cd" line.
TEST_F(BuildTest, MissingMakeOrHostProgramIsReported) {
    const struct {
        std::vector<std::string> options;
        const char* removed;
        const char* program;
    } cases[] = {
        {{"--gmake=mymake"}, nullptr, "mymake"},
        {{}, "make", "gmake"},
        {{}, "sed", "sed"},
        {{}, "mv", "mv"},
    };
    std::string work = tmp + "/QX_RTSMITHXXXXXX";
    std::string steps = echoed_steps(work, "rts4761_ml.lib", make_line(work));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        if (c.removed != nullptr) {
            fs::remove(bin + "/" + c.removed);
        }
        std::vector<std::string> arguments = standard_build({"--dryrun"});
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        run_result result = run_tool(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out,
                  standard_building_line() + steps.substr(0, steps.find(make_line(work))));
        EXPECT_EQ(result.err, missing_program_report(c.program));
        if (c.removed != nullptr) {
            // The link is put back for the next case. With make still missing, the cases for sed
            // and mv would report make instead, as it is looked up first.
            fs::create_symlink(host_program(c.removed), bin + "/" + c.removed);
        }
    }
}

TEST_F(BuildTest, MakeReceivesItsArgumentsWithoutAShell) {
    std::string record = scratch + "/argv";
    // Each argument is written in brackets on a line of its own, so one that was split at a blank
    // or joined to another shows in the record. The script then exits with 1, as it makes no
    // library.
    use_make_script("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + record + "'\nexit 1");
    std::string root = tmp + "/a b\"c`touch canary`$(touch canary)";
    fs::create_directories(root);
    run_result result =
        run_tool(standard_build({"-v", "-q", "--parallel=5"}), environment_with_tmpdir(root));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n");
    // make would expand "$" in its variable: it gets "$$".
    std::string work = printed_work_directory(result);
    ASSERT_EQ(work.rfind(root + "/QX_RTSMITH", 0), 0u) << work;
    // Only the "$" of the root is doubled; the rest of the work directory's name is added as it
    // was printed. A shell that ran the text would leave `canary` where the run started or in the
    // source directory, so both are checked below.
    EXPECT_EQ(read_file(record), "[-r]\n[-j]\n[5]\n[library]\n[--quiet]\n[CMD_FILE=" + tmp +
                                     "/a b\"c`touch canary`$$(touch canary)" +
                                     work.substr(root.size()) + "/_Makefile.cmd]\n");
    EXPECT_FALSE(path_exists(scratch + "/canary"));
    EXPECT_FALSE(path_exists(lib + "/src/canary"));
}

// A kept work directory gives up its lock once its library is built: each
// make of --all holds its own work directory's lock, and none of the
// earlier ones.
TEST_F(BuildTest, KeptWorkDirectoriesAreUnlockedOnceBuilt) {
    std::string record = scratch + "/descriptors";
    // The script counts its own open descriptors that lead to something below `tmp` and appends
    // the number, one line for each library. `$$` stays the pid of the script even inside
    // `$(...)`. If earlier locks were kept, the lines would read 1, 2, 3 and so on instead of ten
    // times 1.
    use_make_script(READ_LIB + std::string("n=0; for f in /proc/$$/fd/*; do case $(") +
                    host_program("readlink") + " \"$f\") in '" + tmp +
                    "'/*) n=$((n+1));; esac; done\necho $n >> '" + record + "'\n: > \"$lib\"");
    run_result result =
        run_tool({"--all", "--keep_scratch", "--index=" + index, "--tmpdir=" + tmp});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string each_holds_one;
    for (int library = 0; library < 10; ++library) {
        each_holds_one += "1\n";
    }
    EXPECT_EQ(read_file(record), each_holds_one);
}

// A relative scratch root stays relative to where the run started, for
// every library of --all.
TEST_F(BuildTest, RelativeScratchRootServesEveryLibraryOfAll) {
    use_make_script(READ_LIB + std::string(": > \"$lib\""));
    fs::create_directory(scratch + "/rel");
    // The order matters: the round that removes its directories expects none left in `rel`, and
    // would find ten if the keeping round had gone first. As make runs in lib/src, a relative path
    // used again from there would make lib/src/rel.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "work directories kept" : "work directories removed");
        std::vector<std::string> arguments = {"--all", "--index=" + index};
        if (keep) {
            arguments.emplace_back("--keep_scratch");
        }
        run_result result = run_tool(arguments, environment_with_tmpdir("rel"));
        EXPECT_EQ(result.status, 0) << result.err;
        for (const char* library : STANDARD_LIBRARIES) {
            EXPECT_TRUE(path_exists(lib + "/" + library)) << library;
            fs::remove(lib + "/" + library);
        }
        EXPECT_EQ(entries(scratch + "/rel").size(), keep ? 10u : 0u);
        EXPECT_FALSE(path_exists(lib + "/src/rel"));
    }
}

TEST_F(BuildTest, MakeInheritsNoDescriptorOfOurs) {
    std::string record = scratch + "/descriptors";
    use_make_script("for f in /proc/$$/fd/*; do " + host_program("readlink") + " \"$f\"; done > '" +
                    record + "'\nexit 1");
    std::string log = scratch + "/build.log";
    run_result result = run_tool(standard_build({"--log=" + log, "--tmpdir=" + tmp}));
    EXPECT_EQ(result.status, 1);
    std::string descriptors = read_file(record);
    EXPECT_EQ(descriptors.find(log), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find(lib + "/.rtsmith-"), std::string::npos) << descriptors;
    // Only the work directory's lock, which must outlive us in make.
    EXPECT_EQ(descriptors.find(tmp), descriptors.find(tmp + "/rts4761_ml.lib\n")) << descriptors;
    EXPECT_NE(descriptors.find(tmp + "/rts4761_ml.lib\n"), std::string::npos) << descriptors;
}

// Any name the file system takes can be installed, by a rename or by a copy
// from another file system.
TEST_F(BuildTest, NamesOfTheLongestLengthAreInstalled) {
    // 251 letters and the four of ".lib" make 255 bytes, the longest file name Linux file systems
    // commonly take. A temporary or lock file named by adding to the library's name would be too
    // long, and the install would fail.
    std::string longest = std::string(251, 'n') + ".lib";
    USE_SHM(1ul << 20);
    for (const std::string& root : {tmp, shm}) {
        SCOPED_TRACE(root);
        run_result result =
            run_tool(standard_build({"--name=" + longest}), environment_with_tmpdir(root));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(archive_members(lib + "/" + longest), ML_MEMBERS);
        fs::remove(lib + "/" + longest);
    }
}

// A FIFO exists as any file does, and nothing waits for a writer to come.
TEST_F(BuildTest, FifoAtTheDestinationOrAsAHostProgramIsNeverWaitedFor) {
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
        // The name may be taken already, as by the link to sed in `bin`, and mkfifo fails on a
        // name that exists.
        fs::remove(c.fifo);
        ASSERT_EQ(mkfifo(c.fifo.c_str(), 0644), 0);
        // A wait for a writer never ends; the bound leaves room for the ten
        // real builds of --all on a small, busy machine.
        launch bounded;
        bounded.within_deadline = true;
        std::vector<std::string> arguments = c.options;
        arguments.push_back("--index=" + index);
        run_result result = run_tool(arguments, environment(), bounded);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        fs::remove(c.fifo);
        // The case of --all fills `lib` with ten libraries; a new layout keeps them out of the
        // next case, whose single build would stop at an existing one.
        lay_out_library_directory();
    }
    fs::create_symlink(host_program("sed"), bin + "/sed");
}

// Only a regular file is a library: a FIFO, a link (even one to a library)
// or a directory that make leaves where the library belongs is refused, and
// the installed library stays.
TEST_F(BuildTest, WhatMakeLeavesMustBeARegularFile) {
    std::string good = scratch + "/good.lib";
    write_file(good, "good");
    const struct {
        const char* what;
        std::string make;
    } cases[] = {
        {"FIFO", host_program("mkfifo") + " \"$lib\""},
        {"link to a library", host_program("ln") + " -s '" + good + "' \"$lib\""},
        {"directory", host_program("mkdir") + " \"$lib\""},
    };
    // This library is the first that --all builds, so the run ends at it and one installed file is
    // enough to watch.
    std::string first = lib + "/rts4761_ml_eabi_eh.lib";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(first, "old");
        use_make_script(READ_LIB + c.make);
        launch bounded;
        bounded.within_deadline = true;
        run_result result = run_tool({"-v", "--all", "--index=" + index}, environment(), bounded);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: failed to build " +
                                  printed_work_directory(result) + "/rts4761_ml_eabi_eh.lib\n");
        // symlink_status does not follow links. A plain status would accept an installed link to
        // good.lib as a regular file.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(first)));
        EXPECT_EQ(read_file(first), "old");
    }
}

// The probe answers as an open of the destination for writing would, and
// leaves a library it may not replace as it is; a writable library in a
// directory where no file can be made is refused before make starts, as its
// install could never be made.
TEST_F(BuildTest, DestinationThatCannotBeWrittenIsRefusedAndKept) {
    // The run is made as an unprivileged user because permission bits do not stop root. That user
    // must be able to reach both the scratch directory and the binary, or the run would fail for
    // another reason.
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    SKIP_UNLESS_NOBODY_REACHES(std::string(RTSMITH_BINARY));
    std::string first = lib + "/rts4761_ml_eabi_eh.lib";
    const struct {
        const char* what;
        std::vector<std::string> options;
        mode_t mode;
        bool directory;
        const char* reason;
        mode_t directory_mode = 0755;
    } cases[] = {
        {"read-only under --all", {"--all"}, 0444, false, "Permission denied"},
        {"neither readable nor writable",
         {"--pattern=rts4761_ml_eabi_eh.lib"},
         0,
         false,
         "Permission denied"},
        {"directory under --all", {"--all"}, 0755, true, "Is a directory"},
        {"writable in a read-only directory", {"--all"}, 0666, false, "Permission denied", 0555},
    };
    struct stat directory;
    ASSERT_EQ(stat(lib.c_str(), &directory), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The library first: only root may make it in a read-only directory.
        if (c.directory) {
            fs::create_directory(first);
        } else {
            write_file(first, "old");
        }
        ASSERT_EQ(chmod(first.c_str(), c.mode), 0);
        ASSERT_EQ(chmod(lib.c_str(), c.directory_mode), 0);
        launch ordinary;
        ordinary.unprivileged = true;
        hand_to_nobody(scratch);
        ASSERT_NO_FATAL_FAILURE(let_age_past_a_fresh_install(first));
        std::vector<std::string> arguments = c.options;
        arguments.push_back("--index=" + index);
        run_result result = run_tool(arguments, environment(), ordinary);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open " + first +
                                  " with mode w: " + c.reason + "\n");
        EXPECT_TRUE(fs::is_empty(tmp));
        // The saved mode of `lib` is put back first, with the file type bits masked off, since
        // nothing can be removed from a read-only directory. The library then gets 0755 so that it
        // can be read whatever mode the case gave it.
        chmod(lib.c_str(), directory.st_mode & 07777);
        chmod(first.c_str(), 0755);
        if (!c.directory) {
            EXPECT_EQ(read_file(first), "old");
        }
        fs::remove_all(first);
    }
}

TEST_F(BuildTest, HostileScratchRootStillBuilds) {
    // No blank: make's include would split the command file path there.
    std::string root = tmp + "/x\"y`touch${IFS}canary`$(touch${IFS}canary)$$(CMD_FILE)$(shell)";
    fs::create_directories(root);
    run_result result = run_tool(standard_build(), environment_with_tmpdir(root));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
    EXPECT_TRUE(entries(root).empty());
    EXPECT_FALSE(path_exists(scratch + "/canary"));
    EXPECT_FALSE(path_exists(lib + "/src/canary"));
}

// --extra_options alone turns a standard pattern into a custom library, which must be told where
// to go. The run ends before any work directory is made.
TEST_F(BuildTest, CustomLibraryWithoutInstallDirectoryCreatesNothing) {
    run_result result =
        run_tool({"--pattern=rts4761_ml.lib", "--extra_options=-g", "--index=" + index});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              ">> ERROR: rtsmith: option --install_to is required for a custom library\n");
    EXPECT_TRUE(entries(tmp).empty());
}

} // namespace
