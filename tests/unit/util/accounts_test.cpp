#include "util/accounts.h"

#include "support/process.h"
#include "support/scratch.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace {

// root and dev have groups of their own; nobody's primary group is nogroup,
// which sync shares; staff has no members; team lists dev and eve.
const char PASSWD[] = "root:x:0:0:root:/root:/bin/bash\n"
                      "sync:x:4:65534:sync:/bin:/bin/sync\n"
                      "dev:x:1000:1000::/home/dev:/bin/bash\n"
                      "eve:x:1001:1001::/home/eve:/bin/bash\n"
                      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
const char GROUP[] = "root:x:0:\n"
                     "staff:x:50:\n"
                     "dev:x:1000:\n"
                     "eve:x:1001:\n"
                     "team:x:1002:dev,eve\n"
                     "solo:x:1003:dev\n"
                     "nogroup:x:65534:\n";

TEST(AccountsTest, OnlyAGroupOfTheOwnerAloneIsPrivate) {
    const struct {
        const char* what;
        gid_t group;
        uid_t owner;
        bool private_group;
    } cases[] = {
        {"root's own group", 0, 0, true},
        {"a user's own group", 1000, 1000, true},
        {"a group listing the owner alone", 1003, 1000, true},
        {"another user's own group", 1001, 1000, false},
        {"a group without members", 50, 0, false},
        {"a group another user has as primary", 65534, 65534, false},
        {"a group with another member", 1002, 1000, false},
        {"a group with another member, for its other member", 1002, 1001, false},
        {"a group that is not listed", 4242, 1000, false},
        {"an owner who is not listed", 1000, 4242, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_private_group_in(c.group, c.owner, PASSWD, GROUP), c.private_group);
    }
}

// What the files do not say plainly may name someone else.
TEST(AccountsTest, WhatCannotBeReadIsShared) {
    std::string passwd = PASSWD;
    std::string group = GROUP;
    const struct {
        const char* what;
        std::string passwd;
        std::string group;
    } cases[] = {
        {"no files", "", ""},
        {"an entry from elsewhere", passwd + "+::::::\n", group},
        {"a group line without its member field", passwd, "dev:x:1000\n"},
        {"a user id that is no number", passwd + "mallory:x:10x1:1000::/:/bin/sh\n", group},
        {"an id with trailing junk", passwd + "ghost:x:5000x:5000::/:/bin/sh\n", group},
        {"a group id with trailing junk", passwd, group + "ghosts:x:5000x:\n"},
        {"a primary group that is no number", passwd + "mallory:x:1005:::/:/bin/sh\n", group},
        {"a second line with the same id and another member", passwd, group + "devs:x:1000:eve\n"},
        {"a first line with the same id and another member", passwd, "devs:x:1000:eve\n" + group},
    };
    EXPECT_TRUE(is_private_group_in(1000, 1000, passwd, group));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(is_private_group_in(1000, 1000, c.passwd, c.group));
    }
}

// A uid may go by two names, and the group may list either.
TEST(AccountsTest, TheOwnerMayBeListedByAnyOfItsNames) {
    std::string passwd = std::string(PASSWD) + "toor:x:0:0:root:/root:/bin/sh\n";
    EXPECT_TRUE(is_private_group_in(0, 0, passwd, "root:x:0:toor,root\n"));
    EXPECT_FALSE(is_private_group_in(0, 0, passwd, "root:x:0:toor,dev\n"));
}

// A name that stands on two lines with two uids names two users: a group
// that lists it lists someone besides the owner, whichever line comes first.
TEST(AccountsTest, ANameWithTwoUidsIsTwoUsers) {
    const char GROUP_OF_ROOT[] = "root:x:0:root\n";
    const char ROOT[] = "root:x:0:0:root:/root:/bin/sh\n";
    const char IMPOSTOR[] = "root:x:1002:1002::/:/bin/sh\n";
    EXPECT_TRUE(is_private_group_in(0, 0, ROOT, GROUP_OF_ROOT));
    EXPECT_FALSE(is_private_group_in(0, 0, std::string(IMPOSTOR) + ROOT, GROUP_OF_ROOT));
    EXPECT_FALSE(is_private_group_in(0, 0, std::string(ROOT) + IMPOSTOR, GROUP_OF_ROOT));
}

// The answers of this host's account files are kept for each question, the
// group and the owner together: none is taken for another's.
TEST(AccountsTest, EachQuestionKeepsItsOwnAnswer) {
    std::string passwd = read_file("/etc/passwd");
    std::string groups = read_file("/etc/group");
    const struct {
        gid_t group;
        uid_t owner;
    } questions[] = {{0, 0}, {0, 65534}, {0, 0}, {65534, 0}, {0, 0}};
    std::string expected;
    for (const auto& q : questions) {
        expected += is_private_group_in(q.group, q.owner, passwd, groups) ? 'y' : 'n';
    }
    if (expected.find('y') == std::string::npos || expected.find('n') == std::string::npos) {
        GTEST_SKIP() << "this host's account files answer every question alike: " << expected;
    }
    run_result asked = run_in_child([&] {
        for (const auto& q : questions) {
            putchar(is_private_group(q.group, q.owner) ? 'y' : 'n');
        }
    });
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out, expected);
}

} // namespace
