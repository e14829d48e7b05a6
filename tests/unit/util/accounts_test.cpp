#include "util/accounts.h"

#include "support/process.h"
#include "support/scratch.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// root and dev have groups of their own; nobody's primary group is nogroup,
// which sync shares; staff has no members; team lists dev and eve; lone's
// primary group has no line.
const char PASSWD[] = "root:x:0:0:root:/root:/bin/bash\n"
                      "sync:x:4:65534:sync:/bin:/bin/sync\n"
                      "dev:x:1000:1000::/home/dev:/bin/bash\n"
                      "eve:x:1001:1001::/home/eve:/bin/bash\n"
                      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                      "lone:x:1005:1005::/home/lone:/bin/sh\n";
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
        {"a primary group id without a group line", 1005, 1005, false},
        {"an owner who is not listed", 1000, 4242, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_private_group_in(c.group, c.owner, PASSWD, GROUP), c.private_group);
    }
}

// What the files do not say plainly may name someone else. The lines that
// the C library passes over name nobody: comments, and lines that cannot be
// parsed. A blank before a name does not hide the line.
TEST(AccountsTest, WhatTheFilesSayAsTheCLibraryReadsThem) {
    std::string passwd = PASSWD;
    std::string group = GROUP;
    const struct {
        const char* what;
        std::string passwd;
        std::string group;
        bool private_group;
    } cases[] = {
        {"the plain files", passwd, group, true},
        {"no files", "", "", false},
        {"users from a directory service", passwd + "+::::::\n", group, false},
        {"groups from a directory service", passwd, group + "+:::\n", false},
        {"users taken out by a directory service", passwd + "-eve::::::\n", group, false},
        {"groups taken out by a directory service", passwd, group + "-team:::\n", false},
        {"a user line of four fields", passwd + "dev2:x:1006:1000\n", group, false},
        {"a comment indented by a tab", "\t#eve:x:1001:1000::/:/bin/sh\n" + passwd, group, true},
        {"a second line with the same id and another member", passwd, group + "devs:x:1000:eve\n",
         false},
        {"a member line after blanks", passwd, group + " devs:x:1000:eve\n", false},
        {"a comment in the group file", passwd, "# dev:x:1000:eve\n" + group, true},
        {"a comment in the password file", "  #eve:x:1001:1000::/:/bin/sh\n" + passwd, group, true},
        {"a group line without its member field", passwd, group + "devs:x:1000\n", true},
        {"a user id that is no number", passwd + "mallory:x:10x1:1000::/:/bin/sh\n", group, true},
        {"an id with trailing junk", passwd + "ghost:x:5000x:1000::/:/bin/sh\n", group, true},
        {"a group id with trailing junk", passwd, group + "ghosts:x:1000x:eve\n", true},
        {"the group's one line, with trailing junk in its id", passwd, "dev:x:1000x:\n", false},
        {"a primary group that is no number", passwd + "mallory:x:1005:::/:/bin/sh\n", group, true},
        {"a first line with the same id and another member", passwd, "devs:x:1000:eve\n" + group,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_private_group_in(1000, 1000, c.passwd, c.group), c.private_group);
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

// A user belongs to its primary group and to each group that lists any of
// its names, and to no other.
TEST(AccountsTest, MembersAreThoseThePrimaryGroupOrAListNames) {
    std::string passwd = std::string(PASSWD) + "dev2:x:1000:1000::/:/bin/sh\n";
    const struct {
        const char* what;
        gid_t group;
        uid_t user;
        bool member;
    } cases[] = {
        {"its primary group", 1000, 1000, true},
        {"a group that lists it", 1002, 1001, true},
        {"a group that lists it alone", 1003, 1000, true},
        {"a group without it", 1001, 1000, false},
        {"a group without members", 50, 1000, false},
        {"a user who is not listed", 1002, 4242, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_group_member_in(c.group, c.user, passwd, GROUP), c.member);
    }
    // Listed by the other name that its uid goes by.
    EXPECT_TRUE(is_group_member_in(1004, 1000, passwd, "devs:x:1004:dev2\n"));
    // After a line that brings in accounts we cannot see, nothing is sure.
    EXPECT_FALSE(is_group_member_in(1000, 1000, passwd + "+::::::\n", GROUP));
    EXPECT_FALSE(is_group_member_in(1002, 1001, passwd, std::string(GROUP) + "+:::\n"));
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

// The system's account files, read once for each question and kept: changed
// between two questions alike, they give the first answer again. The test
// shows its own files at /etc, in a private mount namespace.
using SystemAccountFilesTest = ScratchTest;

TEST_F(SystemAccountFilesTest, EachQuestionReadsTheFilesOnce) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, for a private mount namespace";
    }
    ASSERT_EQ(mkdir(at("etc").c_str(), 0755), 0);
    write_file(at("etc/passwd"), PASSWD);
    write_file(at("etc/group"), GROUP);
    const int no_namespace = 77;
    run_result asked = run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(at("etc").c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
            _exit(no_namespace);
        }
        for (const char* group_file : {GROUP, "solo:x:1003:dev,eve\nteam:x:1002:\n"}) {
            write_file("/etc/group", group_file);
            putchar(is_private_group(1003, 1000) ? 'y' : 'n');
            putchar(is_group_member(1002, 1001) ? 'y' : 'n');
        }
    });
    if (asked.status == no_namespace) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out, "yyyy");
}

} // namespace
