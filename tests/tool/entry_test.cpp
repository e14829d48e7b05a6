#include "support/tool_test.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class EntryTest : public ToolTest {
  protected:
    // Runs the binary through the shell with `redirections` applied to it.
    run_result run_redirected(const std::string& redirections,
                              const std::vector<std::string>& arguments,
                              const std::vector<std::string>& variables = {}) const {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirections,
                                         RTSMITH_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_command(argv, environment(variables), scratch);
    }
};

// A closed standard descriptor must not lend its number to the log or the
// command file, which would then receive what was meant for the terminal.
TEST_F(EntryTest, ClosedStandardDescriptorsReceiveNothingOfOurs) {
    std::string log = scratch + "/build.log";
    std::vector<std::string> arguments = standard_build({"-v", "--tmpdir=" + tmp, "--log=" + log});
    run_result reference = run_redirected("", arguments);
    ASSERT_EQ(reference.status, 0) << reference.err;
    std::string expected_log = read_file(log);
    ASSERT_EQ(expected_log.find("Work directory"), std::string::npos);
    for (const char* closed : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closed);
        fs::remove(lib + "/rts4761_ml.lib");
        run_result result = run_redirected(closed, arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(log), expected_log);
    }

    // The report of a program missing while the command file is made,
    // without --tmpdir and --log: the command file is made whole or not at
    // all, so none is left that could hold the report.
    fs::remove(lib + "/rts4761_ml.lib");
    fs::remove(bin + "/mv");
    run_result failed = run_redirected("2>&-", standard_build());
    EXPECT_EQ(failed.status, 1);
    std::vector<std::string> work = entries(tmp);
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(entries(tmp + "/" + work[0]), std::vector<std::string>{"OBJ"});
}

// A closed standard descriptor that nothing can take the place of, with no
// descriptor free below the limit, ends the run at once with status 1: it
// has built nothing.
TEST_F(EntryTest, ClosedStandardDescriptorThatCannotBeOpenedFailsTheRun) {
    if (!needs_no_loader(RTSMITH_BINARY)) {
        GTEST_SKIP() << "rtsmith is not linked statically: its loader would need a descriptor";
    }
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec >&-; ulimit -n 1; exec \"$0\" \"$@\"",
                                     RTSMITH_BINARY};
    for (const std::string& argument : standard_build()) {
        argv.push_back(argument);
    }
    run_result result = run_command(argv, environment(), scratch);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
}

// The report of a failed make is the log's last line, also when standard
// error is closed and the log could have taken its number.
TEST_F(EntryTest, LogOfAFailedMakeEndsWithTheReport) {
    use_make_script("echo make says; echo make complains >&2; exit 2");
    std::string log = scratch + "/build.log";
    std::string work = tmp + "/rts4761_ml.lib";
    std::string steps = echoed_steps(work, "rts4761_ml.lib", make_line(work));
    std::string expected_log = standard_building_line() + steps.substr(0, steps.rfind("cp ")) +
                               ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n";
    for (const char* redirections : {"", "2>&-"}) {
        SCOPED_TRACE(redirections);
        run_result result =
            run_redirected(redirections, standard_build({"--tmpdir=" + tmp, "--log=" + log}));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(read_file(log), expected_log);
    }
}

// Status 0 promises that what was printed was written.
TEST_F(EntryTest, UnwritableStandardOutputIsAnError) {
    const std::vector<std::string> runs[] = {
        {"--list_libraries"},
        {"--buildmodel"},
        standard_build({"--dryrun"}),
        standard_build({"-v", "-q"}),
    };
    std::string report = ">> ERROR: rtsmith: fwrite error on standard output: No space left on "
                         "device\n";
    for (const std::vector<std::string>& arguments : runs) {
        SCOPED_TRACE(arguments[0]);
        run_result result = run_redirected(">/dev/full", arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, report);
        fs::remove(lib + "/rts4761_ml.lib");
    }
    std::string log = scratch + "/dry.log";
    run_result logged = run_redirected(">/dev/full", standard_build({"--dryrun", "--log=" + log}));
    std::string logged_text = read_file(log);
    EXPECT_EQ(logged_text.substr(logged_text.rfind(">> ERROR")), report);
}

// With both streams in one file, a report comes after what was printed
// before it: the echoed steps, and the notice of the index found.
TEST_F(EntryTest, ReportFollowsWhatWasPrintedBeforeIt) {
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<std::string> variables;
        std::string starts_with;
        std::string ends_with;
    } cases[] = {
        {"a host program missing",
         standard_build({"--dryrun"}),
         {},
         "Building ",
         "cd " + lib + "/src\n" + missing_program_report("mv")},
        {"an unknown pattern",
         {"-v", "--pattern=bogus.lib"},
         {"VX9_C_DIR=" + lib},
         "",
         "Option --index not specified, using " + index +
             "\n>> ERROR: rtsmith: Unrecognized standard library name bogus.lib\n"},
    };
    fs::remove(bin + "/mv");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_result result = run_redirected("2>&1", c.arguments, c.variables);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.rfind(c.starts_with, 0), 0u) << result.out;
        EXPECT_GE(result.out.size(), c.ends_with.size());
        EXPECT_EQ(
            result.out.substr(result.out.size() - std::min(result.out.size(), c.ends_with.size())),
            c.ends_with);
    }
}

} // namespace
