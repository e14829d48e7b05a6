#include "build/scratch_root.h"

#include "support/host.h"
#include "support/process.h"
#include "support/scratch.h"
#include "util/directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// first_changeable_directory reads and changes nothing: it runs in the test
// process.
using FirstChangeableDirectoryTest = ScratchTest;

// A link is taken as written: first who owns it, then where it leads, from
// its own directory when it is relative; what is found is named by the way
// it was reached.
TEST_F(FirstChangeableDirectoryTest, LinksOnTheWayAreCheckedAsWritten) {
    ASSERT_TRUE(make_directory(at("safe/open/root")));
    ASSERT_EQ(chmod(at("safe/open").c_str(), 0777), 0);
    ASSERT_EQ(symlink("open/root", at("safe/relative").c_str()), 0);
    ASSERT_EQ(symlink("../safe", at("safe/up").c_str()), 0);
    ASSERT_EQ(symlink(at("loop_b").c_str(), at("loop_a").c_str()), 0);
    ASSERT_EQ(symlink(at("loop_a").c_str(), at("loop_b").c_str()), 0);
    EXPECT_EQ(first_changeable_directory(at("safe/up/up/up")), "");
    EXPECT_EQ(first_changeable_directory(at("safe/relative/work")), at("safe/open"));
    EXPECT_EQ(first_changeable_directory(at("safe/up/relative")), at("safe/up/open"));
    EXPECT_NE(first_changeable_directory(at("loop_a/work")), "");
    if (geteuid() == 0 && why_nobody_is_missing().empty()) {
        ASSERT_EQ(symlink(at("safe").c_str(), at("theirs").c_str()), 0);
        ASSERT_EQ(lchown(at("theirs").c_str(), NOBODY, NOBODY), 0);
        EXPECT_EQ(first_changeable_directory(at("theirs/work")), at("theirs"));
        EXPECT_EQ(first_changeable_directory(at("safe/up/../theirs/work")),
                  at("safe/up/../theirs"));
    }
}

// A chain of links is followed as far as the kernel follows one in a path,
// 40 links, and no further.
TEST_F(FirstChangeableDirectoryTest, ChainOfLinksIsFollowedAsFarAsTheKernelFollowsOne) {
    ASSERT_TRUE(make_directory(at("safe")));
    std::string previous = at("safe");
    for (int link = 1; link <= 41; ++link) {
        std::string name = at("link" + std::to_string(link));
        ASSERT_EQ(symlink(previous.c_str(), name.c_str()), 0);
        previous = name;
    }
    EXPECT_EQ(first_changeable_directory(at("link40/work")), "");
    EXPECT_EQ(first_changeable_directory(at("link41/work")), at("link1"));
}

} // namespace
