#include "support/tool_test.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The install beside the libraries: what it leaves there, and the sweep of
// the temporaries that killed installs left.
using InstallSweepTest = ToolTest;

// Only what an install of ours left beside the libraries is swept: a user's
// file or FIFO named like an install temporary stays.
TEST_F(InstallSweepTest, SweepLeavesFilesNamedLikeATemporary) {
    write_file(lib + "/.rtsmith-backup", "the user's own\n");
    ASSERT_EQ(mkfifo((lib + "/.rtsmith-fifo01").c_str(), 0600), 0);
    // Files with a temporary's mode that are still not ours to take: a
    // longer name, a temporary with a second name, another user's file.
    std::vector<std::string> private_files = {".rtsmith-Longer12", ".rtsmith-Link01"};
    if (geteuid() == 0 && why_nobody_is_missing().empty()) {
        private_files.emplace_back(".rtsmith-Their1");
    }
    for (const std::string& name : private_files) {
        write_file(lib + "/" + name, "kept\n");
        ASSERT_EQ(chmod((lib + "/" + name).c_str(), 0600), 0);
    }
    ASSERT_EQ(link((lib + "/.rtsmith-Link01").c_str(), (scratch + "/second_name").c_str()), 0);
    if (private_files.size() == 3) {
        ASSERT_EQ(chown((lib + "/.rtsmith-Their1").c_str(), NOBODY, NOBODY), 0);
    }
    launch bounded;
    bounded.within_deadline = true;
    run_result result = run_tool(standard_build(), environment(), bounded);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(lib + "/.rtsmith-backup"), "the user's own\n");
    EXPECT_TRUE(path_exists(lib + "/.rtsmith-fifo01"));
    for (const std::string& name : private_files) {
        EXPECT_EQ(read_file(lib + "/" + name), "kept\n") << name;
    }
}

// The sweep of install temporaries takes only what a killed copy of ours
// left: a user's file whose name merely begins alike stays, and so does a
// FIFO named like a temporary, which the install never waits for.
TEST_F(InstallSweepTest, SweepLeavesWhatIsNotOurs) {
    std::string notes = lib + "/.rtsmith-notes2024";
    std::string fifo = lib + "/.rtsmith-Fq3x9Z";
    write_file(notes, "notes");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    launch bounded;
    bounded.within_deadline = true;
    run_result result = run_tool(standard_build(), environment(), bounded);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(archive_members(lib + "/rts4761_ml.lib"), ML_MEMBERS);
    EXPECT_EQ(read_file(notes), "notes");
    struct stat status;
    ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// A run killed while it copies leaves its temporary; the next install into
// that directory takes it away, and never a lock file or the temporary of a
// run that still copies.
TEST_F(InstallSweepTest, NextInstallRemovesTheTemporaryOfAKilledCopy) {
    // The new library, its copy in the work directory that the killed run
    // leaves behind, and the one in the next run's work directory.
    USE_SHM(3 * (64ul << 20) + (1ul << 20));
    use_make_copying(std::string(64 << 20, 'n'));
    std::string other_lock = lib + "/.rtsmith-0123456789abcdef.lock";
    write_file(other_lock, "");
    auto temporary = [&] { return copy_under_way(lib); };
    launch killed;
    killed.while_running = [&](pid_t run) {
        EXPECT_TRUE(eventually(temporary));
        kill(run, SIGKILL);
    };
    std::vector<std::string> arguments = standard_build();
    run_tool(arguments, environment_with_tmpdir(shm), killed);
    ASSERT_TRUE(temporary());
    // The temporary of a copy that another run is making meanwhile: locked,
    // and at the mode of one that is not flushed yet. The install does not
    // wait for it: the test lets go of it only once the install has ended,
    // or waits for its lock.
    std::string in_use = lib + "/.rtsmith-Zq4r7W";
    write_file(in_use, "");
    ASSERT_EQ(chmod(in_use.c_str(), 0600), 0);
    int held = open(in_use.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    bool waited = false;
    launch watched;
    watched.while_running = [&](pid_t run) {
        EXPECT_TRUE(eventually([&] {
            waited = runs_waiting_in(lib) > 0;
            return waited || process_state(run) == 'Z';
        }));
        close(held);
    };
    run_result next = run_tool(arguments, environment_with_tmpdir(shm), watched);
    EXPECT_FALSE(waited) << "the install waited for the lock of another run's temporary";
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(files_beside(lib),
              (std::vector<std::string>{".rtsmith-0123456789abcdef.lock", ".rtsmith-Zq4r7W"}));
    EXPECT_EQ(fs::file_size(lib + "/rts4761_ml.lib"), 64u << 20);
}

// A set-group-ID toolchain directory gives its group to what is made in it:
// the installed library gets it too, by the rename and by the copy.
TEST_F(InstallSweepTest, SetGroupIdDirectoryGivesItsGroupOnBothRoads) {
    SKIP_UNLESS_ROOT_GIVES_TO_NOBODY("give files to another user and another group");
    std::string library = lib + "/rts4761_ml.lib";
    USE_SHM(1ul << 20);
    use_make_script(std::string(READ_LIB) + "echo made > \"$lib\"");
    ASSERT_EQ(chown(lib.c_str(), 0, NOBODY), 0);
    ASSERT_EQ(chmod(lib.c_str(), 02775), 0);
    mode_t mask = umask(0);
    umask(mask);
    for (const std::string& root : {tmp, shm}) {
        SCOPED_TRACE(root == tmp ? "renamed" : "copied");
        run_result result = run_tool(standard_build(), environment_with_tmpdir(root));
        EXPECT_EQ(result.status, 0) << result.err;
        struct stat installed;
        ASSERT_EQ(stat(library.c_str(), &installed), 0);
        EXPECT_EQ(installed.st_gid, NOBODY);
        EXPECT_EQ(installed.st_mode & 07777, 0666 & ~mask);
        fs::remove(library);
    }
}

} // namespace
