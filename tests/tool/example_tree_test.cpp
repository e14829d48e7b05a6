#include "support/tool_test.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The example tree, built with the real make: each library holds the common
// routines and exactly the objects that its predicates select.
class ExampleTreeTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        lay_out_example_tree();
    }
    void lay_out_example_tree() const {
        fs::remove_all(lib);
        fs::copy(EXAMPLE_DIR "/lib", lib, fs::copy_options::recursive);
    }
};

// A directory that holds the tree (`lib`) and the scratch root (`tmp`).
struct tree_place {
    const char* name;
    const char* directory;
};

// The same tree where the test puts it: the makefile must take the paths of
// the command file as they stand, whatever make syntax they hold.
class ExampleTreePlaceTest : public ExampleTreeTest,
                             public testing::WithParamInterface<tree_place> {
  protected:
    void SetUp() override {
        ExampleTreeTest::SetUp();
        const std::string directory = GetParam().directory;
        const std::string place = directory.empty() ? scratch : scratch + "/" + directory;
        lib = place + "/lib";
        root = place + "/tmp";
        fs::create_directories(root);
        lay_out_example_tree();
    }
    std::string root;
};

// Expects one name per line. The set drops order and repeats, so a member archived twice goes
// unnoticed.
std::set<std::string> members(const std::string& library) {
    std::set<std::string> names;
    std::istringstream listing(archive_members(library));
    for (std::string line; std::getline(listing, line);) {
        names.insert(line);
    }
    return names;
}

TEST_P(ExampleTreePlaceTest, EveryLibraryHoldsWhatItsPredicatesSelect) {
    const std::set<std::string> common = {
        "strlen.o", "strnlen.o", "strcpy.o", "strncpy.o", "strcat.o",  "strcmp.o", "strncmp.o",
        "strchr.o", "strrchr.o", "strspn.o", "memcpy.o",  "memmove.o", "memset.o", "memcmp.o",
        "memchr.o", "abs.o",     "labs.o",   "div.o",     "ldiv.o",
    };
    const std::map<std::string, std::vector<std::string>> selected = {
        {"LARGE", {"large_model.o"}},
        {"IDIV", {"udiv32.o", "sdiv32.o"}},
        {"GENERIC_MATH_COMMON", {"gm_common.o"}},
        {"GENERIC_MATH_COMMON_32BIT", {"gm_32bit.o"}},
        {"GENERIC_MATH_COMMON_64BIT", {"gm_64bit.o"}},
        {"GENERIC_MATH_COMMON_FLOAT", {"gm_float.o"}},
        {"GENERIC_MATH_COMMON_DOUBLE", {"gm_double.o"}},
        {"FPU32", {"fpu32_ctl.o"}},
        {"FPU64", {"fpu64_ctl.o"}},
        {"DOUBLE_DIV_NOFPU64", {"ddiv_soft.o"}},
        {"AXU_MATH", {"axu_math.o"}},
        {"EABI", {"eabi_init.o"}},
        {"EABI_TDEH", {"eabi_tdeh.o"}},
        {"K47EABI", {"k47eabi.o"}},
        {"EXCEPTIONS", {"exceptions.o"}},
        {"FULL_PORTABLE_EH", {"portable_eh.o"}},
    };

    run_result result = run_tool({"--all", "--parallel=4", "--index=" + lib + "/libc.a"},
                                 environment_with_tmpdir(root));
    ASSERT_EQ(result.status, 0) << result.err;

    ASSERT_EQ(standard_predicates().size(), std::size(STANDARD_LIBRARIES));
    for (const char* library : STANDARD_LIBRARIES) {
        std::set<std::string> expected = common;
        for (const std::string& predicate : standard_predicates().at(library)) {
            const std::vector<std::string>& objects = selected.at(predicate);
            expected.insert(objects.begin(), objects.end());
        }
        EXPECT_EQ(members(lib + "/" + library), expected) << library;
    }
}

std::string place_name(const testing::TestParamInfo<tree_place>& info) {
    return info.param.name;
}

// A reference to make's own variable and a comment sign: expanded a second
// time, the first names the object tree and the second cuts the rule short.
INSTANTIATE_TEST_SUITE_P(Places, ExampleTreePlaceTest,
                         testing::Values(tree_place{"Plain", ""},
                                         tree_place{"HoldingMakeSyntax", "a$(OBJ)#b"}),
                         place_name);

TEST_F(ExampleTreeTest, CustomOptionsReachTheCompiler) {
    // An option the compiler refuses shows that --options reaches it.
    run_result result = run_tool({"--pattern=rts4761_ml.lib", "--options=-O0 -Werror=nonexistent",
                                  "--install_to=" + scratch, "--index=" + lib + "/libc.a"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("-Werror=nonexistent"), std::string::npos);
    // Compares from the last report to the end, so compiler messages may precede it but nothing
    // may follow.
    EXPECT_EQ(result.err.substr(result.err.rfind(">> ERROR")),
              ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n");
}

} // namespace
