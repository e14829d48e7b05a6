#pragma once

#include <cstddef>
#include <sys/types.h>
#include <utility>

// A descriptor that the program holds across calls, closed when its holder
// goes, so that no early return leaves one open or a lock held past its use.
// A report that ends the run does not close it, as exit runs no destructors:
// the kernel closes it when the process ends. It is moved, never copied.
class owned_fd {
  public:
    owned_fd() = default;
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(owned_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    owned_fd& operator=(owned_fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd() {
        close();
    }

    int get() const {
        return fd_;
    }
    bool is_open() const {
        return fd_ >= 0;
    }
    // Hands the descriptor to whatever closes it from now on (a directory
    // listing made from it).
    int release() {
        return std::exchange(fd_, -1);
    }
    // Closes the descriptor now; false with errno set when close reports an
    // error (a write that did not reach the file), true when none was open.
    bool close();

  private:
    int fd_ = -1;
};

// Writes all `length` bytes of `text` to `fd`, again after a signal: in one
// write for what a pipe or a regular file takes whole. False with errno set.
bool write_fully(int fd, const char* text, size_t length);

// Empties the file open at `fd`, as a lock file that is let go is emptied;
// false with errno set where it cannot be, as when it is open for reading
// only. Safe in a signal handler.
bool empty_file(int fd);

// Reads at most `length` bytes of `fd` into `buffer`, again after a signal:
// the count read, 0 at the end of the file, or -1 with errno set.
ssize_t read_some(int fd, char* buffer, size_t length);
