#include "build/work_directory.h"

#include "support/process.h"
#include "support/scratch.h"
#include "support/tool_test.h"
#include "util/directory.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using WorkDirectoryTest = ScratchTest;

// The functions end the process that fails them: the runs below are children.
TEST_F(WorkDirectoryTest, FixedWorkDirectoryIsMadeWithItsParentsAndReused) {
    std::string root = at("x/y");
    run_result runs = run_in_child([&] {
        work_directory work = make_temp_directory_or_die(root, true, "rts4761_ml.lib");
        printf("%s locked %d, ", work.path.c_str(), work.lock.is_open());
        release_work_directory(work);
        printf("released %d\n", work.lock.is_open());
        write_file(work.path + "/left", "from before");
        work_directory again = make_temp_directory_or_die(root, true, "rts4761_ml.lib");
        printf("%s %s\n", again.path.c_str(), read_file(again.path + "/left").c_str());
        release_work_directory(again);
    });
    ASSERT_EQ(runs.status, 0) << runs.err;
    EXPECT_EQ(runs.out, root + "/rts4761_ml.lib locked 1, released 0\n" + root +
                            "/rts4761_ml.lib from before\n");
    EXPECT_TRUE(is_directory("x/y/rts4761_ml.lib"));
}

// The first run holds the lock until the test lets it go, and removes the
// directory before it ends.
TEST_F(WorkDirectoryTest, SecondRunWaitsForTheLockAndRemakesARemovedDirectory) {
    std::string held = at("held");
    std::string release = at("release");
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        work_directory work = make_temp_directory_or_die(scratch, true, "rts4761_ml.lib");
        write_file(held, "");
        bool released = eventually([&] { return path_exists(release); });
        remove_directory_recursive_or_die(work.path);
        _exit(released ? 0 : 1);
    }
    ASSERT_TRUE(eventually([&] { return path_exists(held); }));
    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        make_temp_directory_or_die(scratch, true, "rts4761_ml.lib");
        _exit(is_directory("rts4761_ml.lib") ? 0 : 1);
    }
    EXPECT_TRUE(eventually([&] { return runs_waiting_in(scratch) == 1; }))
        << "the second run did not wait";
    int status = 0;
    EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the second run did not wait";
    write_file(release, "");
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(is_directory("rts4761_ml.lib"));
}

TEST_F(WorkDirectoryTest, FixedWorkDirectoryMustNotBeALink) {
    ASSERT_TRUE(make_directory(at("elsewhere")));
    ASSERT_TRUE(make_directory(at("root")));
    ASSERT_EQ(symlink(at("elsewhere").c_str(), at("root/rts4761_ml.lib").c_str()), 0);
    run_result result =
        run_in_child([&] { make_temp_directory_or_die(at("root"), true, "rts4761_ml.lib"); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: work directory " + at("root/rts4761_ml.lib") +
                              " is not a directory owned by the current user\n");
}

// A fixed work directory that another user made is theirs: it is never
// used, even by root.
TEST_F(WorkDirectoryTest, FixedWorkDirectoryOfAnotherUserIsRefused) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("give a directory to another user");
    ASSERT_TRUE(make_directory(at("root/rts4761_ml.lib")));
    ASSERT_EQ(chown(at("root/rts4761_ml.lib").c_str(), NOBODY, NOBODY), 0);
    run_result result =
        run_in_child([&] { make_temp_directory_or_die(at("root"), true, "rts4761_ml.lib"); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: work directory " + at("root/rts4761_ml.lib") +
                              " is not a directory owned by the current user\n");
}

// Whoever may open a fixed work directory may hold its lock, and every later
// run would wait for ever: a new one is made 0700 whatever the umask, and one
// that an earlier run left open is closed.
TEST_F(WorkDirectoryTest, FixedWorkDirectoryIsOpenToNobodyElse) {
    ASSERT_TRUE(make_directory(at("root/left.lib")));
    ASSERT_EQ(chmod(at("root/left.lib").c_str(), 0755), 0);
    run_result result = run_in_child([&] {
        umask(0);
        for (const char* library : {"new.lib", "left.lib"}) {
            work_directory work = make_temp_directory_or_die(at("root"), true, library);
            release_work_directory(work);
        }
    });
    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* library : {"new.lib", "left.lib"}) {
        struct stat status;
        ASSERT_EQ(stat(at("root/" + std::string(library)).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << library;
    }
}

TEST_F(WorkDirectoryTest, UniqueWorkDirectoryComesFromTheTemplate) {
    run_result made = run_in_child([&] {
        for (int run = 0; run < 2; ++run) {
            work_directory work = make_temp_directory_or_die(scratch, false, "ignored.lib");
            printf("%s %d\n", work.path.c_str(), work.lock.is_open());
        }
    });
    ASSERT_EQ(made.status, 0) << made.err;
    std::string path = made.out.substr(0, made.out.find(' '));
    ASSERT_EQ(path.substr(0, scratch.size() + 11), scratch + "/QX_RTSMITH");
    EXPECT_EQ(path.size(), scratch.size() + 17);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(made.out.substr(path.size(), 3), " 0\n");
    EXPECT_EQ(entries(scratch).size(), 2u) << "the second run made no other directory";

    run_result result =
        run_in_child([&] { make_temp_directory_or_die(at("missing"), false, "x.lib"); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: Could not create temp directory in " + at("missing") +
                              ": No such file or directory\n");
}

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
             EXPECT_EQ(run_tool({"--tmpdir=" + tmp, "--pattern=rts4761_ml.lib", "--index=" + index})
                           .status,
                       1);
         }},
        {"killed make",
         [&] {
             use_make_script(partial + "kill -KILL $$");
             EXPECT_NE(run_tool({"--tmpdir=" + tmp, "--pattern=rts4761_ml.lib", "--index=" + index})
                           .status,
                       0);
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
        ASSERT_EQ(run_tool({"--keep_scratch", "--tmpdir=" + tmp, "--pattern=rts4761_ml.lib",
                            "--index=" + index})
                      .status,
                  0);
        fs::remove(lib + "/rts4761_ml.lib");
        c.leave();
        fs::remove(bin + "/make");
        fs::create_symlink(host_program("make"), bin + "/make");
        run_result result = run_tool(
            {"--keep_scratch", "--tmpdir=" + tmp, "--pattern=rts4761_ml.lib", "--index=" + index},
            environment(), bounded);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
    }
}

// The command file an earlier run left is kept only when it is a regular
// file that holds exactly this run's text; a temporary that a run ended
// early left beside it is no obstacle.
TEST_F(ReusedWorkDirectoryTest, CommandFileIsKeptOnlyWhenItHoldsExactlyThisRunsText) {
    use_make_script(READ_LIB + std::string(": > \"$lib\""));
    std::string command_file = tmp + "/rts4761_ml.lib/_Makefile.cmd";
    std::vector<std::string> arguments = {"--keep_scratch", "--tmpdir=" + tmp,
                                          "--pattern=rts4761_ml.lib", "--index=" + index};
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
