#include "util/file.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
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
