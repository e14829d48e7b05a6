#include "build/install.h"

#include "build/hidden_names.h"
#include "process/endings.h"
#include "process/fd.h"
#include "process/report.h"
#include "util/directory.h"
#include "util/path.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// The mode of a temporary until the install gives it its own: no one else
// can open it, and so no one else can lock it and keep it from the sweep.
const mode_t TEMPORARY_MODE = 0600;

// An install temporary: the open file, locked while it is open, and its
// path.
struct install_temporary {
    owned_fd fd;
    std::string path;
};

// Creates a new, uniquely named hidden file in the directory of `path`; none
// open with errno set when it cannot. The file is locked for as long as it is
// open, so that the next install into that directory can tell it from one
// that a killed run left. It is a leftover from the moment it exists, so that
// nothing that ends the run and that the run sees can leave it behind.
install_temporary create_file_beside(const std::string& path) {
    std::string name_template = splice(directory_part(path), install_temporary_template());
    while (true) {
        std::vector<char> buffer(name_template.begin(), name_template.end());
        buffer.push_back('\0');
        install_temporary made;
        int fd = -1;
        int error_number = 0;
        bool swept = false;
        without_signals([&] {
            fd = mkostemp(buffer.data(), O_CLOEXEC);
            error_number = errno;
            if (fd < 0) {
                return;
            }
            // A sweep by another run (remove_abandoned_temporaries) may have
            // taken the file between its making and its lock. Where the file
            // system takes no lock at all (NFS without its lock service), no
            // sweep can take this one either: the copy goes on without it.
            swept = lock_while_named(fd, buffer.data(), lock_exclusively) == named_lock::name_gone;
            if (swept) {
                close(fd);
                return;
            }
            made.path = buffer.data();
            remember_leftover(leftover::install_temporary, made.path);
        });
        if (!swept) {
            made.fd = owned_fd(fd);
            errno = error_number;
            return made;
        }
    }
}

// Whether a file named like an install temporary is one that an install of
// ours left: a regular file of ours with no other name, still at the mode
// that mkostemp gave it, which an install keeps until just before its
// rename. A file of the same name that anyone made otherwise has another
// mode, owner or link count, and stays.
bool left_by_an_install(const struct stat& file) {
    return S_ISREG(file.st_mode) && file.st_nlink == 1 && file.st_uid == geteuid() &&
           (file.st_mode & 07777) == TEMPORARY_MODE;
}

// Removes the install temporaries in the directory of `to` whose lock we can
// take: the run that made each is gone (killed while it copied), and nothing
// else would ever remove them. One that is made and not yet locked is taken
// here only when its maker then finds its name gone and makes another.
void remove_abandoned_temporaries(const std::string& to) {
    DIR* listing = opendir(directory_of(to).c_str());
    if (listing == nullptr) {
        return;
    }
    while (dirent* entry = readdir(listing)) {
        if (!is_install_temporary_name(entry->d_name)) {
            continue;
        }
        owned_fd fd(
            openat(dirfd(listing), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat found;
        if (fd.is_open() && fstat(fd.get(), &found) == 0 && left_by_an_install(found) &&
            lock_while_named(fd.get(), splice(directory_part(to), entry->d_name),
                             try_lock_exclusively) == named_lock::held) {
            unlinkat(dirfd(listing), entry->d_name, 0);
        }
    }
    closedir(listing);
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

// Copies what is left of `source`, the file `from`, into `destination`, the
// copy for `to`, with read and write.
void write_rest_or_die(int source, const std::string& from, int destination,
                       const std::string& to) {
    std::vector<char> buffer(BUFFER_SIZE);
    while (true) {
        ssize_t got = read_some(source, buffer.data(), buffer.size());
        if (got < 0) {
            die_of_read_error(from, errno);
        }
        if (got == 0) {
            return;
        }
        if (!write_fully(destination, buffer.data(), static_cast<size_t>(got))) {
            die_of_write_error(to, errno);
        }
    }
}

// Copies the whole of `source`, the file `from`, into `destination`, the copy
// for `to`: its size reserved first, then with the kernel's help where it
// gives it.
void copy_data_or_die(int source, const std::string& from, int destination, const std::string& to) {
    struct stat status;
    if (fstat(source, &status) != 0) {
        die_of_read_error(from, errno);
    }
    if (!reserve_space(destination, status.st_size)) {
        die_of_write_error(to, errno);
    }
    if (!send_rest(source, destination)) {
        write_rest_or_die(source, from, destination, to);
    }
}

// Opens the file to copy as fopen with "rb" would, but without waiting for a
// writer when it is a FIFO: such a source then reads as empty.
owned_fd open_source_or_die(const std::string& from) {
    owned_fd fd(open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open() || fcntl(fd.get(), F_SETFL, 0) != 0) {
        die_of_open_error(from, "rb", errno);
    }
    return fd;
}

// The group that a new file gets in the directory that `directory` describes.
gid_t new_file_group(const struct stat& directory) {
    return (directory.st_mode & S_ISGID) != 0 ? directory.st_gid : getegid();
}

// The extended attribute that records the configuration of the build that
// installed a library, so that a run for another configuration does not take
// that library for its own.
const char CONFIGURATION_ATTRIBUTE[] = "user.rtsmith.configuration";

// Records `configuration` with the open file `fd`. Where the file system
// keeps no extended attributes, the library goes without a record.
void record_configuration(int fd, const std::string& configuration) {
    fsetxattr(fd, CONFIGURATION_ATTRIBUTE, configuration.data(), configuration.size(), 0);
}

// Renames `from` over `to` where it can: both must lie on one file system,
// and `from` must take the group that a new file in that directory gets (we
// may not be its member). The mode and group an install gives are set and the
// data flushed first, so that `to` never names data that a power loss could
// still take; a failed flush ends the run. False, with nothing changed but
// the mode and group of `from`, where the rename cannot be made: the copy
// beside `to` then gets them as it is made.
bool move_if_possible_or_die(int source, const std::string& from, const std::string& to,
                             mode_t mode, const std::string& configuration) {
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
        die_of_write_error(to, errno);
    }
    record_configuration(source, configuration);
    return rename(from.c_str(), to.c_str()) == 0;
}

// Copies `source` into a temporary beside `to`, flushes it and renames it
// over `to`: at no moment does `to` name a partial or unflushed library.
void copy_beside_and_rename_or_die(int source, const std::string& from, const std::string& to,
                                   mode_t mode, const std::string& configuration) {
    install_temporary temporary = create_file_beside(to);
    owned_fd& fd = temporary.fd;
    if (!fd.is_open()) {
        die_of_open_error(to, "wb", errno);
    }
    // The mode comes last, after the flush that takes the time: only a run
    // killed in the moment before the rename leaves a temporary that no
    // sweep takes for an install's.
    copy_data_or_die(source, from, fd.get(), to);
    if (fdatasync(fd.get()) != 0 || fchmod(fd.get(), mode) != 0) {
        die_of_write_error(to, errno);
    }
    record_configuration(fd.get(), configuration);
    // Only a rename can put the whole file at `to` at once. A `to` that is a
    // directory is refused here, as opening it for writing would have been.
    // The temporary stays open, and so locked, until it is renamed.
    if (rename(temporary.path.c_str(), to.c_str()) != 0) {
        die_of_open_error(to, "wb", errno);
    }
    forget_leftover(leftover::install_temporary);
    if (!fd.close()) {
        die_of_write_error(to, errno);
    }
}

// Flushes the directory of `to`, so that the name the library now has
// survives a power loss as well as its data. A directory that we may not read
// cannot be opened to be flushed; the rename then stands as the system keeps
// it.
void flush_directory_or_die(const std::string& to) {
    owned_fd fd(open(directory_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.is_open() && fsync(fd.get()) != 0) {
        die_of_write_error(to, errno);
    }
}

} // namespace

bool can_create_file_beside(const std::string& path) {
    install_temporary probe = create_file_beside(path);
    if (!probe.fd.is_open()) {
        return false;
    }
    // Removed while we hold its lock, so that no sweep mistakes it for a
    // killed run's.
    unlink(probe.path.c_str());
    probe.fd.close();
    forget_leftover(leftover::install_temporary);
    return true;
}

void copy_or_die(const std::string& from, const std::string& to, const std::string& configuration) {
    remove_abandoned_temporaries(to);
    owned_fd source = open_source_or_die(from);
    mode_t mode = installed_mode(to);
    if (!move_if_possible_or_die(source.get(), from, to, mode, configuration)) {
        copy_beside_and_rename_or_die(source.get(), from, to, mode, configuration);
    }
    source.close();
    flush_directory_or_die(to);
}

std::optional<std::string> installed_configuration(const std::string& path) {
    // A record is a digest; anything longer is none of ours.
    char record[64];
    ssize_t size = getxattr(path.c_str(), CONFIGURATION_ATTRIBUTE, record, sizeof record);
    if (size < 0) {
        return std::nullopt;
    }
    return std::string(record, static_cast<size_t>(size));
}
