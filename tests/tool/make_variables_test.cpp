#include "support/tool_test.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// What make makes of the values that the command file hands it.
class MakeVariablesTest : public ToolTest {
  protected:
    // Replaces the fixture makefile by one whose library is the value of
    // `variable` as make sees it, written by make itself: no shell between.
    void use_makefile_printing(const std::string& variable) const {
        write_file(lib + "/src/Makefile",
                   "include $(CMD_FILE)\nlibrary:\n\t$(file >$(LIB),$(" + variable + "))\n");
    }
};

// "#" starts a make comment, "\" before it escapes it, "$" starts a
// reference, and a "\" at the end continues the line: the compiler directory
// must still reach make as its own bytes.
TEST_F(MakeVariablesTest, CompilerDirectoryReachesMakeByteForByte) {
    use_makefile_printing("VTL_BIN");
    for (const char* directory :
         {"c#d", "c\\#d", "c\\\\#d", "c\\d", "c$d", "c$(X)d", "c #d", "c\\"}) {
        SCOPED_TRACE(directory);
        run_result result = run_tool(standard_build({"--compiler_bin_dir=" + at(directory)}));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(lib + "/rts4761_ml.lib"), at(directory) + "\n");
        fs::remove(lib + "/rts4761_ml.lib");
    }
}

// make runs a simple recipe line without a shell only when SHELL is
// "/bin/sh". The fixture's sh leads to the host's, /usr/bin/sh on Debian,
// which is /bin/sh's file; a copy of it is another file, named as found.
TEST_F(MakeVariablesTest, ShellIsBinShWhereTheShFoundIsThatFile) {
    use_makefile_printing("SHELL");
    const struct {
        const char* label;
        bool copy;
        std::string shell;
    } cases[] = {
        {"the host's sh", false, "/bin/sh"},
        {"a copy of it", true, bin + "/sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.copy) {
            fs::remove(bin + "/sh");
            fs::copy_file(host_program("sh"), bin + "/sh");
        }
        run_result result = run_tool(standard_build());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(lib + "/rts4761_ml.lib"), c.shell + "\n");
        fs::remove(lib + "/rts4761_ml.lib");
    }
}

// The option texts are make's to expand: a reference in them reaches the
// compiler as its value.
TEST_F(MakeVariablesTest, OptionTextsAreExpandedByMake) {
    std::string record = at("compiled");
    // The compiler records its arguments, one a line.
    use_cc_script("printf '%s\\n' \"$@\" >> '" + record + "'");
    fs::create_directories(at("out"));
    for (const char* option : {"--options", "--extra_options"}) {
        SCOPED_TRACE(option);
        run_result result =
            run_tool(standard_build({"--install_to=" + at("out"), std::string(option) + "=$(VAR)"}),
                     environment({"VAR=-DFROM_MAKE"}));
        EXPECT_EQ(result.status, 0) << result.err;
        std::string arguments = "\n" + read_file(record);
        EXPECT_NE(arguments.find("\n-DFROM_MAKE\n"), std::string::npos) << arguments;
        EXPECT_EQ(arguments.find("$("), std::string::npos) << arguments;
        fs::remove(record);
        fs::remove(at("out/rts4761_ml.lib"));
    }
}

} // namespace
