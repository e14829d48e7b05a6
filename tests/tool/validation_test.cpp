#include "support/tool_test.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace fs = std::filesystem;

namespace {

class ValidationTest : public ToolTest {
  protected:
    // A dry run with the given extra environment, from the scratch directory.
    run_result dry(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& extra_environment = {}) const {
        // The flag goes in front, so the caller's arguments keep their own order behind it.
        std::vector<std::string> all_arguments = {"--dryrun"};
        all_arguments.insert(all_arguments.end(), arguments.begin(), arguments.end());
        return run_tool(all_arguments, environment(extra_environment));
    }
    // What a dry run of the single library `library` from rts4761_ml.lib
    // prints, with its scratch root `root` and into `destination`.
    std::string dry_output(const std::string& root, const std::string& library,
                           const std::string& destination) const {
        // A dry run prints the work directory with its six X's unfilled, which is why the expected
        // text can be composed before the program runs.
        std::string work = root + "/QX_RTSMITHXXXXXX";
        // The pattern stays rts4761_ml.lib even when `library` differs, as with --name=.a: only
        // the steps and the destination carry the new name.
        return building_line(destination, "rts4761_ml.lib") +
               echoed_steps(work, library, make_line(work), destination);
    }
    // The newline is kept: "ab\ncd" gives find 2 and the text "ab\n". Without a newline, npos + 1
    // wraps to 0 and the result is empty, so a comparison with a real line fails.
    std::string first_line(const run_result& result) const {
        return result.out.substr(0, result.out.find('\n') + 1);
    }
};

TEST_F(ValidationTest, ReportsTheFirstViolationInOrder) {
    const struct {
        std::vector<std::string> arguments;
        std::string report;
    } cases[] = {
        {{"--pattern=rts4761_ml.lib"}, "option --index is required"},
        {{"--index=" + index}, "option --pattern or --all is required"},
        {{"--index=" + index, "--pattern=rts4761_ML.lib"},
         "Unrecognized standard library name rts4761_ML.lib"},
        {{"--index=" + index, "--pattern=rts4761_ML.lib", "--options=-O0"},
         "Unrecognized standard library name rts4761_ML.lib"},
        {{"--index=" + index, "--all", "--extra_options=-g", "--name=x.lib"},
         "cannot use --options or --extra_options with --all"},
        {{"--index=" + index, "--all", "--name=x.lib"}, "cannot use --name with --all"},
        {standard_build({"--options=-O0"}), "option --install_to is required for a custom library"},
        {standard_build({"--name=lib."}),
         "--name must specify a library name with a file extension (e.g. .lib or .a)."},
        {standard_build({"--name=sub/lib."}),
         "--name must specify a library name with a file extension (e.g. .lib or .a)."},
        {standard_build({"--name=../escaped.lib", "--tmpdir=" + scratch + "/work"}),
         "--name must not contain a directory part"},
        {standard_build({"--name=" + scratch + "/escaped.lib"}),
         "--name must not contain a directory part"},
        {standard_build({"--name=sub/\n.lib"}), "--name must not contain a directory part"},
        {standard_build({"--extra_options=-g\n-O0", "--install_to=" + scratch}),
         "--extra_options must not contain a newline"},
        {standard_build({"--name=a\nb.lib"}), "--name must not contain a newline"},
        {standard_build({"--tmpdir=" + scratch + "/t\nx"}), "--tmpdir must not contain a newline"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--log=" + scratch + "/log");
        run_result result = run_tool(arguments);
        EXPECT_EQ(result.status, 1) << c.report;
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: " + c.report + "\n");
        EXPECT_EQ(result.out, "") << c.report;
        EXPECT_FALSE(path_exists(scratch + "/log")) << c.report;
    }
    // Nothing was made anywhere, nor installed.
    EXPECT_EQ(entries(scratch), (std::vector<std::string>{"bin", "lib", "tmp"}));
    EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(ValidationTest, NewlineInTmpdirIsRefusedUnderTheVariablesName) {
    run_result result = run_tool(standard_build(), environment_with_tmpdir(scratch + "/a\nb"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: TMPDIR must not contain a newline\n");
}

// A relative scratch root takes the current directory into the command file.
TEST_F(ValidationTest, NewlineInTheCurrentDirectoryOfARelativeScratchRoot) {
    // The relative root "rel" holds no newline itself; only the joined path, with "new\nline"
    // before "rel", does. A check of the value as given would miss it.
    std::string current = scratch + "/new\nline";
    fs::create_directories(current);
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> variables;
        const char* label;
    } cases[] = {
        {{}, {"TMPDIR=rel"}, "TMPDIR"},
        {{"--tmpdir=rel"}, {}, "--tmpdir"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {RTSMITH_BINARY, "--pattern=rts4761_ml.lib",
                                         "--index=" + index};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // The program is started through run_command because the current directory matters here.
        // With std::nullopt the environment has no TMPDIR of its own, so the row alone decides
        // where the scratch root comes from.
        run_result result =
            run_command(argv, environment_with_tmpdir(std::nullopt, c.variables), current);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  std::string(">> ERROR: rtsmith: ") + c.label + " must not contain a newline\n");
        // The refusal must come before "rel" is created.
        EXPECT_TRUE(fs::is_empty(current));
    }
}

// Under --all a --pattern is ignored, even one that names no library, and --internal_options is
// accepted although --extra_options is not. The name ".a" passes as an extension with nothing
// before it, and --install_to lifts the refusal of custom options.
TEST_F(ValidationTest, AllowedCombinationsDryRunAsAsked) {
    std::string work = tmp + "/QX_RTSMITHXXXXXX";
    std::string every_library;
    // With --all the output is the blocks of the libraries one after another, in the order of
    // STANDARD_LIBRARIES, with the same unfilled work directory name in each.
    for (const char* library : STANDARD_LIBRARIES) {
        every_library += building_line(lib + "/" + library, library) +
                         echoed_steps(work, library, make_line(work));
    }
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"--all", "--pattern=not_in_catalogue"}, every_library},
        {{"--all", "--internal_options=-DX"}, every_library},
        {{"--pattern=rts4761_ml.lib", "--name=.a"}, dry_output(tmp, ".a", lib + "/.a")},
        {{"--pattern=rts4761_ml.lib", "--extra_options=-g", "--install_to=out"},
         dry_output(tmp, "rts4761_ml.lib", scratch + "/out/rts4761_ml.lib")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> with_index = c.arguments;
        with_index.push_back("--index=" + index);
        run_result result = dry(with_index);
        // The second argument labels a failure, since the first one is shared between rows. A new
        // row therefore needs at least two arguments.
        EXPECT_EQ(result.status, 0) << c.arguments[1] << result.err;
        EXPECT_EQ(result.out, c.out) << c.arguments[1];
    }
}

// The list is split at semicolons. A directory without libc.a is passed over, as are empty
// entries, so ";;" + lib + ";;" still finds lib. A relative entry is reported as written,
// lib/libc.a, and C_DIR serves when VX9_C_DIR is not set.
TEST_F(ValidationTest, IndexSearchTakesTheFirstReadableCandidate) {
    fs::create_directories(scratch + "/empty");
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

// C_DIR alone would lead to an index, as the test before shows. Once VX9_C_DIR is set, even to
// nothing, C_DIR is no longer consulted and the search ends without a result.
TEST_F(ValidationTest, SetButUselessSearchListHidesCDir) {
    for (const char* value : {"VX9_C_DIR=", "VX9_C_DIR=/nowhere"}) {
        run_result result = dry({"--pattern=rts4761_ml.lib"}, {value, "C_DIR=" + lib});
        EXPECT_EQ(result.status, 1) << value;
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: option --index is required\n") << value;
    }
}

TEST_F(ValidationTest, IndexBesideTheProgramIsTheLastResort) {
    fs::create_directories(scratch + "/tool");
    // The program is copied so that an index can be put beside it without touching the directory
    // it was built in. copy_file carries the permissions over, so the copy can be executed.
    fs::copy_file(RTSMITH_BINARY, scratch + "/tool/rtsmith");
    // An empty file is enough, since the dry run only needs to find it.
    write_file(scratch + "/tool/libc.a", "");
    // The program is started by a relative path, yet the index it reports must be absolute.
    run_result result = run_command({"tool/rtsmith", "--dryrun", "-v", "--pattern=rts4761_ml.lib"},
                                    environment(), scratch);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(first_line(result),
              "Option --index not specified, using " + scratch + "/tool/libc.a\n");
}

// The named index does not exist and the dry run still succeeds. The first line is already the
// building line, with no notice of a chosen index, and the library's destination is the directory
// of the index.
TEST_F(ValidationTest, ExplicitIndexIsNeitherSearchedNorTested) {
    run_result result =
        dry({"-v", "--pattern=rts4761_ml.lib", "--index=" + scratch + "/nowhere/libc.a"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(first_line(result),
              "Building " + scratch + "/nowhere/rts4761_ml.lib from pattern rts4761_ml.lib\n");
}

// Relative values are resolved against the current directory, here the scratch directory:
// --tmpdir=scratchroot becomes scratch + "/scratchroot".
TEST_F(ValidationTest, RelativePathsAreMadeAbsolute) {
    run_result result = dry({"-v", "--pattern=rts4761_ml.lib", "--index=lib/libc.a",
                             "--tmpdir=scratchroot", "--install_to=out"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string work = scratch + "/scratchroot/QX_RTSMITHXXXXXX";
    std::string destination = scratch + "/out/rts4761_ml.lib";
    EXPECT_EQ(result.out, building_line(destination, "rts4761_ml.lib") +
                              "Work directory : " + work + "\n" +
                              echoed_steps(work, "rts4761_ml.lib", make_line(work), destination));
}

// The scratch root from TMPDIR is taken as it is, empty or relative; without
// TMPDIR (and with an empty --tmpdir) it is /tmp.
TEST_F(ValidationTest, ScratchRootDefaultsToTmpdirOrTmp) {
    auto steps_in = [&](const std::string& work) {
        return echoed_steps(work, "rts4761_ml.lib", make_line(work));
    };
    // A relative work directory is echoed as given; the object tree below it
    // and the command file are made absolute.
    std::string absolute = scratch + "/rel/QX_RTSMITHXXXXXX";
    std::string relative_steps = steps_in(absolute);
    relative_steps.replace(0, relative_steps.find("mkdir " + absolute + "/OBJ/"),
                           "mkdir rel/QX_RTSMITHXXXXXX\nmkdir rel/QX_RTSMITHXXXXXX/OBJ\n");
    const struct {
        std::optional<std::string> tmpdir_variable;
        std::vector<std::string> options;
        std::string work;
        std::string steps;
    } cases[] = {
        {"", {}, "/QX_RTSMITHXXXXXX", steps_in("/QX_RTSMITHXXXXXX")},
        {"rel", {}, "rel/QX_RTSMITHXXXXXX", relative_steps},
        {std::nullopt, {}, "/tmp/QX_RTSMITHXXXXXX", steps_in("/tmp/QX_RTSMITHXXXXXX")},
        {std::nullopt, {"--tmpdir="}, "/tmp/QX_RTSMITHXXXXXX", steps_in("/tmp/QX_RTSMITHXXXXXX")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.work);
        std::vector<std::string> arguments = {"--dryrun", "-v", "--pattern=rts4761_ml.lib",
                                              "--index=" + index};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        run_result result = run_tool(arguments, environment_with_tmpdir(c.tmpdir_variable));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out,
                  standard_building_line() + "Work directory : " + c.work + "\n" + c.steps);
    }
}

TEST_F(ValidationTest, LogThatCannotBeOpenedIsReportedOnStandardError) {
    run_result result = run_tool(standard_build({"--log=" + scratch + "/no/log"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open " + scratch +
                              "/no/log with mode w: No such file or directory\n");
}

} // namespace
