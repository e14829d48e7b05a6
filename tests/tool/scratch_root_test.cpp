#include "support/tool_test.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Where the scratch root is named: TMPDIR or --tmpdir.
enum class named_by { variable, option };

// Forks an attacker that, as uid 65534, runs `round` with its number again
// and again, `pause_us` apart, until end_attack or, should the test fail
// first, the deadline; it gives up when a round says false. -1 when the fork
// fails.
pid_t attack_as_nobody(const std::function<bool(int round)>& round, int pause_us) {
    pid_t attacker = fork();
    if (attacker == 0) {
        become_nobody_or_exit();
        auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        for (int number = 0; std::chrono::steady_clock::now() < deadline; ++number) {
            if (!round(number)) {
                _exit(1);
            }
            usleep(static_cast<useconds_t>(pause_us));
        }
        _exit(0);
    }
    return attacker;
}

void end_attack(pid_t attacker) {
    kill(attacker, SIGKILL);
    waitpid(attacker, nullptr, 0);
}

class ScratchRootTest : public ToolTest {
  protected:
    // The other user of an attack must reach what it attacks below the
    // scratch directory, which it may then search but not list.
    void let_nobody_through_scratch() const {
        ASSERT_EQ(chmod(scratch.c_str(), 0711), 0);
    }
    run_result build_in(const std::string& root, named_by how) const {
        if (how == named_by::variable) {
            return run_tool(standard_build(), environment_with_tmpdir(root));
        }
        return run_tool(standard_build({"--tmpdir=" + root}));
    }
    std::string refusal(const std::string& directory) const {
        return ">> ERROR: rtsmith: scratch directory " + directory +
               " can be changed by another user\n";
    }
    void expect_refused(const std::string& root, named_by how, const std::string& culprit) const {
        expect_refused_leaving_empty(root, how, culprit, root);
    }
    void expect_refused_leaving_empty(const std::string& root, named_by how,
                                      const std::string& culprit,
                                      const std::string& untouched) const {
        run_result result = build_in(root, how);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, refusal(culprit));
        EXPECT_TRUE(fs::is_empty(untouched));
        EXPECT_FALSE(path_exists(lib + "/rts4761_ml.lib"));
    }
};

// A directory whose group or others may write it is safe only when sticky,
// or, for a group, when the group is its owner's own: group 65534 is not
// root's, and only root may give a directory to it.
TEST_F(ScratchRootTest, WritableDirectoryOnTheWayMustBeSticky) {
    const struct {
        mode_t mode;
        bool shared_group;
        bool builds;
    } cases[] = {
        {0755, false, true}, {01777, false, true}, {0777, false, false},
        {0775, true, false}, {01775, true, true},  {0757, false, false},
    };
    for (named_by how : {named_by::variable, named_by::option}) {
        for (const auto& c : cases) {
            if (c.shared_group && (geteuid() != 0 || !why_nobody_is_missing().empty())) {
                continue;
            }
            SCOPED_TRACE(std::to_string(c.mode) + (how == named_by::option ? " --tmpdir" : ""));
            std::string shared = at("shared");
            fs::create_directories(shared + "/root");
            ASSERT_EQ(chown(shared.c_str(), geteuid(), c.shared_group ? NOBODY : getegid()), 0);
            ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
            if (c.builds) {
                run_result result = build_in(shared + "/root", how);
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
            } else {
                expect_refused(shared + "/root", how, shared);
            }
            fs::remove_all(shared);
            fs::remove(lib + "/rts4761_ml.lib");
        }
    }
}

// What rtsmith makes of a new --tmpdir takes the umask, and in a setgid
// directory that directory's group: made writable by a shared group, it is
// refused like any other, and not left behind.
TEST_F(ScratchRootTest, NewRootIsCheckedOnceMadeAndRemovedWhenRefused) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("give a directory to group " << NOBODY);
    std::string kept = at("kept");
    fs::create_directories(kept);
    ASSERT_EQ(chown(kept.c_str(), 0, NOBODY), 0);
    ASSERT_EQ(chmod(kept.c_str(), 02755), 0);
    mode_t old_mask = umask(002);
    run_result result = build_in(kept + "/new/root", named_by::option);
    umask(old_mask);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, refusal(kept + "/new"));
    EXPECT_TRUE(fs::is_empty(kept));
}

// A --tmpdir that does not exist yet is not made below such a directory.
TEST_F(ScratchRootTest, MissingRootIsNotMadeBelowAWritableDirectory) {
    std::string open_way = at("open");
    fs::create_directories(open_way);
    ASSERT_EQ(chmod(open_way.c_str(), 0777), 0);
    expect_refused_leaving_empty(open_way + "/new/root", named_by::option, open_way, open_way);
}

// Links are followed: the directories on the way as written, and those the
// link leads through, must all be safe.
TEST_F(ScratchRootTest, LinksAreCheckedOnBothSides) {
    std::string open_way = at("open");
    fs::create_directories(open_way + "/root");
    fs::create_directories(at("safe"));
    ASSERT_EQ(chmod(open_way.c_str(), 0777), 0);
    fs::create_directory_symlink(open_way + "/root", at("into_open"));
    fs::create_directory_symlink(at("safe"), open_way + "/out_to_safe");
    expect_refused(at("into_open"), named_by::variable, open_way);
    expect_refused(open_way + "/out_to_safe", named_by::variable, open_way);
    expect_refused(at("into_open"), named_by::option, open_way);
}

// Another user who owns the scratch root, sticky or not, could swap the work
// directory for one with their own command file. They try, all the while.
TEST_F(ScratchRootTest, RootOwnedByAnotherUserIsRefused) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("hand a directory to another user");
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    let_nobody_through_scratch();
    std::string root = at("theirs");
    fs::create_directories(root);
    ASSERT_EQ(chown(root.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(root.c_str(), 01777), 0);
    std::string canary = at("canary");
    pid_t attacker = attack_as_nobody(
        [&](int round) {
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(root, ignored)) {
                std::string work = entry.path().string();
                if (path_exists(work + "/_Makefile.cmd") && !path_exists(work + "/mine")) {
                    fs::rename(work, root + "/taken" + std::to_string(round), ignored);
                    fs::create_directory(work, ignored);
                    write_file(work + "/mine", "");
                    write_file(work + "/_Makefile.cmd", "$(shell touch " + canary + ")\n");
                }
            }
            return true;
        },
        100);
    ASSERT_GE(attacker, 0);
    for (named_by how : {named_by::variable, named_by::option}) {
        expect_refused(root, how, root);
    }
    end_attack(attacker);
    EXPECT_FALSE(path_exists(canary));
}

// The owner of a link may point it elsewhere between the check and any later
// use, even in a sticky directory, and even in one of a group (1770), which
// the kernel's protection of links in sticky directories leaves alone. uid
// 65534 swaps its link all the while between the sticky directory itself and
// a tree of its own, which holds the command file of the --tmpdir work
// directory.
TEST_F(ScratchRootTest, LinkOwnedByAnotherUserIsRefusedWhereverItPoints) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("give a link to another user");
    SKIP_UNLESS_NOBODY_REACHES(scratch);
    let_nobody_through_scratch();
    std::string canary = at("canary");
    for (mode_t mode : {01777u, 01770u}) {
        SCOPED_TRACE(std::to_string(mode));
        std::string sticky = at("sticky");
        std::string theirs = at("theirs");
        std::string link = sticky + "/scratch";
        fs::create_directories(sticky);
        ASSERT_EQ(chown(sticky.c_str(), 0, NOBODY), 0);
        ASSERT_EQ(chmod(sticky.c_str(), mode), 0);
        fs::create_directories(theirs + "/rts4761_ml.lib");
        write_file(theirs + "/rts4761_ml.lib/_Makefile.cmd", "$(shell touch " + canary + ")\n");
        hand_to_nobody(theirs);
        std::string swap = sticky + "/swap";
        pid_t attacker = attack_as_nobody(
            [&](int round) {
                unlink(swap.c_str());
                return symlink((round % 2 == 0 ? sticky : theirs).c_str(), swap.c_str()) == 0 &&
                       rename(swap.c_str(), link.c_str()) == 0;
            },
            50);
        ASSERT_GE(attacker, 0);
        ASSERT_TRUE(eventually([&] { return path_exists(link); })) << "the swapping loop ended";
        for (int round = 0; round < 20; ++round) {
            for (named_by how : {named_by::variable, named_by::option}) {
                run_result result = build_in(link, how);
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.err, refusal(link));
                fs::remove(lib + "/rts4761_ml.lib");
            }
        }
        end_attack(attacker);
        fs::remove_all(sticky);
        fs::remove_all(theirs);
    }
    EXPECT_FALSE(path_exists(canary));
}

// The accounts of the jail: dev (uid 65534, the other user of the tests) has
// a group of its own; sync has "shared" as primary group; staff has no
// members; team lists root and eve.
const char JAIL_PASSWD[] = "root:x:0:0:root:/root:/bin/sh\n"
                           "sync:x:4:1002:sync:/bin:/bin/sync\n"
                           "eve:x:1001:1001::/home/eve:/bin/sh\n"
                           "dev:x:65534:65534::/home/dev:/bin/sh\n";
const char JAIL_GROUP[] = "root:x:0:\n"
                          "staff:x:50:\n"
                          "eve:x:1001:\n"
                          "shared:x:1002:\n"
                          "team:x:1003:root,eve\n"
                          "dev:x:65534:\n";

// rtsmith alone in a root directory of its own, the jail, with the account
// files it reads, an index library and nothing to build: a run that passes
// the scratch root check stops where it looks for the sources.
class JailedScratchRootTest : public ScratchRootTest {
  protected:
    void SetUp() override {
        ScratchRootTest::SetUp();
        SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("enter a root directory of its own");
        if (!needs_no_loader(RTSMITH_BINARY)) {
            GTEST_SKIP() << "rtsmith is not linked statically";
        }
        jail = at("jail");
        for (const char* directory : {"etc", "lib", "tmp", "home/dev"}) {
            fs::create_directories(jail + "/" + directory);
        }
        fs::copy_file(RTSMITH_BINARY, jail + "/rtsmith");
        write_file(jail + "/lib/libc.a", "!<arch>\n");
        write_file(jail + "/etc/passwd", JAIL_PASSWD);
        write_file(jail + "/etc/group", JAIL_GROUP);
        // dev installs into the index directory.
        ASSERT_EQ(chown((jail + "/lib").c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chown((jail + "/home/dev").c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chmod((jail + "/tmp").c_str(), 01777), 0);
    }
    // Runs rtsmith in the jail from `directory`, as dev for `as_dev`, with
    // the scratch root given as `how` says.
    run_result run_jailed(const std::string& root, named_by how, bool as_dev = false,
                          const std::string& directory = "/") const {
        std::vector<std::string> argv = {"/rtsmith", "--pattern=rts4761_ml.lib",
                                         "--index=/lib/libc.a"};
        std::vector<std::string> variables;
        if (how == named_by::variable) {
            variables.push_back("TMPDIR=" + root);
        } else {
            argv.push_back("--tmpdir=" + root);
        }
        launch jailed;
        jailed.new_root = jail;
        jailed.unprivileged = as_dev;
        return run_command(argv, command_environment(variables), directory, jailed);
    }
    void expect_past_the_check(const run_result& result) const {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ">> ERROR: rtsmith: Could not set working directory directory "
                              "/lib/src: No such file or directory\n");
    }
    std::string jail;
};

// A "/" that others may write is refused by its own name, whichever way the
// scratch root is given; sticky, it is safe.
TEST_F(JailedScratchRootTest, RootDirectoryOpenToOthersIsRefused) {
    const std::pair<std::string, named_by> roots[] = {
        {"/tmp", named_by::variable},
        {"", named_by::variable},
        {"/tmp", named_by::option},
        {"/tmp/new", named_by::option},
    };
    for (mode_t mode : {0777u, 01777u}) {
        ASSERT_EQ(chmod(jail.c_str(), mode), 0);
        for (const auto& [root, how] : roots) {
            SCOPED_TRACE(std::to_string(mode) + " " + root +
                         (how == named_by::option ? " --tmpdir" : ""));
            run_result result = run_jailed(root, how);
            if (mode == 0777u) {
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.err, refusal("/"));
                EXPECT_FALSE(path_exists(jail + "/tmp/new"));
            } else {
                expect_past_the_check(result);
            }
        }
    }
}

// With TMPDIR empty the work directory is made in "/", so that is where the
// check looks, not at the current directory.
TEST_F(JailedScratchRootTest, EmptyTmpdirIsCheckedAtTheRootDirectory) {
    fs::create_directories(jail + "/open");
    ASSERT_EQ(chmod((jail + "/open").c_str(), 0777), 0);
    expect_past_the_check(run_jailed("", named_by::variable, false, "/open"));
    ASSERT_EQ(chmod(jail.c_str(), 0775), 0);
    ASSERT_EQ(chown(jail.c_str(), 0, 1002), 0);
    run_result shared_root = run_jailed("", named_by::variable, false, "/open");
    EXPECT_EQ(shared_root.err, refusal("/"));
}

// A directory that its group may write is root's own when the group is
// root's private one, and shared for any other group.
TEST_F(JailedScratchRootTest, GroupWritableDirectoryIsSafeOnlyWithItsOwnersPrivateGroup) {
    const struct {
        const char* what;
        gid_t group;
        bool safe;
    } cases[] = {
        {"root's own group", 0, true},
        {"a group with no members", 50, false},
        {"a group another user has as primary group", 1002, false},
        {"a group with another member", 1003, false},
    };
    for (const auto& c : cases) {
        std::string root = "/home/" + std::to_string(c.group);
        fs::create_directories(jail + root);
        ASSERT_EQ(chown((jail + root).c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod((jail + root).c_str(), 0775), 0);
        for (named_by how : {named_by::variable, named_by::option}) {
            SCOPED_TRACE(std::string(c.what) + (how == named_by::option ? " --tmpdir" : ""));
            run_result result = run_jailed(root, how);
            if (c.safe) {
                expect_past_the_check(result);
            } else {
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.err, refusal(root));
            }
        }
    }
}

// A user with a group of their own and umask 002 makes directories that the
// group may write: theirs and a new --tmpdir are safe, until the group
// lists another member. A refused new --tmpdir is not left behind.
TEST_F(JailedScratchRootTest, UsersOwnGroupUnderUmask002) {
    std::string theirs = jail + "/home/dev/scratch";
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0775), 0);
    mode_t old_mask = umask(002);
    for (bool another_member : {false, true}) {
        write_file(jail + "/etc/group",
                   std::string(JAIL_GROUP) + (another_member ? "devs:x:65534:eve\n" : ""));
        SCOPED_TRACE(another_member ? "with another member" : "alone");
        run_result in_theirs = run_jailed("/home/dev/scratch", named_by::variable, true);
        run_result in_new = run_jailed("/home/dev/work", named_by::option, true);
        if (another_member) {
            EXPECT_EQ(in_theirs.err, refusal("/home/dev/scratch"));
            EXPECT_EQ(in_new.err, refusal("/home/dev/work"));
            EXPECT_FALSE(path_exists(jail + "/home/dev/work"));
        } else {
            expect_past_the_check(in_theirs);
            expect_past_the_check(in_new);
            EXPECT_TRUE(path_exists(jail + "/home/dev/work/rts4761_ml.lib"));
            fs::remove_all(jail + "/home/dev/work");
        }
    }
    umask(old_mask);
}

// "#" would start a make comment and "$" a reference in the command file;
// both must reach make as the path's own bytes.
TEST_F(ScratchRootTest, HashAndDollarInTheRootReachMakeLiterally) {
    std::string root = at("h#a\\#s$d");
    fs::create_directories(root);
    for (named_by how : {named_by::variable, named_by::option}) {
        run_result result = build_in(how == named_by::variable ? root : root + "/scratch", how);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
        fs::remove(lib + "/rts4761_ml.lib");
        fs::remove_all(root + "/scratch");
        EXPECT_TRUE(fs::is_empty(root));
        EXPECT_EQ(entries(scratch), (std::vector<std::string>{"bin", "h#a\\#s$d", "lib", "tmp"}));
        EXPECT_EQ(entries(lib + "/src", true), entries(FIXTURE_DIR "/libsrc", true));
    }
}

// The account files as a private mount namespace shows them to a run whose
// scratch root its group may write (group 0, root's own by the files).
class AccountFilesTest : public ScratchRootTest {
  protected:
    void SetUp() override {
        ScratchRootTest::SetUp();
        SKIP_UNLESS_PRIVATE_MOUNT_NAMESPACE(scratch);
        library = lib + "/rts4761_ml.lib";
        etc = scratch + "/etc";
        team = scratch + "/team";
        fs::create_directories(etc);
        fs::create_directories(team);
        ASSERT_EQ(chown(team.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(team.c_str(), 0775), 0);
        write_file(etc + "/passwd", "root:x:0:0:root:/root:/bin/sh\n");
        use_make_script(std::string(READ_LIB) + "echo made > \"$lib\"");
    }

    // Runs rtsmith with `etc` as /etc, after `wrapper` (such as strace).
    run_result run_with_etc(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& wrapper = {},
                            const std::vector<std::string>& variables = {}) const {
        std::vector<std::string> argv = {host_program("unshare"),
                                         "-m",
                                         host_program("sh"),
                                         "-c",
                                         '\'' + host_program("mount") +
                                             "' --bind \"$0\" /etc && exec \"$@\"",
                                         etc};
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        argv.push_back(RTSMITH_BINARY);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        launch bounded;
        bounded.within_deadline = true;
        return run_command(argv, environment_with_tmpdir(team, variables), scratch, bounded);
    }

    // Another group's line of 1 MiB and `more` bytes, before root's.
    static std::string long_line(size_t more) {
        std::string line = "big:x:60:";
        line += std::string((1u << 20) + more - line.size(), 'a');
        return line + "\nroot:x:0:root\n";
    }

    std::string library;
    std::string etc;
    std::string team;
};

// A group file that is no regular file, or a user name that stands twice
// with two uids, makes the group count as shared: refused, never a crash
// or a hang. The same files with a plain group file build.
TEST_F(AccountFilesTest, WhatCannotBeTrustedIsRefused) {
    const struct {
        const char* what;
        std::function<void()> lay_out;
        bool refused;
    } cases[] = {
        {"a plain group file", [&] { write_file(etc + "/group", "root:x:0:root\n"); }, false},
        {"root's line last, without a newline",
         [&] { write_file(etc + "/group", "staff:x:50:\nroot:x:0:root"); }, false},
        {"a line of the longest length read", [&] { write_file(etc + "/group", long_line(0)); },
         false},
        {"a line one byte longer", [&] { write_file(etc + "/group", long_line(1)); }, true},
        {"a comment line, as the C library passes over",
         [&] { write_file(etc + "/group", "# the groups of this host\nroot:x:0:root\n"); }, false},
        {"a '-' line, which takes out accounts that the files do not show",
         [&] { write_file(etc + "/group", "root:x:0:root\n-staff:::\n"); }, true},
        {"no line for the group", [&] { write_file(etc + "/group", "staff:x:50:\n"); }, true},
        {"a directory", [&] { fs::create_directory(etc + "/group"); }, true},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo((etc + "/group").c_str(), 0644), 0); }, true},
        {"root's name with another uid first",
         [&] {
             write_file(etc + "/group", "root:x:0:root\n");
             write_file(etc + "/passwd",
                        "root:x:1002:1002::/:/bin/sh\nroot:x:0:0:root:/root:/bin/sh\n");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(etc + "/group");
        c.lay_out();
        run_result result = run_with_etc(standard_build());
        if (c.refused) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, refusal(team));
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(read_file(library), "made\n");
        }
        fs::remove(library);
    }
}

// Ten libraries under --all ask the same question of the account files, and
// the group file is read once.
TEST_F(AccountFilesTest, AllReadsTheGroupFileOnce) {
    SKIP_UNLESS_HOST_HAS("strace");
    write_file(etc + "/group", "root:x:0:root\n");
    std::string trace = scratch + "/trace";
    // The leak checker of a sanitizer build cannot work under strace.
    run_result result =
        run_with_etc({"--all", "--index=" + index},
                     {host_program("strace"), "-e", "trace=open,openat", "-o", trace},
                     {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(entries(lib).size(), 12u);
    std::istringstream lines(read_file(trace));
    int opens = 0;
    for (std::string line; std::getline(lines, line);) {
        opens += line.find("\"/etc/group\"") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(opens, 1) << read_file(trace);
}

} // namespace
