#include "support/tool_test.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const char NOTICE[] = "Option --index not specified, using ";

// The index library found without --index, and the checks around that search.
class IndexSearchTest : public ToolTest {
  protected:
    // `directory` below the scratch directory holding a link to the binary
    // and an index library beside it; returns the link.
    std::string program_beside_an_index(const std::string& directory) const {
        fs::create_directories(at(directory));
        fs::create_symlink(RTSMITH_BINARY, at(directory + "/rtsmith"));
        write_file(at(directory + "/libc.a"), "");
        return at(directory + "/rtsmith");
    }
    run_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& variables) const {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_command(argv, environment(variables), scratch);
    }
};

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n') + 1);
}

// The program's own directory is the last resort: a search list that names
// an index library wins over one beside the program.
TEST_F(IndexSearchTest, SearchListComesBeforeTheProgramsDirectory) {
    std::string program = program_beside_an_index("tool");
    for (const char* variable : {"VX9_C_DIR", "C_DIR"}) {
        SCOPED_TRACE(variable);
        run_result result = run_program(program, {"--dryrun", "-v", "--pattern=rts4761_ml.lib"},
                                        {std::string(variable) + "=" + lib});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(first_line(result.out), NOTICE + index + "\n");
    }
}

// The search comes first: whatever else is missing or wrong, a run that
// cannot find its index library says so.
TEST_F(IndexSearchTest, MissingIndexIsTheFirstReport) {
    const std::vector<std::string> runs[] = {
        {},
        {"--pattern=not_in_catalogue"},
        {"--all", "--options=-g"},
        {"--all", "--name=x.lib"},
        {"--pattern=rts4761_ml.lib", "--name=noextension"},
    };
    for (const std::vector<std::string>& arguments : runs) {
        SCOPED_TRACE(arguments.empty() ? "nothing" : arguments.back());
        run_result result = run_tool(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: option --index is required\n");
        EXPECT_EQ(result.out, "");
    }
}

// The index library's path goes into the command file, where a newline would
// start a make line of its own: whether named or found, it is refused.
TEST_F(IndexSearchTest, IndexPathWithANewlineIsRefused) {
    std::string odd = "new\nline";
    fs::create_directories(at(odd));
    write_file(at(odd + "/libc.a"), "");
    std::string beside = program_beside_an_index("to\nol");
    const struct {
        const char* label;
        std::string program;
        std::vector<std::string> arguments;
        std::vector<std::string> variables;
    } cases[] = {
        {"--index", RTSMITH_BINARY, {"--index=" + at(odd + "/libc.a")}, {}},
        {"VX9_C_DIR", RTSMITH_BINARY, {}, {"VX9_C_DIR=" + at(odd)}},
        {"C_DIR", RTSMITH_BINARY, {}, {"C_DIR=" + at(odd)}},
        {"beside the program", beside, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> arguments = {"--pattern=rts4761_ml.lib", "--tmpdir=" + tmp};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        run_result result = run_program(c.program, arguments, c.variables);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: --index must not contain a newline\n");
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// The notice of the index found belongs to -v alone; a dry run echoes the
// steps and nothing more.
TEST_F(IndexSearchTest, IndexNoticeOnlyWhenVerbose) {
    std::string work = tmp + "/QX_RTSMITHXXXXXX";
    std::string steps =
        standard_building_line() + echoed_steps(work, "rts4761_ml.lib", make_line(work));
    run_result dry =
        run_tool({"--dryrun", "--pattern=rts4761_ml.lib"}, environment({"VX9_C_DIR=" + lib}));
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, steps);

    run_result quiet = run_tool({"-q", "--pattern=rts4761_ml.lib"}, environment({"C_DIR=" + lib}));
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
}

} // namespace
