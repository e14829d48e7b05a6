/*
 * Retries reads and writes that a signal interrupts, and closes a held descriptor at most once.
 */
#include "process/fd.h"

#include <cerrno>
#include <unistd.h>

bool owned_fd::close() {
    if (fd_ < 0) {
        return true;
    }
    // Forgotten even when close fails: a second close could hit another file given the same
    // number.
    int closed = ::close(std::exchange(fd_, -1));
    return closed == 0;
}

bool write_fully(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool empty_file(int fd) {
    return ftruncate(fd, 0) == 0;
}

ssize_t read_some(int fd, char* buffer, size_t length) {
    ssize_t got = 0;
    // Only an interrupted read is repeated; a short count goes back as it is.
    while ((got = read(fd, buffer, length)) < 0 && errno == EINTR) {
    }
    return got;
}
