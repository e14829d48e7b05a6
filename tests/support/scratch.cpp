/*
 * Gives a test files to work with and clears them away again. SetUp makes a uniquely named
 * directory and keeps its path in `scratch`, on which at() and is_directory() build; use_shm may
 * add a second one, `shm`, on another file system. TearDown first ends the processes the test
 * started, then removes `shm` and, unless a failed test's files are to be kept, `scratch`. The
 * free functions read, write and list files for the tests to compare.
 */
#include "support/scratch.h"

#include "support/host.h"
#include "support/process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

// A file that cannot be opened gives the empty text, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << content;
}

bool path_exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// The mask drops the file type: a regular file's 0100644 becomes 0644. A link is followed.
int mode_bits(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

void ScratchTest::SetUp() {
    // mkdtemp writes the name it chose over the X's, so the template must be a writable string and
    // holds the real path afterwards.
    std::string name_template = scratch_base() + "/rtsmith_test_XXXXXX";
    ASSERT_NE(mkdtemp(name_template.data()), nullptr);
    scratch = name_template;
}

void ScratchTest::TearDown() {
    // Nothing the test started may still write below it.
    end_started_process_groups();
    if (!shm.empty()) {
        run_command({host_program("rm"), "-rf", shm}, command_environment(), "/");
    }
    // `shm` is gone by now even when the scratch directory is kept.
    if (HasFailure() && getenv("RTSMITH_KEEP_FAILED_SCRATCH") != nullptr) {
        fprintf(stderr, "scratch directory kept: %s\n", scratch.c_str());
        return;
    }
    std::error_code ignored;
    // A test may leave unreadable directories behind on purpose.
    fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(
             scratch, fs::directory_options::skip_permission_denied, ignored)) {
        // Changing permissions follows a link, so links are left out, or the mode of a directory
        // outside the scratch tree could change. The iterator enters a directory only when it
        // advances, after the owner has been given access here.
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    // rm copes with trees deeper than a path may be long.
    run_command({host_program("rm"), "-rf", scratch}, command_environment(), "/");
}

void ScratchTest::use_shm(unsigned long bytes) {
    std::string why_not;
    std::string other = other_file_system(bytes, why_not);
    if (other.empty()) {
        GTEST_SKIP() << why_not;
    }
    std::string name_template = other + "/rtsmith_test_XXXXXX";
    ASSERT_NE(mkdtemp(name_template.data()), nullptr) << name_template;
    shm = name_template;
}

bool ScratchTest::is_directory(const std::string& relative) const {
    struct stat status;
    return lstat(at(relative).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Directory iteration has no fixed order, so sorting is what makes the lists comparable. A
// directory that cannot be opened throws.
std::vector<std::string> entries(const std::string& directory, bool recursive) {
    std::vector<std::string> names;
    if (recursive) {
        for (const auto& entry : fs::recursive_directory_iterator(directory)) {
            names.push_back(fs::relative(entry.path(), directory).string());
        }
    } else {
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}
