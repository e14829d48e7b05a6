/*
 * Runs the tool with awkward names and very long paths, and checks that it builds the library or
 * reports an error. The parameterised test takes one place per instance and passes the names in
 * turn to run_with, which sets up the arguments, lists the scratch tree before and after the run,
 * and compares the two. The names share one scratch tree, so run_with has to clean up before the
 * next. The length test takes no snapshots and checks status and error output.
 */
#include "support/tool_run.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace fs = std::filesystem;

namespace {

// Names that a shell, make or a careless quoting would take apart. The
// command substitutions would create "canary" if anything ever ran them.
const char* const HOSTILE_NAMES[] = {
    "sp ace",
    "dq\"uote",
    "sq'uote",
    "dol$ar",
    "$(touch${IFS}canary)",
    "`touch${IFS}canary`",
    "semi;colon",
    "st*r",
    "\xff\xfe-bytes",
    "-lead",
};

// Where a name may go, and which paths the run may then change.
enum class place { tmpdir_variable, tmpdir_option, name_option, index_option, install_to, log };

class HostileInputTest : public ToolTest {
  protected:
    // Every path below the scratch directory with its size (files) or -1.
    std::map<std::string, long> snapshot() const {
        // is_regular_file() follows links, hence the extra symlink test: a link to a file is
        // recorded as -1, not with its target's size.
        std::map<std::string, long> paths;
        for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
            paths[entry.path().string()] = entry.is_regular_file() && !entry.is_symlink()
                                               ? static_cast<long>(entry.file_size())
                                               : -1;
        }
        return paths;
    }

    void run_with(place where, const std::string& hostile) {
        // The place shows as its position in the enum, so "place 3" is index_option.
        SCOPED_TRACE("name \"" + hostile + "\", place " + std::to_string(static_cast<int>(where)));
        std::string root = scratch + "/" + hostile;
        fs::create_directories(root);
        std::vector<std::string> arguments = {"--pattern=rts4761_ml.lib"};
        std::vector<std::string> variables = environment();
        // Defaults for the places that leave them alone: work below tmp, library beside the index.
        // An empty log matches no path in a snapshot.
        std::string work_root = tmp;
        std::string destination = lib + "/rts4761_ml.lib";
        std::string log;
        std::string index_library = index;
        switch (where) {
        case place::tmpdir_variable:
            variables = environment_with_tmpdir(root);
            work_root = root;
            break;
        case place::tmpdir_option:
            // The value is relative while work_root is absolute, so the check expects the tool to
            // resolve it against the scratch directory. The last component does not exist yet.
            arguments.push_back("--tmpdir=" + hostile + "/scratch");
            work_root = root + "/scratch";
            break;
        case place::name_option:
            arguments.push_back("--name=" + hostile + ".lib");
            destination = lib + "/" + hostile + ".lib";
            break;
        case place::index_option:
            // The whole library tree moves below the awkward name, because the library is expected
            // beside its index.
            fs::copy(lib, root + "/lib", fs::copy_options::recursive);
            index_library = root + "/lib/libc.a";
            destination = root + "/lib/rts4761_ml.lib";
            break;
        case place::install_to:
            arguments.push_back("--install_to=" + hostile);
            destination = root + "/rts4761_ml.lib";
            break;
        case place::log:
            log = scratch + "/" + hostile + ".log";
            arguments.push_back("--log=" + hostile + ".log");
            break;
        }
        arguments.push_back("--index=" + index_library);

        // Taken after the setup above and before the cleanup below, so that neither counts as a
        // change made by the tool.
        std::map<std::string, long> before = snapshot();
        run_result result = run_tool(arguments, variables);
        std::map<std::string, long> after = snapshot();

        if (result.status == 0) {
            EXPECT_EQ(archive_members(destination), "common.o\ndivide.o\nlarge.o\n");
        } else {
            EXPECT_EQ(result.status, 1);
            // Other output may come before the report, but the report must be the last line: in
            // ">> ERROR: rtsmith: x\n" the first newline is at 20 and the size is 21. Without a
            // report rfind() gives npos and substr() throws, which fails the test too.
            std::string last = result.err.substr(result.err.rfind(">> ERROR: rtsmith: "));
            EXPECT_EQ(last.find('\n'), last.size() - 1) << result.err;
        }
        auto may_change = [&](const std::string& path) {
            // The added "/" keeps siblings out: with work_root "/s/tmp", "/s/tmp/a" may change but
            // "/s/tmpfile" may not. The destination and the log are matched exactly, so a stray
            // file beside them is reported.
            return path == work_root || path.rfind(work_root + "/", 0) == 0 ||
                   path == destination || path == log;
        };
        for (const auto& [path, size] : after) {
            // Checked before may_change, so a canary counts even inside the work directory.
            EXPECT_NE(fs::path(path).filename(), "canary") << "injected command ran: " << path;
            auto old = before.find(path);
            if (!may_change(path) && (old == before.end() || old->second != size)) {
                ADD_FAILURE() << "touched: " << path;
            }
        }
        for (const auto& [path, size] : before) {
            EXPECT_TRUE(after.count(path) || may_change(path)) << "removed: " << path;
        }
        // The next name needs an empty tmp and no library from this run. With index_option the
        // library has already gone with root, and removing a missing file is no error.
        fs::remove_all(root);
        fs::remove(destination);
        fs::remove_all(tmp);
        fs::create_directories(tmp);
    }
};

// The parameter is added here and not in the base, so that the length test can use the base with
// TEST_F.
class HostileNameTest : public HostileInputTest, public testing::WithParamInterface<place> {};

TEST_P(HostileNameTest, BuildsOrReportsAndTouchesNothingElse) {
    for (const char* hostile : HOSTILE_NAMES) {
        run_with(GetParam(), hostile);
    }
}

// A new place needs an entry here as well as a case in run_with, or it is never run.
INSTANTIATE_TEST_SUITE_P(EveryPlace, HostileNameTest,
                         testing::Values(place::tmpdir_variable, place::tmpdir_option,
                                         place::name_option, place::index_option, place::install_to,
                                         place::log));

// A path near the 4096-byte limit: deep enough that some path of the build
// no longer fits, which must end with a report and not anything worse.
TEST_F(HostileInputTest, PathsNearTheLengthLimit) {
    for (size_t length : {3900u, 4000u, 4060u, 4090u}) {
        std::string deep = scratch;
        // Components stay at 101 bytes with their slash, well below the usual 255-byte limit for
        // one name. From a 20-byte scratch path and length 3900, 38 rounds give 3858 bytes, then a
        // slash and 41 "e" make exactly 3900.
        while (deep.size() + 101 < length) {
            deep += '/';
            deep.append(100, 'd');
        }
        deep += '/';
        deep.append(length - deep.size(), 'e');
        fs::create_directories(deep);
        for (std::string option : {"--tmpdir=", "--install_to=", "--log="}) {
            // The log is a file in the deep directory, which adds 10 bytes: 4060 becomes 4070 and
            // still fits, 4090 becomes 4100 and does not.
            std::string value = option == "--log=" ? deep + "/build.log" : deep;
            run_result result =
                run_tool({"--pattern=rts4761_ml.lib", "--index=" + index, option + value});
            SCOPED_TRACE(option + std::to_string(length));
            if (result.status == 0) {
                EXPECT_EQ(result.err, "");
            } else {
                EXPECT_EQ(result.status, 1);
                // Stricter than run_with: the report must open the error output, with nothing
                // before it.
                EXPECT_EQ(result.err.rfind(">> ERROR: rtsmith: ", 0), 0u) << result.err;
            }
            fs::remove(lib + "/rts4761_ml.lib");
        }
        run_result variable = run_tool({"--pattern=rts4761_ml.lib", "--index=" + index},
                                       {"PATH=" + bin, "TMPDIR=" + deep});
        // Any failing status will do here, as long as the error output starts with the report.
        EXPECT_TRUE(variable.status == 0 || variable.err.rfind(">> ERROR: rtsmith: ", 0) == 0)
            << variable.err;
        fs::remove(lib + "/rts4761_ml.lib");
    }
}

} // namespace
