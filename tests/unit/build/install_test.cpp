#include "build/install.h"

#include "support/host.h"
#include "support/process.h"
#include "support/scratch.h"

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// Another run's sweep, as it may come between the making of an install
// temporary and its lock: while this is set, the next lock asked for a
// temporary finds that temporary's name taken away first.
bool sweep_before_the_next_lock = false;

} // namespace

// Every lock that the program takes comes here, by the name of the system's
// call, and goes on to that call.
extern "C" int lock_after_a_sweep(int fd, int operation) __asm__("flock");
extern "C" int lock_after_a_sweep(int fd, int operation) {
    if (sweep_before_the_next_lock) {
        std::error_code error;
        std::filesystem::path path =
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        if (!error && path.filename().string().rfind(".rtsmith-", 0) == 0) {
            sweep_before_the_next_lock = false;
            unlink(path.c_str());
        }
    }
    return static_cast<int>(syscall(SYS_flock, fd, operation));
}

namespace {

class LibraryFileTest : public ScratchTest {
  protected:
    // What a directory holds, "." and ".." aside, so that no temporary file
    // is left behind unnoticed.
    int entry_count(const std::string& directory) const {
        int count = 0;
        DIR* listing = opendir(directory.c_str());
        while (dirent* entry = readdir(listing)) {
            std::string entry_name = entry->d_name;
            count += entry_name != "." && entry_name != ".." ? 1 : 0;
        }
        closedir(listing);
        return count;
    }
};

// copy_or_die in a child, as it ends the process that fails it.
void copy_in_child(const std::string& from, const std::string& to) {
    run_result copied = run_in_child([&] { copy_or_die(from, to, "a configuration"); });
    EXPECT_EQ(copied.status, 0) << copied.err;
}

std::string content_of_size(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>('a' + i % 23);
    }
    return content;
}

TEST_F(LibraryFileTest, RenameMovesTheFileWithinOneFileSystem) {
    write_file(at("from"), "library");
    copy_in_child(at("from"), at("to"));
    EXPECT_EQ(read_file(at("to")), "library");
    EXPECT_FALSE(path_exists(at("from")));
    copy_in_child(at("to"), at("to"));
    EXPECT_EQ(read_file(at("to")), "library");
}

// `shm` lies on another file system than the scratch directory, so the
// rename fails and the content must be copied.
class CrossFileSystemTest : public LibraryFileTest {
  protected:
    void SetUp() override {
        LibraryFileTest::SetUp();
        USE_SHM(1ul << 20);
    }
};

// The copy's sendfile window and the buffer of its plain read/write copy.
const size_t WINDOW = 1 << 20;
const size_t BUFFER = 128 << 10;

// A file system of 64 KiB at `directory`, seen by this process alone; false
// where the process may not mount one.
bool mount_small_file_system(const std::string& directory) {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("rtsmith_test", directory.c_str(), "tmpfs", 0, "size=64k") == 0;
}

// Prints how many bytes this process has written by any system call.
void print_bytes_written() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = -1;
    while (io >> key >> value && key != "wchar:") {
    }
    printf("%ld bytes written\n", value);
}

// Each test runs with sendfile allowed and refused.
class CopyTest : public CrossFileSystemTest, public testing::WithParamInterface<bool> {
  protected:
    // Runs `copy` in a child, where sendfile is refused when the parameter
    // says so.
    run_result run_copy(const std::function<void()>& copy) const {
        return run_in_child([&] {
            if (GetParam()) {
                fail_system_call({__NR_sendfile, EINVAL});
            }
            copy();
        });
    }
};

TEST_P(CopyTest, CopiesEveryWindowAndBufferSize) {
    const size_t sizes[] = {0,          1,      BUFFER - 1,          BUFFER,
                            BUFFER + 1, WINDOW, WINDOW + BUFFER + 1, 3 * WINDOW + 5};
    run_result copied = run_copy([&] {
        for (size_t size : sizes) {
            std::string from = shm + "/from" + std::to_string(size);
            write_file(from, content_of_size(size));
            copy_or_die(from, at("to" + std::to_string(size)), "a configuration");
        }
    });
    ASSERT_EQ(copied.status, 0) << copied.err;
    for (size_t size : sizes) {
        std::string content = content_of_size(size);
        EXPECT_EQ(read_file(at("to" + std::to_string(size))), content) << size;
        EXPECT_EQ(read_file(shm + "/from" + std::to_string(size)), content) << size;
    }
    EXPECT_EQ(entry_count(scratch), static_cast<int>(std::size(sizes)));
}

TEST_P(CopyTest, FailedWriteLeavesTheDestinationAsItWas) {
    std::string from = shm + "/big";
    write_file(from, content_of_size(2 * WINDOW));
    write_file(at("to"), "old library");
    run_result result = run_copy([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {WINDOW + BUFFER / 2, WINDOW + BUFFER / 2};
        setrlimit(RLIMIT_FSIZE, &limit);
        copy_or_die(from, at("to"), "a configuration");
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: fwrite error on " + at("to") + ": File too large\n");
    EXPECT_EQ(read_file(at("to")), "old library");
    EXPECT_EQ(entry_count(scratch), 1);
}

// The whole size is reserved first, so a full disk is reported before any
// data is written: the report is all the copy writes.
TEST_P(CopyTest, FullFileSystemIsReportedBeforeAnyDataIsWritten) {
    std::string from = shm + "/big";
    write_file(from, content_of_size(WINDOW));
    std::string small = at("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    std::string to = small + "/lib";
    // The small file system lives as long as the child that mounted it, so
    // that child looks at it after the copy and prints what it saw.
    run_result seen = run_in_child([&] {
        if (!mount_small_file_system(small)) {
            _exit(77);
        }
        write_file(to, "old library");
        run_result copy = run_copy([&] {
            atexit(print_bytes_written);
            copy_or_die(from, to, "a configuration");
        });
        printf("status %d\n%s%s%s\n%d entries\n", copy.status, copy.err.c_str(), copy.out.c_str(),
               read_file(to).c_str(), entry_count(small));
    });
    if (seen.status == 77) {
        GTEST_SKIP() << "no file system of our own can be mounted here";
    }
    std::string report = ">> ERROR: rtsmith: fwrite error on " + to + ": No space left on device\n";
    EXPECT_EQ(seen.out, "status 1\n" + report + std::to_string(report.size()) +
                            " bytes written\nold library\n1 entries\n");
}

INSTANTIATE_TEST_SUITE_P(Sendfile, CopyTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& parameter) {
                             return parameter.param ? "Refused" : "Allowed";
                         });

// So it is on both roads: a rename that fails is no install.
TEST_F(CrossFileSystemTest, MissingDestinationDirectoryOrADirectoryAtTheDestination) {
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    for (const std::string& from : {shm + "/from", at("from")}) {
        SCOPED_TRACE(from);
        write_file(from, "x");
        run_result missing =
            run_in_child([&] { copy_or_die(from, at("no/lib"), "a configuration"); });
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.err, ">> ERROR: rtsmith: could not open " + at("no/lib") +
                                   " with mode wb: No such file or directory\n");

        run_result directory =
            run_in_child([&] { copy_or_die(from, at("dir"), "a configuration"); });
        EXPECT_EQ(directory.status, 1);
        EXPECT_EQ(directory.err, ">> ERROR: rtsmith: could not open " + at("dir") +
                                     " with mode wb: Is a directory\n");
        EXPECT_TRUE(entries(at("dir")).empty());
        EXPECT_EQ(read_file(from), "x");
    }
    EXPECT_EQ(entries(scratch), (std::vector<std::string>{"dir", "from"}));
}

// An install takes one of two roads: a rename within the scratch directory's
// file system, or a copy from another one. Both must end alike.
class InstallTest : public CrossFileSystemTest {
  protected:
    std::string built(bool across) const {
        return across ? shm + "/built" : at("built");
    }
};

// A new library takes what the umask leaves of 0666; one that replaces
// another takes all the bits of the one it replaces, set-id bits too;
// neither keeps what make gave it.
TEST_F(InstallTest, ModeOnBothRoads) {
    const struct {
        mode_t mask;
        int before; // -1: no library before
        mode_t mode;
    } cases[] = {
        {077, -1, 0600}, {002, -1, 0664}, {022, -1, 0644}, {022, 0640, 0640}, {022, 02775, 02775},
    };
    for (bool across : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(across ? "copied" : "renamed") + ", umask " +
                         std::to_string(c.mask) + ", before " + std::to_string(c.before));
            write_file(built(across), "new");
            ASSERT_EQ(chmod(built(across).c_str(), 0751), 0);
            if (c.before >= 0) {
                write_file(at("new.lib"), "old");
                ASSERT_EQ(chmod(at("new.lib").c_str(), static_cast<mode_t>(c.before)), 0);
                ASSERT_EQ(mode_bits(at("new.lib")), c.before) << "set-id bits refused here";
            }
            run_result installed = run_in_child([&] {
                umask(c.mask);
                copy_or_die(built(across), at("new.lib"), "a configuration");
            });
            ASSERT_EQ(installed.status, 0) << installed.err;
            EXPECT_EQ(mode_bits(at("new.lib")), static_cast<int>(c.mode));
            EXPECT_EQ(read_file(at("new.lib")), "new");
            // What was copied, such as a library kept in its work directory,
            // keeps the bits it had.
            if (across) {
                EXPECT_EQ(mode_bits(built(across)), 0751);
            }
            unlink(at("new.lib").c_str());
        }
    }
}

// The data is flushed before the rename, which a failed flush then never
// makes, and the directory after it, so that a failed flush there comes
// with the new library in place. Either failure is reported, and no
// temporary stays.
TEST_F(InstallTest, FailedFlushIsReportedInItsPlaceOnBothRoads) {
    const struct {
        const char* flush;
        int system_call;
        bool replaced;
    } flushes[] = {
        {"data", __NR_fdatasync, false},
        {"directory", __NR_fsync, true},
    };
    std::string to = at("to.lib");
    for (bool across : {false, true}) {
        for (const auto& f : flushes) {
            SCOPED_TRACE(std::string(across ? "copied, " : "renamed, ") + f.flush);
            write_file(built(across), "new");
            write_file(to, "old");
            run_result result = run_in_child([&] {
                fail_system_call({f.system_call, EIO});
                copy_or_die(built(across), to, "a configuration");
            });
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err,
                      ">> ERROR: rtsmith: fwrite error on " + to + ": Input/output error\n");
            EXPECT_EQ(read_file(to), f.replaced ? "new" : "old");
            std::vector<std::string> left = {"to.lib"};
            if (!across && !f.replaced) {
                left.insert(left.begin(), "built");
            }
            EXPECT_EQ(entries(scratch), left);
            unlink(built(across).c_str());
        }
    }
}

// Where the file system takes no lock (NFS without its lock service), the
// copy goes on without one: a temporary that cannot be locked is not taken
// for one that a sweep removed, and made again and again.
TEST_F(InstallTest, CopyGoesOnWhereNoLockCanBeTaken) {
    write_file(built(true), "new");
    std::string to = at("to.lib");
    run_result installed = run_in_child([&] {
        fail_system_call({__NR_flock, ENOLCK});
        copy_or_die(built(true), to, "a configuration");
    });
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(entries(scratch), std::vector<std::string>{"to.lib"});
    EXPECT_EQ(read_file(to), "new");
}

// A copy killed while it flushes leaves its temporary at the mode it was
// made with, so that the next install into that directory sweeps it.
TEST_F(InstallTest, CopyKilledInItsFlushLeavesATemporaryThatTheNextInstallSweeps) {
    write_file(built(true), "new");
    std::string to = at("to.lib");
    run_result killed = run_in_child([&] {
        umask(022);
        fail_system_call({__NR_fdatasync, 0, true});
        copy_or_die(built(true), to, "a configuration");
    });
    EXPECT_EQ(ending_of(killed), "signal " + std::to_string(SIGSYS));
    std::vector<std::string> left = entries(scratch);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(mode_bits(at(left[0])), 0600);
    copy_in_child(built(true), to);
    EXPECT_EQ(entries(scratch), std::vector<std::string>{"to.lib"});
    EXPECT_EQ(read_file(to), "new");
}

// A temporary that another run's sweep takes between its making and its lock
// is made again, and the copy goes on in the new one.
TEST_F(InstallTest, TemporarySweptBeforeItsLockIsMadeAgain) {
    write_file(built(true), "new");
    std::string to = at("to.lib");
    run_result installed = run_in_child([&] {
        sweep_before_the_next_lock = true;
        copy_or_die(built(true), to, "a configuration");
        printf("%s", sweep_before_the_next_lock ? "no sweep came\n" : "");
    });
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "");
    EXPECT_EQ(read_file(to), "new");
    EXPECT_EQ(entries(scratch), std::vector<std::string>{"to.lib"});
}

TEST_F(InstallTest, MissingSourceCreatesNothing) {
    run_result result =
        run_in_child([&] { copy_or_die(at("missing"), at("to"), "a configuration"); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, ">> ERROR: rtsmith: could not open " + at("missing") +
                              " with mode rb: No such file or directory\n");
    EXPECT_FALSE(path_exists(at("to")));
}

} // namespace
