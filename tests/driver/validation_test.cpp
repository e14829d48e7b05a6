/*
 * Runs the built tool on good and bad option sets and compares exit status, error text and output
 * with exact expectations. The accepted sets are run with --dryrun. With -v the output names the
 * index, the library path and the work directory, and the tests read from those lines how paths
 * were searched and resolved.
 */
#include "support/tool_run.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class ValidationTest : public ToolTest {
  protected:
    // A dry run with the given extra environment, from the scratch directory.
    run_result dry(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& extra_environment = {}) const {
        std::vector<std::string> environment_variables = environment();
        // The fixture's variables come first and the extra ones are appended, so a test adds to
        // the usual environment rather than replacing it.
        environment_variables.insert(environment_variables.end(), extra_environment.begin(),
                                     extra_environment.end());
        std::vector<std::string> all_arguments = {"--dryrun"};
        all_arguments.insert(all_arguments.end(), arguments.begin(), arguments.end());
        return run_tool(all_arguments, environment_variables);
    }
    std::string first_line(const run_result& result) const {
        // The newline is kept. When there is none, find gives npos, and npos + 1 wraps to 0, so
        // the result is empty text and not the unfinished line.
        return result.out.substr(0, result.out.find('\n') + 1);
    }
};

TEST_F(ValidationTest, ReportsTheFirstViolationInOrder) {
    // The order of checks shows in rows that break two rules: --all with both --extra_options and
    // --name reports the options. Other rows must satisfy the earlier rules to reach their own, so
    // the newline in --extra_options comes with an --install_to. The name "lib." fails because
    // nothing follows its dot.
    const struct {
        std::vector<std::string> arguments;
        std::string report;
    } cases[] = {
        {{"--pattern=rts4761_ml.lib"}, "option --index is required"},
        {{"--index=" + index}, "option --pattern or --all is required"},
        {{"--index=" + index, "--pattern=rts4761_ML.lib"},
         "Unrecognized standard library name rts4761_ML.lib"},
        {{"--index=" + index, "--all", "--extra_options=-g", "--name=x.lib"},
         "cannot use --options or --extra_options with --all"},
        {{"--index=" + index, "--all", "--name=x.lib"}, "cannot use --name with --all"},
        {{"--index=" + index, "--pattern=rts4761_ml.lib", "--options=-O0"},
         "option --install_to is required for a custom library"},
        {{"--index=" + index, "--pattern=rts4761_ml.lib", "--name=lib."},
         "--name must specify a library name with a file extension (e.g. .lib or .a)."},
        {{"--index=" + index, "--pattern=rts4761_ml.lib", "--extra_options=-g\n-O0",
          "--install_to=" + scratch},
         "--extra_options must not contain a newline"},
        {{"--index=" + index, "--pattern=rts4761_ml.lib", "--name=a\nb.lib"},
         "--name must not contain a newline"},
        {{"--index=" + index, "--pattern=rts4761_ml.lib", "--tmpdir=" + scratch + "/t\nx"},
         "--tmpdir must not contain a newline"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        // A log is requested in each case so that its absence afterwards shows that the command
        // line was rejected before the log was opened.
        arguments.push_back("--log=" + scratch + "/log");
        run_result result = run_tool(arguments);
        EXPECT_EQ(result.status, 1) << c.report;
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: " + c.report + "\n");
        EXPECT_EQ(result.out, "") << c.report;
        EXPECT_FALSE(path_exists(scratch + "/log")) << c.report;
    }
}

// The message names TMPDIR, not --tmpdir, because the bad value came from the environment.
TEST_F(ValidationTest, NewlineInTheScratchRootFromTheEnvironment) {
    run_result result = run_tool({"--index=" + index, "--pattern=rts4761_ml.lib"},
                                 {"PATH=" + bin, "TMPDIR=" + scratch + "/a\nb"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: TMPDIR must not contain a newline\n");
}

// A relative scratch root takes the current directory into the command file.
TEST_F(ValidationTest, NewlineInTheCurrentDirectoryOfARelativeScratchRoot) {
    std::string current = scratch + "/new\nline";
    // The directory has to exist, since the child changes into it before starting the tool and
    // exits with 98 if it cannot.
    fs::create_directories(current);
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> variables;
        const char* label;
    } cases[] = {
        {{}, {"TMPDIR=rel"}, "TMPDIR"},
        {{"--tmpdir=rel"}, {}, "--tmpdir"},
    };
    // The value "rel" has no newline itself; it gets one when joined to the current directory. The
    // label checks that the message blames the source of the value, variable or option.
    // run_command is used here because it takes the working directory.
    for (const auto& c : cases) {
        std::vector<std::string> argv = {RTSMITH_BINARY, "--pattern=rts4761_ml.lib",
                                         "--index=" + index};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::vector<std::string> variables = {"PATH=" + bin, "LC_ALL=C"};
        variables.insert(variables.end(), c.variables.begin(), c.variables.end());
        run_result result = run_command(argv, variables, current);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  std::string(">> ERROR: rtsmith: ") + c.label + " must not contain a newline\n");
        // Nothing may be left behind, not even a directory "rel".
        EXPECT_TRUE(fs::is_empty(current));
    }
}

TEST_F(ValidationTest, AcceptedCombinations) {
    // With --all the pattern is not looked up, so an unknown name passes. A name may be just an
    // extension or have a directory part, and --extra_options is allowed once --install_to is
    // given.
    const std::vector<std::vector<std::string>> cases = {
        {"--all", "--pattern=not_in_catalogue"},
        {"--all", "--internal_options=-DX"},
        {"--pattern=rts4761_ml.lib", "--name=.a"},
        {"--pattern=rts4761_ml.lib", "--name=sub/foo.lib"},
        {"--pattern=rts4761_ml.lib", "--extra_options=-g", "--install_to=out"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        std::vector<std::string> with_index = arguments;
        with_index.push_back("--index=" + index);
        run_result result = dry(with_index);
        // The label is the second option of the row, so each row needs at least two.
        EXPECT_EQ(result.status, 0) << arguments[1] << result.err;
    }
}

TEST_F(ValidationTest, IndexSearchTakesTheFirstReadableCandidate) {
    fs::create_directories(scratch + "/empty");
    // The list is split at semicolons. A directory without libc.a is passed over, empty pieces are
    // skipped, and a relative piece is reported as written: "lib" gives "lib/libc.a". C_DIR serves
    // when VX9_C_DIR is not given.
    const struct {
        std::string variable;
        std::string chosen;
    } cases[] = {
        {"VX9_C_DIR=" + scratch + "/empty;" + lib, lib + "/libc.a"},
        {"VX9_C_DIR=;;" + lib + ";;", lib + "/libc.a"},
        {"VX9_C_DIR=lib", "lib/libc.a"},
        {"C_DIR=" + lib, lib + "/libc.a"},
    };
    for (const auto& c : cases) {
        run_result result = dry({"-v", "--pattern=rts4761_ml.lib"}, {c.variable});
        EXPECT_EQ(result.status, 0) << c.variable << result.err;
        EXPECT_EQ(first_line(result), "Option --index not specified, using " + c.chosen + "\n")
            << c.variable;
    }
}

TEST_F(ValidationTest, SetButUselessSearchListHidesCDir) {
    // C_DIR alone would supply an index, as the test above shows. Being set is what counts for
    // VX9_C_DIR, even when it is empty or names a directory that does not exist.
    for (const char* value : {"VX9_C_DIR=", "VX9_C_DIR=/nowhere"}) {
        run_result result = dry({"--pattern=rts4761_ml.lib"}, {value, "C_DIR=" + lib});
        EXPECT_EQ(result.status, 1) << value;
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: option --index is required\n") << value;
    }
}

TEST_F(ValidationTest, IndexBesideTheProgramIsTheLastResort) {
    fs::create_directories(scratch + "/tool");
    // A copy of the program lets the test decide what lies beside it. An empty libc.a is enough
    // for a dry run.
    fs::copy_file(RTSMITH_BINARY, scratch + "/tool/rtsmith");
    write_file(scratch + "/tool/libc.a", "");
    // The program is started by a relative path, yet the index is expected with the absolute path
    // of its directory.
    run_result result = run_command({"tool/rtsmith", "--dryrun", "-v", "--pattern=rts4761_ml.lib"},
                                    environment(), scratch);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(first_line(result),
              "Option --index not specified, using " + scratch + "/tool/libc.a\n");
}

TEST_F(ValidationTest, ExplicitIndexIsNeitherSearchedNorTested) {
    run_result result =
        dry({"-v", "--pattern=rts4761_ml.lib", "--index=" + scratch + "/nowhere/libc.a"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The first line is already the build line, so no search was reported. Without --install_to
    // the library goes into the directory of the index, here one that does not exist, which the
    // dry run accepts.
    EXPECT_EQ(first_line(result),
              "Building " + scratch + "/nowhere/rts4761_ml.lib from pattern rts4761_ml.lib\n");
}

TEST_F(ValidationTest, RelativePathsAreMadeAbsoluteAndTheScratchRootDefaults) {
    run_result result = dry({"-v", "--pattern=rts4761_ml.lib", "--index=lib/libc.a",
                             "--tmpdir=scratchroot", "--install_to=out"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Building " + scratch + "/out/rts4761_ml.lib from pattern"),
              std::string::npos);
    // The X's stay in the name, as the dry run prints the template and not the name of a directory
    // it made.
    EXPECT_NE(result.out.find("Work directory : " + scratch + "/scratchroot/QX_RTSMITHXXXXXX\n"),
              std::string::npos);

    // A TMPDIR that is set but empty is not replaced by /tmp: the template follows a bare slash.
    run_result empty = run_tool({"--dryrun", "-v", "--pattern=rts4761_ml.lib", "--index=" + index},
                                {"PATH=" + bin, "TMPDIR="});
    EXPECT_NE(empty.out.find("Work directory : /QX_RTSMITHXXXXXX\n"), std::string::npos);
    // A relative TMPDIR is printed as given, unlike the relative --tmpdir above, which was printed
    // with the current directory in front.
    run_result relative =
        run_tool({"--dryrun", "-v", "--pattern=rts4761_ml.lib", "--index=" + index},
                 {"PATH=" + bin, "TMPDIR=rel"});
    EXPECT_NE(relative.out.find("Work directory : rel/QX_RTSMITHXXXXXX\n"), std::string::npos);
    // An empty --tmpdir counts as not given, and with TMPDIR unset as well the default /tmp is
    // used.
    run_result unset =
        run_tool({"--dryrun", "-v", "--pattern=rts4761_ml.lib", "--index=" + index, "--tmpdir="},
                 {"PATH=" + bin});
    EXPECT_NE(unset.out.find("Work directory : /tmp/QX_RTSMITHXXXXXX\n"), std::string::npos);
}

TEST_F(ValidationTest, LogThatCannotBeOpenedIsReportedOnStandardError) {
    // The directory "no" was never made, so the log cannot be created and the failure has to be
    // told on standard error. This is a real run, without --dryrun, and it must end with status 1.
    run_result result =
        run_tool({"--pattern=rts4761_ml.lib", "--index=" + index, "--log=" + scratch + "/no/log"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open " + scratch +
                              "/no/log with mode w: No such file or directory\n");
}

} // namespace
