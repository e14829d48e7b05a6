#include "util/file.h"

#include "util/path.h"
#include "util/report.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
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

// The temporary file that an interrupt must not leave behind, and what the
// signals did before we watched it.
const char* volatile pending_temporary = nullptr;
// Every signal whose default action ends the process and that can reach a
// copy: a terminal's, a job controller's, and the file size limit's.
const int CLEANUP_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ};
struct sigaction saved_actions[std::size(CLEANUP_SIGNALS)];

void remove_pending_and_reraise(int signal_number) {
    const char* path = pending_temporary;
    if (path != nullptr) {
        unlink(path);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void watch_temporary(const std::string& path) {
    pending_temporary = path.c_str();
    struct sigaction cleanup = {};
    cleanup.sa_handler = remove_pending_and_reraise;
    sigemptyset(&cleanup.sa_mask);
    for (size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
        sigaction(CLEANUP_SIGNALS[i], nullptr, &saved_actions[i]);
        // A signal that whoever started us ignores stays ignored.
        if (saved_actions[i].sa_handler != SIG_IGN) {
            sigaction(CLEANUP_SIGNALS[i], &cleanup, nullptr);
        }
    }
}

void unwatch_temporary() {
    for (size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
        sigaction(CLEANUP_SIGNALS[i], &saved_actions[i], nullptr);
    }
    pending_temporary = nullptr;
}

// Creates a new, uniquely named hidden file in the directory of `path` and
// returns its descriptor, or -1 with errno set. The name is short and fixed,
// so any name the file system takes for `path` leaves room for it.
int create_file_beside(const std::string& path, std::string& temporary_path) {
    std::string name_template = splice(directory_part(path), ".rtsmith-XXXXXX");
    std::vector<char> buffer(name_template.begin(), name_template.end());
    buffer.push_back('\0');
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd >= 0) {
        temporary_path = buffer.data();
    }
    return fd;
}

// Creates a temporary file with no moment at which a signal could leave it
// behind unwatched.
int create_watched_file_beside(const std::string& path, std::string& temporary_path) {
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (int signal_number : CLEANUP_SIGNALS) {
        sigaddset(&blocked, signal_number);
    }
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    int fd = create_file_beside(path, temporary_path);
    int error_number = errno;
    if (fd >= 0) {
        watch_temporary(temporary_path);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = error_number;
    return fd;
}

// Removes the temporary copy, then reports as die does.
[[noreturn]] void discard_and_die(const std::string& temporary, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void discard_and_die(const std::string& temporary, const char* format, ...) {
    unlink(temporary.c_str());
    va_list arguments;
    va_start(arguments, format);
    vdie(format, arguments);
}

// Reserves `size` bytes for the copy, so that a full disk is reported before
// any data is written. A file system without fallocate copies without the
// reservation. False with errno on any other failure.
bool reserve(int fd, off_t size) {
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
// write failure. A read failure ends the process after removing `temporary`.
bool write_rest(int source, const std::string& from, int destination,
                const std::string& temporary) {
    std::vector<char> buffer(BUFFER_SIZE);
    while (true) {
        ssize_t got = read(source, buffer.data(), buffer.size());
        if (got < 0) {
            discard_and_die(temporary, "fread error on %s: %s\n", from.c_str(), error_text(errno));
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
// failure; a read failure ends the process after removing `temporary`.
bool copy_data(int source, const std::string& from, int destination, const std::string& temporary) {
    struct stat status;
    if (fstat(source, &status) != 0) {
        discard_and_die(temporary, "fread error on %s: %s\n", from.c_str(), error_text(errno));
    }
    return reserve(destination, status.st_size) &&
           (send_rest(source, destination) || write_rest(source, from, destination, temporary));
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
    int fd = create_watched_file_beside(path, probe);
    if (fd < 0) {
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    unwatch_temporary();
    return true;
}

void copy_or_die(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0) {
        return;
    }
    int source = open_source_or_die(from);
    std::string temporary;
    int fd = create_watched_file_beside(to, temporary);
    if (fd < 0) {
        die("could not open %s with mode %s: %s\n", to.c_str(), "wb", error_text(errno));
    }
    if (fchmod(fd, installed_mode(to)) != 0 || !copy_data(source, from, fd, temporary) ||
        fdatasync(fd) != 0) {
        int error_number = errno;
        close(fd);
        discard_and_die(temporary, "fwrite error on %s: %s\n", to.c_str(),
                        error_text(error_number));
    }
    close(source);
    if (close(fd) != 0) {
        discard_and_die(temporary, "fwrite error on %s: %s\n", to.c_str(), error_text(errno));
    }
    // Only a rename can put the whole file at `to` at once. A `to` that is a
    // directory is refused here, as opening it for writing would have been.
    if (rename(temporary.c_str(), to.c_str()) != 0) {
        discard_and_die(temporary, "could not open %s with mode wb: %s\n", to.c_str(),
                        error_text(errno));
    }
    unwatch_temporary();
}
