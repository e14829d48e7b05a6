#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

// What a process left behind: its exit status (128 + the signal when one
// ended it) and everything it wrote.
struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// How a command is started, beyond its arguments and environment.
struct launch {
    // The soft file size limit (the hard one stays), with SIGXFSZ ignored, so
    // that a write past it fails with EFBIG; no limit when 0.
    unsigned long file_size_limit = 0;
    // Starts the command as the leader of a process group of its own.
    bool own_process_group = false;
    // Ends the command with SIGALRM after this many seconds; no limit when 0.
    unsigned seconds_allowed = 0;
    // Signals the command starts with ignored.
    std::vector<int> ignored_signals;
    // Runs the command as uid and gid 65534 when the tests run as root; the
    // caller hands it what it must write.
    bool unprivileged = false;
    // Called in the parent with the child's pid while the command runs.
    std::function<void(pid_t)> while_running;
};

// The uid and gid an unprivileged run takes when the tests run as root.
const uid_t NOBODY = 65534;

// Runs `argv` with exactly `environment` in `directory`, standard input from
// /dev/null.
run_result run_command(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, const std::string& directory,
                       const launch& how = {});

// Runs `body` in a forked child and captures what it writes; a body that
// returns exits with status 0. Fatal paths are checked this way.
run_result run_in_child(const std::function<void()>& body);

// As run_in_child, but as an ordinary user even when the tests run as root,
// for whom no permission bit stands in the way. `owned` (and what it holds) is
// handed to that user first.
run_result run_unprivileged(const std::string& owned, const std::function<void()>& body);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool path_exists(const std::string& path);

// A fresh directory per test, removed afterwards unless the test failed.
class ScratchTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // `relative` below the scratch directory.
    std::string at(const std::string& relative) const {
        return scratch + "/" + relative;
    }
    std::string scratch;
};

// A test of the real binary. `bin` holds links to the host programs a build
// needs and is the whole PATH; `lib` is a compiler library directory with an
// index library and the fixture sources in `lib/src`; TMPDIR is `tmp`.
class ToolTest : public ScratchTest {
  protected:
    void SetUp() override;
    std::vector<std::string> environment() const;
    // The same environment with another scratch root in TMPDIR.
    std::vector<std::string> environment_with_tmpdir(const std::string& root) const;
    // Replaces make in `bin` by a shell script with this body.
    void use_make_script(const std::string& script) const;
    run_result run_tool(const std::vector<std::string>& arguments) const;
    run_result run_tool(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment_variables,
                        const launch& how = {}) const;
    std::string bin;
    std::string lib;
    std::string index;
    std::string tmp;
};

// The ten standard libraries in the order they are listed and built.
extern const char* const STANDARD_LIBRARIES[10];

// The archive members of `library`, one name a line, as `ar t` lists them.
std::string archive_members(const std::string& library);
