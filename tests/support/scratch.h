#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// True for anything at `path`, a dangling link included.
bool path_exists(const std::string& path);
// The permission bits of what `path` names, set-id and sticky bits included,
// or -1 when it cannot be examined.
int mode_bits(const std::string& path);

// The names in `directory`, sorted; with `recursive`, the relative paths of
// everything below it.
std::vector<std::string> entries(const std::string& directory, bool recursive = false);

// A fresh directory per test, removed afterwards unless the test failed.
class ScratchTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // `relative` below the scratch directory.
    std::string at(const std::string& relative) const {
        return scratch + "/" + relative;
    }
    // Whether `relative` below the scratch directory is a directory itself,
    // not a link to one.
    bool is_directory(const std::string& relative) const;
    // Makes `shm`, a directory on another file system than the scratch
    // directory with `bytes` free, so that a move from it is a copy and not a
    // rename; it goes with the test. Skips the test on a host without one
    // (USE_SHM).
    void use_shm(unsigned long bytes);
    std::string scratch;
    std::string shm;
};

// In a ScratchTest: gives the test its `shm` with `bytes` free, or skips it.
#define USE_SHM(bytes)                                                                             \
    ASSERT_NO_FATAL_FAILURE(use_shm(bytes));                                                       \
    if (IsSkipped()) {                                                                             \
        return;                                                                                    \
    }
