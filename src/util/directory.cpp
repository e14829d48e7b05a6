#include "util/directory.h"

#include "util/environment.h"
#include "util/path.h"
#include "util/report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const mode_t NEW_DIRECTORY_MODE = 0775;

void remove_entry(int parent_fd, const char* name, const std::string& shown_path);

// Empties the open directory `directory_fd`, whose path is shown as
// `shown_path`, and closes it.
void remove_contents(int directory_fd, const std::string& shown_path) {
    DIR* listing = fdopendir(directory_fd);
    if (listing == nullptr) {
        die("could not open directory %s for deleting: %s\n", shown_path.c_str(),
            error_text(errno));
    }
    while (true) {
        // A null entry is the end of the listing only when errno stays 0.
        errno = 0;
        dirent* entry = readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) {
                die("could not open directory %s for deleting: %s\n", shown_path.c_str(),
                    error_text(errno));
            }
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Most entries of an object tree are files: the listing says so, and
        // one unlink does. Should it fail (the entry changed meanwhile, or
        // cannot be removed), the careful way below decides and reports.
        bool listed_as_file = entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN;
        if (listed_as_file && unlinkat(dirfd(listing), name.c_str(), 0) == 0) {
            continue;
        }
        remove_entry(dirfd(listing), name.c_str(), splice(shown_path, name));
    }
    closedir(listing);
}

// Removes `name` below `parent_fd`. Opening with O_NOFOLLOW means a link is
// never entered, even one that replaced a directory after we looked.
void remove_entry(int parent_fd, const char* name, const std::string& shown_path) {
    int directory_fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory_fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP) {
            die("could not open directory %s for deleting: %s\n", shown_path.c_str(),
                error_text(errno));
        }
        if (unlinkat(parent_fd, name, 0) != 0) {
            die("could not remove %s: %s\n", shown_path.c_str(), error_text(errno));
        }
        return;
    }
    remove_contents(directory_fd, shown_path);
    if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
        die("could not remove %s: %s\n", shown_path.c_str(), error_text(errno));
    }
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the exclusive lock on `fd`, waiting for whoever holds it; the wait is
// announced once, so that it does not pass for a hang.
bool lock_waiting(int fd, const std::string& path, bool& announced) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (errno != EWOULDBLOCK) {
        return false;
    }
    if (!announced) {
        fprintf(stderr, "rtsmith: waiting for work directory %s, in use by another run\n",
                path.c_str());
        announced = true;
    }
    int locked = 0;
    while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    return locked == 0;
}

// Makes `path` when missing and takes an exclusive lock on it, waiting for
// any other run that holds one. The name is predictable and the scratch root
// may be shared, so only the user's own real directory is used. The run that
// held the lock may have removed the directory while we waited: then the lock
// is on something that no longer has this name, and we start over.
//
// The descriptor is inherited by make and what it runs, so the lock is held
// until the last process of the build has ended, even one that outlives us.
int lock_own_directory_or_die(const std::string& path) {
    bool announced = false;
    while (true) {
        if (!directory_exists(path)) {
            make_directory_or_die(path);
        }
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) {
            continue;
        }
        struct stat held;
        if (fd < 0 || fstat(fd, &held) != 0 || held.st_uid != geteuid()) {
            die("work directory %s is not a directory owned by the current user\n", path.c_str());
        }
        if (!lock_waiting(fd, path, announced)) {
            die("could not lock work directory %s: %s\n", path.c_str(), error_text(errno));
        }
        struct stat named;
        if (lstat(path.c_str(), &named) == 0 && same_file(held, named)) {
            return fd;
        }
        close(fd);
    }
}

// Whether someone other than root and us could rename or replace what is in
// the directory `status` describes: its owner, or anyone who may write it
// when it is not sticky.
bool changeable_by_others(const struct stat& status) {
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
        return true;
    }
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
}

// The first directory from the root down on the way to `path`, and on the way
// each symbolic link on it leads to, that another user could change; empty
// when there is none. The walk stops where the path does not exist yet.
std::string first_changeable_directory(const std::string& path) {
    for (std::string::size_type end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string prefix = end == std::string::npos ? path : path.substr(0, end);
        if (prefix.empty()) {
            prefix = "/";
        }
        struct stat status;
        if (lstat(prefix.c_str(), &status) != 0) {
            return "";
        }
        if (S_ISLNK(status.st_mode)) {
            char* target = realpath(prefix.c_str(), nullptr);
            if (target == nullptr) {
                return "";
            }
            std::string resolved = target;
            free(target);
            std::string found = first_changeable_directory(resolved);
            if (!found.empty()) {
                return found;
            }
        } else if (S_ISDIR(status.st_mode) && changeable_by_others(status)) {
            return prefix;
        }
        if (end == std::string::npos) {
            return "";
        }
    }
}

// Another user who may rearrange the scratch root could swap our work
// directory for one of theirs while we build, and make would then read their
// command file as us.
void check_scratch_root_or_die(const std::string& tmpdir) {
    std::string found = first_changeable_directory(absolute_path(tmpdir));
    if (!found.empty()) {
        die("scratch directory %s can be changed by another user\n", found.c_str());
    }
}

} // namespace

bool directory_exists(const std::string& path) {
    DIR* listing = opendir(path.c_str());
    if (listing == nullptr) {
        return false;
    }
    closedir(listing);
    return true;
}

bool make_directory(const std::string& path) {
    // Index 0 is skipped, so the leading "/" of an absolute path is no prefix.
    for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (!directory_exists(prefix) && mkdir(prefix.c_str(), NEW_DIRECTORY_MODE) != 0) {
            return false;
        }
    }
    return directory_exists(path) || mkdir(path.c_str(), NEW_DIRECTORY_MODE) == 0;
}

void make_directory_or_die(const std::string& path) {
    if (make_directory(path)) {
        return;
    }
    // Another process may have made it meanwhile. The reason reported is
    // the one of this last look, which names what is in the way.
    if (directory_exists(path)) {
        return;
    }
    die("Could not create directory %s: %s\n", path.c_str(), error_text(errno));
}

void remove_directory_recursive(const std::string& path) {
    remove_entry(AT_FDCWD, path.c_str(), path);
}

std::string make_temp_directory_or_die(const std::string& tmpdir, bool user_defined_tmpdir,
                                       const std::string& library_file, int& lock_fd) {
    if (user_defined_tmpdir) {
        if (!directory_exists(tmpdir)) {
            make_directory_or_die(tmpdir);
        }
        check_scratch_root_or_die(tmpdir);
        std::string work_directory = splice(tmpdir, library_file);
        lock_fd = lock_own_directory_or_die(work_directory);
        return work_directory;
    }
    lock_fd = -1;
    check_scratch_root_or_die(tmpdir);
    std::string name_template = splice(tmpdir, "QX_RTSMITHXXXXXX");
    std::vector<char> buffer(name_template.begin(), name_template.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        die("Could not create temp directory in %s: %s\n", tmpdir.c_str(), error_text(errno));
    }
    return buffer.data();
}

std::string discover_tmpdir() {
    return environment_value("TMPDIR").value_or("/tmp");
}
