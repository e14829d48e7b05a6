/*
 * Checks where the locator finds a program: tests lay out stub files under the scratch directory,
 * run the lookup in a child process, and compare the path the child prints or, on failure, its
 * status and report. The order they pin down is the directories of WBX_UTILS_DIR, then those of
 * PQMROOT, then PATH. The last test passes its directory as an argument, so it runs in the test
 * process itself.
 */
#include "tools/locator.h"

#include "process/report.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/tool_test.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every lookup runs in a child with its own environment, because the locator
// reads the environment once per process.
class LocatorTest : public ScratchTest {
  protected:
    // Puts a stub at `relative`, with its parent directories. It asks for no execute bit, because
    // the lookup goes by whether a candidate can be opened for reading.
    void program(const std::string& relative) {
        std::string path = at(relative);
        std::string directory = path.substr(0, path.rfind('/'));
        run_command({"/bin/mkdir", "-p", directory}, command_environment(), "/");
        write_file(path, "#!/bin/sh\n");
    }
    // The result of find_program_or_die with only `variables` set, or the
    // report.
    run_result lookup(const std::vector<std::pair<const char*, std::string>>& variables,
                      const std::string& program_name) {
        return run_in_child([&] {
            clearenv();
            for (const auto& [variable, value] : variables) {
                setenv(variable, value.c_str(), 1);
            }
            // Relative PATH elements such as "a" are looked up from the scratch directory. Status
            // 90 marks a failed setup, apart from the 1 of a missing program.
            if (chdir(scratch.c_str()) != 0) {
                _exit(90);
            }
            // A failed lookup ends the child before anything is printed, so `out` is either the
            // exact path or empty.
            printf("%s", find_program_or_die(program_name).c_str());
        });
    }
    // Expects the lookup of `program_name` with only `variables` set to end
    // the process with the report that it is missing.
    void expect_missing(const std::vector<std::pair<const char*, std::string>>& variables,
                        const std::string& program_name) {
        run_result result = lookup(variables, program_name);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, missing_program_report(program_name));
    }
};

// Each name stands in fewer places than the one before, so each lookup falls through one stage
// further: "tool" stops at wbx/cygwin, "other" at wbx/bin, and "third" at pqm/bin, still ahead of
// path.
TEST_F(LocatorTest, ToolDirectoriesComeFirstInTheirOrder) {
    program("wbx/cygwin/tool");
    program("wbx/bin/tool");
    program("wbx/bin/other");
    program("pqm/tool");
    program("pqm/bin/tool");
    program("pqm/bin/third");
    program("path/tool");
    program("path/other");
    program("path/third");
    std::vector<std::pair<const char*, std::string>> all_set = {
        {"WBX_UTILS_DIR", at("wbx")}, {"PQMROOT", at("pqm")}, {"PATH", at("path")}};
    EXPECT_EQ(lookup(all_set, "tool").out, at("wbx/cygwin/tool"));
    EXPECT_EQ(lookup(all_set, "other").out, at("wbx/bin/other"));
    EXPECT_EQ(lookup(all_set, "third").out, at("pqm/bin/third"));
    // With WBX_UTILS_DIR unset, both pqm and pqm/bin hold the tool, and the directory itself wins
    // over its bin.
    EXPECT_EQ(lookup({{"PQMROOT", at("pqm")}, {"PATH", at("path")}}, "tool").out, at("pqm/tool"));
    EXPECT_EQ(lookup({{"PATH", at("path")}}, "tool").out, at("path/tool"));
}

TEST_F(LocatorTest, PathElementsAreJoinedAsTheyStand) {
    program("a/tool");
    // The element that ends in a slash keeps it and the join adds another, hence "a//tool".
    // Neither the missing directory nor the doubled colon stops the search from reaching it.
    EXPECT_EQ(lookup({{"PATH", at("missing") + "::" + at("a") + "/"}}, "tool").out,
              at("a") + "//tool");
    EXPECT_EQ(lookup({{"PATH", "a"}}, "tool").out, "a/tool");
    // An empty first element means the root directory, not the current one.
    EXPECT_EQ(lookup({{"PATH", ":a"}}, "tmp").out, "/tmp");
    EXPECT_EQ(lookup({{"PATH", "a::"}}, "tool").out, "a/tool");
}

// The environment is empty and the file does not exist, yet the name comes back unchanged and
// without a report.
TEST_F(LocatorTest, AbsoluteNamesAreTakenUnchecked) {
    EXPECT_EQ(lookup({}, "/no/such/program").out, "/no/such/program");
}

// Mode 0644 has no execute bit and a directory is no program, but both can be opened for reading,
// and that is what counts.
TEST_F(LocatorTest, ReadableFilesCountWhateverTheirKind) {
    program("a/plain");
    chmod(at("a/plain").c_str(), 0644);
    run_command({"/bin/mkdir", "-p", at("a/dir")}, command_environment(), "/");
    EXPECT_EQ(lookup({{"PATH", at("a")}}, "plain").out, at("a/plain"));
    EXPECT_EQ(lookup({{"PATH", at("a")}}, "dir").out, at("a/dir"));
    // An empty name finds the first directory that can be opened.
    EXPECT_EQ(lookup({{"PATH", at("missing") + ":" + at("a")}}, "").out, at("a") + "/");
}

TEST_F(LocatorTest, FifoCountsWithoutWaitingForAWriter) {
    run_command({"/bin/mkdir", "-p", at("a")}, command_environment(), "/");
    ASSERT_EQ(mkfifo(at("a/sed").c_str(), 0644), 0);
    // Opening a FIFO for reading normally blocks until a writer comes. The child is started here
    // and not through lookup() because the alarm has to be set inside it; if it fires, the status
    // is no longer 0.
    run_result result = run_in_child([&] {
        alarm(5); // a lookup that waits for a writer ends here
        clearenv();
        setenv("PATH", at("a").c_str(), 1);
        printf("%s", find_program_or_die("sed").c_str());
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, at("a/sed"));
}

// Such a path would break the command file it is written into.
TEST_F(LocatorTest, CandidateWithANewlineIsPassedOver) {
    program("new\nline/tool");
    program("plain/tool");
    EXPECT_EQ(lookup({{"PATH", at("new\nline") + ":" + at("plain")}}, "tool").out,
              at("plain/tool"));
    // The rule holds for the tool directories as well as for PATH.
    EXPECT_EQ(lookup({{"WBX_UTILS_DIR", at("new\nline")}, {"PATH", at("plain")}}, "tool").out,
              at("plain/tool"));
    expect_missing({{"PATH", at("new\nline")}}, "tool");
}

TEST_F(LocatorTest, UnreadableCandidateIsPassedOver) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    program("first/tool");
    program("second/tool");
    // Mode 0311 keeps execute but gives nobody read permission. The lookup runs unprivileged
    // because root may read a file whatever its mode says.
    chmod(at("first/tool").c_str(), 0311);
    std::string path = at("first") + ":" + at("second");
    run_result result = run_unprivileged(scratch, [&] {
        clearenv();
        setenv("PATH", path.c_str(), 1);
        printf("%s", find_program_or_die("tool").c_str());
    });
    EXPECT_EQ(result.out, at("second/tool"));
}

// An empty value joined with "/bin" gives "/bin", so "bin" is found in the root directory itself
// and "sh" in its bin directory.
TEST_F(LocatorTest, EmptyToolVariablesMeanTheRootDirectory) {
    EXPECT_EQ(lookup({{"PQMROOT", ""}}, "bin").out, "/bin");
    EXPECT_EQ(lookup({{"WBX_UTILS_DIR", ""}}, "sh").out, "/bin/sh");
}

TEST_F(LocatorTest, MissingGmakeFallsBackToMake) {
    program("a/make");
    EXPECT_EQ(lookup({{"PATH", at("a")}}, "gmake").out, at("a/make"));
    // The fallback searches the tool directories too, and first.
    program("wbx/bin/make");
    EXPECT_EQ(lookup({{"WBX_UTILS_DIR", at("wbx")}, {"PATH", at("a")}}, "gmake").out,
              at("wbx/bin/make"));
    // Only the name "gmake" has this fallback: a/make exists, but it does not stand in for
    // "mymake".
    expect_missing({{"PATH", at("a")}}, "mymake");
}

// The report names gmake, the program asked for, although make was searched for as well. Log and
// standard error get the same text.
TEST_F(LocatorTest, MissingProgramIsReportedByItsOwnNameAndLogged) {
    std::string log = at("log");
    run_result result = run_in_child([&] {
        clearenv();
        logfile = fopen(log.c_str(), "w");
        find_program_or_die("gmake");
    });
    std::string report = missing_program_report("gmake");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, report);
    EXPECT_EQ(read_file(log), report);
}

TEST_F(LocatorTest, EnvironmentIsReadOncePerProcess) {
    program("first/tool");
    program("second/tool");
    run_result result = run_in_child([&] {
        clearenv();
        setenv("PATH", at("first").c_str(), 1);
        std::string found;
        // This first search fixes the environment for the whole process. Were it read again, both
        // later settings would lead to second/tool.
        find_program("tool", found);
        setenv("PATH", at("second").c_str(), 1);
        setenv("PQMROOT", at("second").c_str(), 1);
        find_program("tool", found);
        printf("%s", found.c_str());
    });
    EXPECT_EQ(result.out, at("first/tool"));
}

// The result is written on success only, so a caller may keep a default in it across a failed
// search.
TEST_F(LocatorTest, SearchWithADirectoryLeavesTheResultAloneOnFailure) {
    std::string result = "unchanged";
    EXPECT_FALSE(find_program_search_path(at("missing"), "tool", result));
    EXPECT_EQ(result, "unchanged");
}

} // namespace
