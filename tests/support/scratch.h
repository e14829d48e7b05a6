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
    std::string scratch;
};
