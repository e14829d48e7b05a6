#include "support/tool_test.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A work directory that --tmpdir reuses, kept by --keep_scratch or by a run
// that failed, as the next run meets it.
using ReusedWorkDirectoryTest = ToolTest;

// What an earlier run left must not pass for this run's result: a partial
// library newer than every object (an archiver that failed on a full scratch
// root, a make that was killed), or a FIFO in the command file's place.
TEST_F(ReusedWorkDirectoryTest, WhatAnEarlierRunLeftIsNeverInstalled) {
    std::string work = tmp + "/rts4761_ml.lib";
    std::string partial = std::string(READ_LIB) + "printf '!<arch>\\n' >\"$lib\"\n";
    const struct {
        const char* label;
        std::function<void()> leave;
    } cases[] = {
        {"failed archiver",
         [&] {
             use_make_script(partial + "exit 2");
             EXPECT_EQ(run_tool(standard_build({"--tmpdir=" + tmp})).status, 1);
         }},
        {"killed make",
         [&] {
             use_make_script(partial + "kill -KILL $$");
             EXPECT_NE(run_tool(standard_build({"--tmpdir=" + tmp})).status, 0);
         }},
        {"FIFO as the command file",
         [&] {
             fs::remove(work + "/_Makefile.cmd");
             ASSERT_EQ(mkfifo((work + "/_Makefile.cmd").c_str(), 0600), 0);
         }},
    };
    launch bounded;
    bounded.within_deadline = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A whole build keeps its objects in the work directory.
        fs::remove(lib + "/rts4761_ml.lib");
        ASSERT_EQ(run_tool(standard_build({"--keep_scratch", "--tmpdir=" + tmp})).status, 0);
        fs::remove(lib + "/rts4761_ml.lib");
        c.leave();
        fs::remove(bin + "/make");
        fs::create_symlink(host_program("make"), bin + "/make");
        run_result result =
            run_tool(standard_build({"--keep_scratch", "--tmpdir=" + tmp}), environment(), bounded);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
    }
}

// While make runs, the work directory holds the mark of a build, with the
// pid of the run that builds. A make that fails on its own takes the mark
// with the run, so the next run builds on the objects it made.
TEST_F(ReusedWorkDirectoryTest, MarkOfABuildNamesTheRunAndGoesWithAFailedMake) {
    std::string work = tmp + "/rts4761_ml.lib";
    std::string seen = scratch + "/mark_seen";
    // A make that reads the mark, builds every object, and fails.
    use_make_script(host_program("cat") + " '" + work + "/.rtsmith-building' > '" + seen + "'\n" +
                    host_program("make") + " \"$@\"\nexit 2");
    pid_t run = 0;
    launch watched;
    watched.while_running = [&](pid_t pid) { run = pid; };
    run_result failed = run_tool(standard_build({"--tmpdir=" + tmp}), environment(), watched);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, ">> ERROR: rtsmith: gmake error during rts4761_ml.lib build\n");
    EXPECT_EQ(read_file(seen), std::to_string(run) + "\n");
    std::string object = work + "/OBJ/machine/divide.o";
    ASSERT_TRUE(path_exists(object));
    auto built_at = fs::last_write_time(object);

    use_host_make();
    run_result next = run_tool(standard_build({"--keep_scratch", "--tmpdir=" + tmp}));
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(fs::last_write_time(object), built_at) << "the next run rebuilt the objects";
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
}

// The command file an earlier run left is kept only when it is a regular
// file that holds exactly this run's text; a temporary that a run ended
// early left beside it is no obstacle.
TEST_F(ReusedWorkDirectoryTest, CommandFileIsKeptOnlyWhenItHoldsExactlyThisRunsText) {
    use_make_script(READ_LIB + std::string(": > \"$lib\""));
    std::string command_file = tmp + "/rts4761_ml.lib/_Makefile.cmd";
    std::vector<std::string> arguments = standard_build({"--keep_scratch", "--tmpdir=" + tmp});
    ASSERT_EQ(run_tool(arguments).status, 0);
    const std::string text = read_file(command_file);
    fs::remove(lib + "/rts4761_ml.lib");
    ASSERT_FALSE(text.empty());
    std::string elsewhere = scratch + "/elsewhere.cmd";
    const struct {
        const char* label;
        std::function<void()> leave;
    } cases[] = {
        {"longer, with this run's text at its start",
         [&] { write_file(command_file, text + "STANDARD_OPTIONS=-O0\n"); }},
        {"a link to a file with this run's text",
         [&] {
             write_file(elsewhere, text);
             fs::remove(command_file);
             fs::create_symlink(elsewhere, command_file);
         }},
        {"a temporary left beside a missing one",
         [&] {
             fs::remove(command_file);
             write_file(command_file + ".new", "STANDARD_OPTIONS=-O0\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.leave();
        run_result result = run_tool(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(command_file)));
        EXPECT_EQ(read_file(command_file), text);
        EXPECT_FALSE(path_exists(command_file + ".new"));
        fs::remove(lib + "/rts4761_ml.lib");
    }
    EXPECT_EQ(read_file(elsewhere), text);
}

// The modification time of every object below `directory`, by path.
std::map<std::string, int64_t> object_times(const std::string& directory) {
    std::map<std::string, int64_t> times;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.path().extension() == ".o") {
            times[entry.path().string()] = entry.last_write_time().time_since_epoch().count();
        }
    }
    return times;
}

// Other options in the same work directory make every object anew, and the
// library holds them; the same options again compile nothing. Both library
// trees of the project follow that contract: the tests' own and the example.
TEST_F(ReusedWorkDirectoryTest, OtherOptionsRebuildEveryObjectAndTheSameOnesNothing) {
    fs::copy(EXAMPLE_DIR "/lib", scratch + "/example", fs::copy_options::recursive);
    fs::create_directories(scratch + "/out");
    std::string library = scratch + "/out/rts4761_ml.lib";
    for (const std::string& tree : {lib, scratch + "/example"}) {
        SCOPED_TRACE(tree);
        std::string root = tree + "-work";
        auto build = [&](const std::vector<std::string>& options) {
            fs::remove(library);
            std::vector<std::string> arguments = {"--keep_scratch",
                                                  "--tmpdir=" + root,
                                                  "--pattern=rts4761_ml.lib",
                                                  "--parallel=4",
                                                  "--index=" + tree + "/libc.a",
                                                  "--install_to=" + scratch + "/out"};
            arguments.insert(arguments.end(), options.begin(), options.end());
            run_result result = run_tool(arguments);
            EXPECT_EQ(result.status, 0) << result.err;
            return read_file(library);
        };
        std::string plain = build({});
        std::string debugging = build({"--extra_options=-g"});
        EXPECT_NE(debugging, plain);
        std::string members = archive_members(library);
        ASSERT_FALSE(members.empty());
        run_result member =
            run_command({host_program("ar"), "p", library, members.substr(0, members.find('\n'))},
                        command_environment(), scratch);
        EXPECT_NE(member.out.find(".debug_info"), std::string::npos);

        std::map<std::string, int64_t> made = object_times(root + "/rts4761_ml.lib/OBJ");
        EXPECT_EQ(build({"--extra_options=-g"}), debugging);
        EXPECT_EQ(object_times(root + "/rts4761_ml.lib/OBJ"), made);
    }
}

} // namespace
