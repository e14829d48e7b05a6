#include "build/destination_lock.h"

#include "build/hidden_names.h"
#include "build/lock_wait.h"
#include "process/endings.h"
#include "process/fd.h"
#include "util/accounts.h"
#include "util/directory.h"
#include "util/file.h"
#include "util/path.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Never through a link, and never waiting for a writer on a FIFO that
// someone put at the name. Where flock is a lock on a byte range (NFS), an
// exclusive lock needs a descriptor open for writing, so the file is opened
// for writing wherever we may, and for reading only where we may not.
const int LOCK_FILE_FLAGS = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Who may write a directory, as its mode says; root may write any.
struct directory_writers {
    // The directory's owner, and whether its mode lets the owner write.
    uid_t owner;
    bool owner_writes;
    // The directory's group, when its mode lets the group write.
    std::optional<gid_t> group;
    // Whether its mode lets everyone write.
    bool everyone;
};

directory_writers writers_of(const struct stat& directory) {
    directory_writers writers = {directory.st_uid, (directory.st_mode & S_IWUSR) != 0, std::nullopt,
                                 (directory.st_mode & S_IWOTH) != 0};
    if ((directory.st_mode & S_IWGRP) != 0) {
        writers.group = directory.st_gid;
    }
    return writers;
}

// The mode that gives a lock file to the `writers` of its directory and to
// nobody else: its owner, the writing group when the file has that group,
// everyone when everyone may write there.
mode_t lock_file_mode(const directory_writers& writers, gid_t file_group) {
    mode_t mode = 0600;
    if (writers.group == file_group) {
        mode |= 0060;
    }
    if (writers.everyone) {
        mode |= 0066;
    }
    return mode;
}

// Brings the open lock file `fd` to the mode that lock_file_mode gives it,
// without the access list that a default ACL of the directory hands every new
// file: that list would let readers in, and a reader can hold the lock as
// well as a writer. Only its owner (or root) can; for anyone else the file
// stays as its owner, who may write the directory, left it.
void restrict_lock_file(int fd, const struct stat& file, const directory_writers& writers) {
    if (file.st_uid != geteuid() && geteuid() != 0) {
        return;
    }
    // Nothing to remove where there is no list, or no file system support.
    fremovexattr(fd, "system.posix_acl_access");
    fchmod(fd, lock_file_mode(writers, file.st_gid));
}

bool give(int fd, uid_t owner, gid_t group) {
    return fchown(fd, owner, group) == 0;
}

// Gives a new lock file to the `writers` of its directory: root makes it the
// directory owner's, and the writing group gets it when the file can be
// given to it (a member of the group can; anyone else keeps it to
// themselves).
void give_to_directory_writers(int fd, const directory_writers& writers) {
    const uid_t same_owner = static_cast<uid_t>(-1);
    const gid_t same_group = static_cast<gid_t>(-1);
    uid_t owner = geteuid() == 0 ? writers.owner : same_owner;
    gid_t group = writers.group.value_or(same_group);
    if (!give(fd, owner, group) && group != same_group) {
        give(fd, owner, same_group);
    }
}

// Whether the owner of a lock file could have made it: one of the `writers`
// of its directory. A file of anyone else at the lock's name is not the lock.
bool owned_by_a_writer(uid_t owner, const directory_writers& writers) {
    if (owner == 0 || owner == geteuid() || writers.everyone ||
        (owner == writers.owner && writers.owner_writes)) {
        return true;
    }
    return writers.group.has_value() && is_group_member(*writers.group, owner);
}

// Whether the open `fd` may be used as the lock file in `directory`: a
// regular file with no other name, where another name would let whoever
// linked it have us empty, write and read a file of theirs, or of anyone.
bool usable_lock_file(int fd, const directory_writers& writers, struct stat& file) {
    return fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_nlink == 1 &&
           owned_by_a_writer(file.st_uid, writers);
}

bool open_for_writing(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

// Opens an existing lock file at `path`, for writing where we may.
owned_fd open_existing_lock_file(const std::string& path) {
    owned_fd fd(open(path.c_str(), O_RDWR | LOCK_FILE_FLAGS));
    if (!fd.is_open() && (errno == EACCES || errno == EROFS)) {
        fd = owned_fd(open(path.c_str(), O_RDONLY | LOCK_FILE_FLAGS));
    }
    return fd;
}

// Opens the lock file at `path`, making it when it is missing and
// `may_create` and giving it to the `writers` of its directory; none open
// when there is none we can open.
owned_fd open_lock_file(const std::string& path, bool may_create,
                        const directory_writers& writers) {
    while (true) {
        owned_fd fd = open_existing_lock_file(path);
        if (fd.is_open() || errno != ENOENT || !may_create) {
            return fd;
        }
        fd = owned_fd(open(path.c_str(), O_RDWR | LOCK_FILE_FLAGS | O_CREAT | O_EXCL, 0600));
        if (fd.is_open()) {
            give_to_directory_writers(fd.get(), writers);
            return fd;
        }
        if (errno != EEXIST) {
            return fd;
        }
    }
}

// The longest report a lock file is read for: a report names a path or two.
const size_t LONGEST_REPORT = 16 << 10;

// What the run that held the lock file `fd` left in it, as one line that can
// do a terminal no harm whoever wrote it: its first line, each byte that is
// no printable character shown as "?", and a newline.
std::string report_left_in(int fd) {
    std::string report(LONGEST_REPORT, '\0');
    ssize_t got = pread(fd, report.data(), report.size(), 0);
    report.resize(got > 0 ? static_cast<size_t>(got) : 0);
    report = report.substr(0, report.find('\n'));
    if (report.empty()) {
        return "";
    }
    for (char& byte : report) {
        if (byte < ' ' || byte > '~') {
            byte = '?';
        }
    }
    return report + "\n";
}

} // namespace

// The run that held the lock removes the file before it lets go, so once the
// lock is granted the name must still be the file we locked; when it is not,
// we start over, unless that run left the report of its failed make in it.
destination_lock lock_destination(const std::string& destination) {
    // The library's name has no "/" of its own: what stands before the last
    // one is the install directory.
    std::string install_directory = directory_part(destination);
    std::string library_name = destination.substr(install_directory.size() + 1);
    destination_lock lock;
    lock.path = splice(install_directory, lock_file_name(library_name));
    struct stat directory;
    if (stat(install_directory.c_str(), &directory) != 0) {
        return lock;
    }
    directory_writers writers = writers_of(directory);
    while (true) {
        owned_fd fd = open_lock_file(lock.path, !name_exists(destination), writers);
        struct stat held;
        if (!fd.is_open() || !usable_lock_file(fd.get(), writers, held)) {
            return lock;
        }
        restrict_lock_file(fd.get(), held, writers);
        named_lock outcome = lock_while_named(fd.get(), lock.path, [&](int file) {
            return lock_saying_when_waiting(
                file, "waiting for " + destination + ", being built by another run\n", lock.waited);
        });
        if (outcome == named_lock::not_taken) {
            return lock;
        }
        if (outcome == named_lock::held) {
            // Whatever a run that was killed, or anyone else, left in it is
            // not this run's to hand on.
            if (open_for_writing(fd.get()) && ftruncate(fd.get(), 0) != 0) {
                return lock;
            }
            lock.fd = std::move(fd);
            remember_leftover(leftover::destination_lock, lock.path, lock.fd.get());
            return lock;
        }
        // A report is a failure only while the library is missing: one that
        // is installed by now was built, by whichever run.
        lock.failure_report = lock.waited ? report_left_in(fd.get()) : "";
        if (!lock.failure_report.empty() && !name_exists(destination)) {
            return lock;
        }
        lock.failure_report.clear();
    }
}

void leave_failure_report(const destination_lock& lock, const std::string& report) {
    struct stat held;
    // Linked elsewhere since we took it, it would carry the report there.
    if (lock.fd.is_open() && open_for_writing(lock.fd.get()) && fstat(lock.fd.get(), &held) == 0 &&
        held.st_nlink == 1 && ftruncate(lock.fd.get(), 0) == 0) {
        write_fully(lock.fd.get(), report.data(), report.size());
        // Whatever ends the run now leaves the report for the waiting runs.
        remember_leftover(leftover::destination_lock, lock.path);
    }
}

void release_destination_lock(destination_lock& lock) {
    if (!lock.fd.is_open()) {
        return;
    }
    // Forgotten first: a signal in between then leaves a file that the next
    // run takes over, never removes one that another run has made since.
    forget_leftover(leftover::destination_lock);
    // Let go without a report: nothing in it is ours to hand on.
    empty_file(lock.fd.get());
    unlink(lock.path.c_str());
    lock.fd.close();
}
