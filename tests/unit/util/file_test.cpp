#include "util/file.h"

#include "support/host.h"
#include "support/process.h"
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FileTest = ScratchTest;

TEST_F(FileTest, ExistsWhenItCanBeOpenedForReading) {
    write_file(at("file"), "x");
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    EXPECT_TRUE(file_exists(at("file")));
    // A directory can be opened for reading, so it counts too.
    EXPECT_TRUE(file_exists(scratch));
    EXPECT_FALSE(file_exists(at("missing")));
    EXPECT_FALSE(file_exists(at("dangling")));
}

TEST_F(FileTest, UnreadableFileDoesNotExist) {
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    write_file(at("unreadable"), "x");
    chmod(at("unreadable").c_str(), 0200);
    run_result unreadable =
        run_unprivileged(scratch, [&] { printf("%d", file_exists(at("unreadable")) ? 1 : 0); });
    EXPECT_EQ(unreadable.out, "0");
}

} // namespace
