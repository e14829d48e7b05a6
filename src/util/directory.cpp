#include "util/directory.h"

#include "util/path.h"
#include "util/report.h"

#include <cerrno>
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

// Whether someone other than root and us could rename or replace what is in
// the directory `status` describes: its owner, or anyone who may write it
// when it is not sticky.
bool changeable_by_others(const struct stat& status) {
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
        return true;
    }
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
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

void remove_directory_recursive_or_die(const std::string& path) {
    remove_entry(AT_FDCWD, path.c_str(), path);
}

bool make_unique_directory(const std::string& name_template, std::string& made) {
    std::vector<char> buffer(name_template.begin(), name_template.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        return false;
    }
    made = buffer.data();
    return true;
}

bool lock_directory(int fd, bool wait) {
    int locked = 0;
    while ((locked = flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return locked == 0;
}

std::string first_changeable_directory(const std::string& path) {
    // The root directory first, then the path up to each following "/".
    for (std::string::size_type end = 0;; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end == 0 ? 1 : end);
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
