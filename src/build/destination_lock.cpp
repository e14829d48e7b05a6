#include "build/destination_lock.h"

#include "util/directory.h"
#include "util/file.h"
#include "util/leftovers.h"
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

// Reading is all that flock asks. Never through a link, and never waiting
// for a writer on a FIFO that someone put at the name.
const int LOCK_FILE_FLAGS = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Opens the lock file at `path`, making it when it is missing and
// `may_create`; -1 when there is none we can open.
int open_lock_file(const std::string& path, bool may_create) {
    while (true) {
        int fd = open(path.c_str(), LOCK_FILE_FLAGS);
        if (fd >= 0 || errno != ENOENT || !may_create) {
            return fd;
        }
        fd = open(path.c_str(), LOCK_FILE_FLAGS | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            // Readable by everyone whatever our umask, so that the runs of
            // other users who share the directory take turns with ours.
            fchmod(fd, 0644);
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
}

} // namespace

// The run that held the lock removes the file before it lets go, so once the
// lock is granted the name must still be the file we locked; when it is not,
// we start over.
destination_lock lock_destination(const std::string& install_directory,
                                  const std::string& library_name, const std::string& destination) {
    destination_lock lock;
    lock.path = splice(install_directory, lock_file_name(library_name));
    while (true) {
        int fd = open_lock_file(lock.path, !file_exists(destination));
        if (fd < 0) {
            return lock;
        }
        struct stat held;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) ||
            !lock_saying_when_waiting(
                fd, "waiting for " + destination + ", being built by another run\n", lock.waited)) {
            close(fd);
            return lock;
        }
        if (still_named(lock.path, held)) {
            lock.fd = fd;
            remember_leftover(leftover::destination_lock, lock.path);
            return lock;
        }
        close(fd);
    }
}

void release_destination_lock(destination_lock& lock) {
    if (lock.fd < 0) {
        return;
    }
    // Forgotten first: a signal in between then leaves a file that the next
    // run takes over, never removes one that another run has made since.
    forget_leftover(leftover::destination_lock);
    unlink(lock.path.c_str());
    close(lock.fd);
    lock.fd = -1;
}
