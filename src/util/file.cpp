#include "util/file.h"

#include "util/leftovers.h"
#include "util/path.h"
#include "util/report.h"
#include "util/signals.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// sendfile copies in windows of this size, each one's writeback started as
// it is written.
const size_t WINDOW_SIZE = 1 << 20;
// The buffer of the plain copy, for sources that sendfile refuses.
const size_t BUFFER_SIZE = 128 << 10;

// The permission bits an installed library gets: those of the file it
// replaces, or 0666 less the umask for a new one, as if opened with "wb".
mode_t installed_mode(const std::string& to) {
    struct stat status;
    if (stat(to.c_str(), &status) == 0) {
        return status.st_mode & 07777;
    }
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The directory that holds `path`, named so that it is one also for a path
// in the root directory.
std::string directory_of(const std::string& path) {
    return splice(directory_part(path), ".");
}

// Creates a new, uniquely named hidden file in the directory of `path` and
// returns its descriptor, or -1 with errno set. The name is short and fixed,
// so any name the file system takes for `path` leaves room for it. The file
// is a leftover from the moment it exists: nothing that ends the run can
// leave it behind.
int create_file_beside(const std::string& path, std::string& temporary_path) {
    std::string name_template = splice(directory_part(path), ".rtsmith-XXXXXX");
    std::vector<char> buffer(name_template.begin(), name_template.end());
    buffer.push_back('\0');
    int fd = -1;
    int error_number = 0;
    without_signals([&] {
        fd = mkostemp(buffer.data(), O_CLOEXEC);
        error_number = errno;
        if (fd >= 0) {
            temporary_path = buffer.data();
            remember_leftover(leftover::install_temporary, temporary_path);
        }
    });
    errno = error_number;
    return fd;
}

// Reserves `size` bytes for the copy, so that a full disk is reported before
// any data is written. A file system without fallocate copies without the
// reservation. False with errno on any other failure.
bool reserve_space(int fd, off_t size) {
    if (size == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) {
        return true;
    }
    return errno == EOPNOTSUPP || errno == ENOSYS;
}

// Copies what is left of `source` with sendfile and starts the writeback of
// each window as soon as it is written, so that the final flush has little
// left to wait for. False where sendfile is refused or fails; the plain copy
// then goes on from where this one stopped, and meets the failure itself.
bool send_rest(int source, int destination) {
    off_t written = 0;
    while (true) {
        ssize_t sent = sendfile(destination, source, nullptr, WINDOW_SIZE);
        if (sent < 0) {
            return false;
        }
        if (sent == 0) {
            return true;
        }
        // Only a hint to start writing: a failure to write shows in fdatasync.
        sync_file_range(destination, written, sent, SYNC_FILE_RANGE_WRITE);
        written += sent;
    }
}

// Copies what is left of `source` with read and write; false with errno on a
// write failure. A read failure ends the process.
bool write_rest(int source, const std::string& from, int destination) {
    std::vector<char> buffer(BUFFER_SIZE);
    while (true) {
        ssize_t got = read(source, buffer.data(), buffer.size());
        if (got < 0) {
            die("fread error on %s: %s\n", from.c_str(), error_text(errno));
        }
        if (got == 0) {
            return true;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(destination, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                return false;
            }
            done += put;
        }
    }
}

// Copies the whole of `source` into `destination`: its size reserved first,
// then with the kernel's help where it gives it. False with errno on a write
// failure; a read failure ends the process.
bool copy_data(int source, const std::string& from, int destination) {
    struct stat status;
    if (fstat(source, &status) != 0) {
        die("fread error on %s: %s\n", from.c_str(), error_text(errno));
    }
    return reserve_space(destination, status.st_size) &&
           (send_rest(source, destination) || write_rest(source, from, destination));
}

// Opens the file to copy as fopen with "rb" would, but without waiting for a
// writer when it is a FIFO: such a source then reads as empty.
int open_source_or_die(const std::string& from) {
    int fd = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || fcntl(fd, F_SETFL, 0) != 0) {
        die("could not open %s with mode %s: %s\n", from.c_str(), "rb", error_text(errno));
    }
    return fd;
}

// The group that a file made in the directory `directory` describes gets.
gid_t new_file_group(const struct stat& directory) {
    return (directory.st_mode & S_ISGID) != 0 ? directory.st_gid : getegid();
}

// Renames `from` over `to` when both lie on one file system, with the mode
// and group an install gives and its data flushed first, so that `to` never
// names data that a power loss could still take. False, with nothing changed
// but the mode and group of `from`, where the rename cannot be made, or the
// group cannot be given (we are not its member): the copy beside `to` gets it
// as it is made.
bool move_or_die(int source, const std::string& from, const std::string& to, mode_t mode) {
    struct stat file;
    struct stat directory;
    if (fstat(source, &file) != 0 || stat(directory_of(to).c_str(), &directory) != 0 ||
        file.st_dev != directory.st_dev) {
        return false;
    }
    gid_t group = new_file_group(directory);
    if (file.st_gid != group && fchown(source, static_cast<uid_t>(-1), group) != 0) {
        return false;
    }
    if (fchmod(source, mode) != 0 || fdatasync(source) != 0) {
        die("fwrite error on %s: %s\n", to.c_str(), error_text(errno));
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

// Copies `source` into a temporary beside `to`, flushes it and renames it
// over `to`: at no moment does `to` name a partial or unflushed library.
void copy_beside_and_rename_or_die(int source, const std::string& from, const std::string& to,
                                   mode_t mode) {
    std::string temporary;
    int fd = create_file_beside(to, temporary);
    if (fd < 0) {
        die("could not open %s with mode %s: %s\n", to.c_str(), "wb", error_text(errno));
    }
    if (fchmod(fd, mode) != 0 || !copy_data(source, from, fd) || fdatasync(fd) != 0 ||
        close(fd) != 0) {
        die("fwrite error on %s: %s\n", to.c_str(), error_text(errno));
    }
    // Only a rename can put the whole file at `to` at once. A `to` that is a
    // directory is refused here, as opening it for writing would have been.
    if (rename(temporary.c_str(), to.c_str()) != 0) {
        die("could not open %s with mode wb: %s\n", to.c_str(), error_text(errno));
    }
    forget_leftover(leftover::install_temporary);
}

// Flushes the directory of `to`, so that the name the library now has
// survives a power loss as well as its data. A directory that we may not read
// cannot be opened to be flushed; the rename then stands as the system keeps
// it.
void flush_directory_or_die(const std::string& to) {
    int fd = open(directory_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (fsync(fd) != 0) {
        die("fwrite error on %s: %s\n", to.c_str(), error_text(errno));
    }
    close(fd);
}

} // namespace

bool file_exists(const std::string& path) {
    // What fopen with "r" would do, without a stream to set up: the program
    // locator asks this for every directory of PATH. Without blocking, so
    // that a FIFO counts as there instead of waiting for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool name_exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

bool regular_file_changed_within(const std::string& path, std::chrono::nanoseconds window) {
    struct stat status;
    struct timespec now;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return false;
    }
    auto since = std::chrono::seconds(now.tv_sec - status.st_ctim.tv_sec) +
                 std::chrono::nanoseconds(now.tv_nsec - status.st_ctim.tv_nsec);
    return since < window && -since < window;
}

bool is_regular_file(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

FILE* fopen_or_die(const std::string& path, const char* mode) {
    FILE* stream = fopen(path.c_str(), mode);
    if (stream == nullptr) {
        die("could not open %s with mode %s: %s\n", path.c_str(), mode, error_text(errno));
    }
    return stream;
}

bool existing_file_writable(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return true;
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool can_create_file_beside(const std::string& path) {
    std::string probe;
    int fd = create_file_beside(path, probe);
    if (fd < 0) {
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    forget_leftover(leftover::install_temporary);
    return true;
}

void copy_or_die(const std::string& from, const std::string& to) {
    int source = open_source_or_die(from);
    mode_t mode = installed_mode(to);
    if (!move_or_die(source, from, to, mode)) {
        copy_beside_and_rename_or_die(source, from, to, mode);
    }
    close(source);
    flush_directory_or_die(to);
}
