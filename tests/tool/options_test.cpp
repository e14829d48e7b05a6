#include "support/tool_test.h"

#include <getopt.h>
#include <gtest/gtest.h>

namespace {

class OptionsTest : public ToolTest {
  protected:
    std::string help_text() const {
        return read_file(FIXTURE_DIR "/help.txt");
    }
};

TEST_F(OptionsTest, HelpIsTheWholeTextAndStatusOne) {
    for (const char* option : {"--help", "-h", "--he"}) {
        run_result result = run_tool({option});
        EXPECT_EQ(result.status, 1) << option;
        EXPECT_EQ(result.out, help_text()) << option;
        EXPECT_EQ(result.err, "") << option;
    }
}

// The parser's own diagnostic, as the C library's getopt_long words it,
// stands on standard error, and the help follows on standard output.
TEST_F(OptionsTest, OptionErrorsShowTheHelpAfterTheParsersDiagnostic) {
    const std::string program = RTSMITH_BINARY;
    const struct {
        std::vector<std::string> arguments;
        std::string diagnostic;
    } cases[] = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"--pattern"}, "option '--pattern' requires an argument"},
        {{"--all=yes"}, "option '--all' doesn't allow an argument"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"--bogus", "--list_libraries"}, "unrecognized option '--bogus'"},
        // Prefixes shared by an option with an argument and one without.
        {{"--l"}, "option '--l' is ambiguous; possibilities: '--list_libraries' '--log'"},
        {{"--qu=x"}, "option '--qu=x' is ambiguous; possibilities: '--query' '--quiet'"},
    };
    for (const auto& c : cases) {
        run_result result = run_tool(c.arguments);
        EXPECT_EQ(result.status, 1) << c.arguments[0];
        EXPECT_EQ(result.out, help_text()) << c.arguments[0];
        EXPECT_EQ(result.err, program + ": " + c.diagnostic + "\n") << c.arguments[0];
    }
}

TEST_F(OptionsTest, ImmediateActionsEndTheRunWhereTheyStand) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    } cases[] = {
        {{"--list_libraries"}, 0, library_listing()},
        {{"--list_libraries", "--pattern=nonsense", "--bogus"}, 0, library_listing()},
        {{"--buildmodel"}, 0, "2011\n"},
        {{"--query=rts4761_ml.lib"}, 0, ""},
        {{"--query", "rts4761_fpu32.lib", "--bogus"}, 0, ""},
        {{"--query=RTS4761_ML.LIB"}, 1, ""},
        {{"--query=rts4761_ml"}, 1, ""},
        {{"--dryrun", "--list"}, 0, library_listing()},
    };
    for (const auto& c : cases) {
        run_result result = run_tool(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[0];
        EXPECT_EQ(result.out, c.out) << c.arguments[0];
        EXPECT_EQ(result.err, "") << c.arguments[0];
    }
}

// A prefix that several options share is no error when they all take an
// argument (or all take none): it is the first of them in the table, as
// getopt_long resolves it. A dry run shows which option took the value.
TEST_F(OptionsTest, SharedPrefixesResolveToTheFirstOptionInTheTable) {
    std::string fpu32 = building_line(lib + "/rts4761_fpu32.lib", "rts4761_fpu32.lib");
    std::string ml = standard_building_line();
    const struct {
        std::vector<std::string> arguments;
        // The first line of the output, and the job count on make's line.
        std::string first_line;
        const char* jobs;
    } cases[] = {
        // --pattern before --parallel.
        {{"--p=rts4761_fpu32.lib", "--index=" + index}, fpu32, "1"},
        {{"--pa", "rts4761_fpu32.lib", "--index=" + index}, fpu32, "1"},
        {{"--par=3", "--pattern=rts4761_ml.lib", "--index=" + index}, ml, "3"},
        // --index before --internal_options and --install_to.
        {{"--in=" + index, "--pattern=rts4761_ml.lib"}, ml, "1"},
        {{"--i=" + index, "--pattern=rts4761_ml.lib"}, ml, "1"},
        {{"--ins=out", "--pattern=rts4761_ml.lib", "--index=" + index},
         building_line(scratch + "/out/rts4761_ml.lib", "rts4761_ml.lib"),
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        std::vector<std::string> arguments = {"--dryrun"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        run_result result = run_tool(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1), c.first_line);
        EXPECT_NE(result.out.find(bin + "/make -r -j " + c.jobs + " library "), std::string::npos)
            << result.out;
    }
}

} // namespace
