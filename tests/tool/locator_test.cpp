#include "support/tool_test.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using LastResortTest = ToolTest;

// Without gmake anywhere, the make of a tool directory is the one a build
// runs, also with no make on PATH.
TEST_F(LastResortTest, MakeOnlyUnderTheToolDirectoryRuns) {
    std::string tools = at("wbx");
    std::string marker = at("make_ran");
    std::filesystem::create_directories(tools + "/bin");
    std::filesystem::remove(bin + "/make");
    write_file(tools + "/bin/make", "#!/bin/sh\necho ran >> '" + marker + "'\nexec " +
                                        host_program("make") + " \"$@\"\n");
    std::filesystem::permissions(tools + "/bin/make", std::filesystem::perms::owner_all);
    run_result result = run_tool(standard_build({"-q"}), environment({"WBX_UTILS_DIR=" + tools}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(marker), "ran\n");
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
}

} // namespace
