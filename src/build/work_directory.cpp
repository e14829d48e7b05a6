#include "build/work_directory.h"

#include "build/hidden_names.h"
#include "build/lock_wait.h"
#include "build/scratch_root.h"
#include "process/endings.h"
#include "process/fd.h"
#include "process/report.h"
#include "util/directory.h"
#include "util/path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char* const WORK_DIRECTORY_TEMPLATE = "QX_RTSMITHXXXXXX";

namespace {

// The mark of a build in a reused work directory, which holds the pid of the
// run that builds.
std::string in_use_mark(const work_directory& work) {
    return splice(work.path, in_use_mark_name());
}

// The mode of every work directory, as mkdtemp makes a unique one.
const mode_t PRIVATE_MODE = 0700;

// Makes `path` when missing and takes an exclusive lock on it, waiting for
// any other run that holds one. The name is predictable and the scratch root
// may be shared, so only the user's own real directory is used, and only by
// us: anyone who may open it can hold its lock (flock needs no more) and make
// every later run wait for ever, so it is made 0700, and one that an earlier
// run left open is closed. The run that held the lock may have removed the
// directory while we waited: then the lock is on something that no longer has
// this name, and we start over.
//
// The descriptor is inherited by the keeper of make's run, by make and by what
// it runs, so the lock is held until the last process of the build has ended.
owned_fd lock_own_directory_or_die(const std::string& path) {
    bool announced = false;
    while (true) {
        if (!directory_exists(path) && mkdir(path.c_str(), PRIVATE_MODE) != 0) {
            // What is in the way is reported as for any directory we make.
            make_directory_or_die(path);
        }
        owned_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (!fd.is_open() && errno == ENOENT) {
            continue;
        }
        struct stat held;
        if (!fd.is_open() || fstat(fd.get(), &held) != 0 || held.st_uid != geteuid()) {
            die("work directory %s is not a directory owned by the current user\n", path.c_str());
        }
        if ((held.st_mode & 0777) != PRIVATE_MODE && fchmod(fd.get(), PRIVATE_MODE) != 0) {
            die("could not make work directory %s private: %s\n", path.c_str(), error_text(errno));
        }
        named_lock outcome = lock_while_named(fd.get(), path, [&](int directory) {
            return lock_saying_when_waiting(
                directory, "waiting for work directory " + path + ", in use by another run\n",
                announced);
        });
        if (outcome == named_lock::not_taken) {
            die("could not lock work directory %s: %s\n", path.c_str(), error_text(errno));
        }
        if (outcome == named_lock::held) {
            return fd;
        }
    }
}

} // namespace

work_directory make_temp_directory_or_die(const std::string& tmpdir, bool user_defined_tmpdir,
                                          const std::string& library_file) {
    work_directory work;
    check_scratch_root_or_die(tmpdir);
    if (user_defined_tmpdir) {
        // What we make of the root is ours, but the umask may leave it open
        // to the group.
        if (!directory_exists(tmpdir)) {
            std::vector<std::string> made = missing_directories(tmpdir);
            make_directory_or_die(tmpdir);
            check_scratch_root_or_die(tmpdir, made);
        }
        work.path = splice(tmpdir, library_file);
        work.lock = lock_own_directory_or_die(work.path);
        return work;
    }
    if (!make_unique_directory(splice(tmpdir, WORK_DIRECTORY_TEMPLATE), work.path)) {
        die("Could not create temp directory in %s: %s\n", tmpdir.c_str(), error_text(errno));
    }
    return work;
}

bool mark_in_use_or_die(const work_directory& work) {
    std::string mark = in_use_mark(work);
    struct stat left;
    bool abandoned = lstat(mark.c_str(), &left) == 0;
    // Remembered before it exists, so that no ending can leave it behind.
    remember_leftover(leftover::work_directory_mark, mark);
    unlink(mark.c_str());
    owned_fd fd(open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    std::string text = std::to_string(getpid()) + "\n";
    if (!fd.is_open() || !write_fully(fd.get(), text.data(), text.size()) || !fd.close()) {
        die_of_open_error(mark, "w", errno);
    }
    return abandoned;
}

void clear_in_use_mark(const work_directory& work) {
    forget_leftover(leftover::work_directory_mark);
    unlink(in_use_mark(work).c_str());
}

void release_work_directory(work_directory& work) {
    work.lock.close();
}
