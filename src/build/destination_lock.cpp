#include "build/destination_lock.h"

#include "build/lock_wait.h"
#include "process/endings.h"
#include "process/fd.h"
#include "util/directory.h"
#include "util/file.h"
#include "util/path.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A hash of the library name keeps the lock file's name short whatever the
// library's, so that a name as long as the file system takes still has one.
std::string lock_file_name(const std::string& library_name) {
    // 64-bit FNV-1a.
    uint64_t hash = 14695981039346656037ULL;
    for (char byte : library_name) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
    }
    char name[32];
    snprintf(name, sizeof name, ".rtsmith-%016" PRIx64 ".lock", hash);
    return name;
}

// Never through a link, and never waiting for a writer on a FIFO that
// someone put at the name. Where flock is a lock on a byte range (NFS), an
// exclusive lock needs a descriptor open for writing, so the file is opened
// for writing wherever we may, and for reading only where we may not.
const int LOCK_FILE_FLAGS = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Gives a new lock file to those who may write `install_directory` and to
// nobody else, whatever our umask: root makes it the directory owner's, and
// the directory's group gets it when that group may write there and the file
// could be given to it (a member of the group can; anyone else keeps it to
// themselves). Everyone gets it when everyone may write the directory.
void share_with_directory_writers(int fd, const std::string& install_directory) {
    struct stat directory;
    if (stat(install_directory.c_str(), &directory) != 0) {
        return;
    }
    uid_t owner = geteuid() == 0 ? directory.st_uid : static_cast<uid_t>(-1);
    bool group_writes = (directory.st_mode & S_IWGRP) != 0;
    mode_t mode = 0600;
    if (group_writes && fchown(fd, owner, directory.st_gid) == 0) {
        mode |= 0060;
    } else if (owner != static_cast<uid_t>(-1) && fchown(fd, owner, static_cast<gid_t>(-1)) != 0) {
        // Root keeps a file it cannot give away, as where the file system
        // maps root to nobody: the owner's runs go on without it, as with any
        // lock file they cannot open, and the mode below is set all the same.
    }
    if ((directory.st_mode & S_IWOTH) != 0) {
        mode |= 0066;
    }
    fchmod(fd, mode);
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
// `may_create`; none open when there is none we can open.
owned_fd open_lock_file(const std::string& path, bool may_create) {
    while (true) {
        owned_fd fd = open_existing_lock_file(path);
        if (fd.is_open() || errno != ENOENT || !may_create) {
            return fd;
        }
        fd = owned_fd(open(path.c_str(), O_RDWR | LOCK_FILE_FLAGS | O_CREAT | O_EXCL, 0600));
        if (fd.is_open()) {
            share_with_directory_writers(fd.get(), directory_part(path));
            return fd;
        }
        if (errno != EEXIST) {
            return fd;
        }
    }
}

// The longest report a lock file is read for: a report names a path or two.
const size_t LONGEST_REPORT = 16 << 10;

// What the run that held the lock file `fd` left in it, as one line.
std::string report_left_in(int fd) {
    std::string report(LONGEST_REPORT, '\0');
    ssize_t got = pread(fd, report.data(), report.size(), 0);
    report.resize(got > 0 ? static_cast<size_t>(got) : 0);
    if (!report.empty() && report.back() != '\n') {
        report.push_back('\n');
    }
    return report;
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
    while (true) {
        owned_fd fd = open_lock_file(lock.path, !name_exists(destination));
        if (!fd.is_open()) {
            return lock;
        }
        struct stat held;
        if (fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
            !lock_saying_when_waiting(
                fd.get(), "waiting for " + destination + ", being built by another run\n",
                lock.waited)) {
            return lock;
        }
        if (still_named(lock.path, held)) {
            lock.fd = std::move(fd);
            remember_leftover(leftover::destination_lock, lock.path);
            return lock;
        }
        lock.failure_report = lock.waited ? report_left_in(fd.get()) : "";
        if (!lock.failure_report.empty()) {
            return lock;
        }
    }
}

void leave_failure_report(const destination_lock& lock, const std::string& report) {
    if (lock.fd.is_open() && ftruncate(lock.fd.get(), 0) == 0) {
        write_fully(lock.fd.get(), report.data(), report.size());
    }
}

void release_destination_lock(destination_lock& lock) {
    if (!lock.fd.is_open()) {
        return;
    }
    // Forgotten first: a signal in between then leaves a file that the next
    // run takes over, never removes one that another run has made since.
    forget_leftover(leftover::destination_lock);
    unlink(lock.path.c_str());
    lock.fd.close();
}
