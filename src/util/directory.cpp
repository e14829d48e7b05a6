#include "util/directory.h"

#include "process/fd.h"
#include "process/report.h"
#include "util/path.h"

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

// The two reports of a removal that fails: a directory that cannot be opened
// to empty it, and a name that cannot be removed.
[[noreturn]] void die_of_deleting_open(const std::string& path, int error_number) {
    die("could not open directory %s for deleting: %s\n", path.c_str(), error_text(error_number));
}

[[noreturn]] void die_of_removal(const std::string& path, int error_number) {
    die("could not remove %s: %s\n", path.c_str(), error_text(error_number));
}

// Opens the directory `name` below `parent_fd` to remove what it holds. With
// O_NOFOLLOW a link is never entered, even one that replaced a directory after
// we looked: none open, with ENOTDIR or ELOOP, for anything that is no
// directory.
owned_fd open_directory_below(int parent_fd, const char* name) {
    return owned_fd(openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes `name` below `parent_fd` when it is no directory, and answers
// whether it was one (and so is still there).
bool remove_unless_directory_or_die(int parent_fd, const char* name,
                                    const std::string& shown_path) {
    if (open_directory_below(parent_fd, name).is_open()) {
        return true;
    }
    if (errno != ENOTDIR && errno != ELOOP) {
        die_of_deleting_open(shown_path, errno);
    }
    if (unlinkat(parent_fd, name, 0) != 0) {
        die_of_removal(shown_path, errno);
    }
    return false;
}

// The directory at the end of the first `length` names of `way` below the
// open directory `top_fd` (shown as `top_path`), opened afresh one name at a
// time, so that the walk holds two descriptors besides `top_fd` at most,
// whatever the depth.
owned_fd open_way_down_or_die(const owned_fd& top, const std::string& top_path,
                              const std::vector<std::string>& way, size_t length) {
    owned_fd fd(openat(top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string shown_path = top_path;
    for (size_t step = 0; fd.is_open() && step < length; ++step) {
        shown_path = splice(shown_path, way[step]);
        owned_fd next = open_directory_below(fd.get(), way[step].c_str());
        int error_number = errno;
        fd = std::move(next);
        errno = error_number;
    }
    if (!fd.is_open()) {
        die_of_deleting_open(shown_path, errno);
    }
    return fd;
}

// Removes everything in the open directory `directory`, whose path is shown
// as `shown_path`, that is no directory, and closes it. Answers whether a
// directory is left in it, named in `subdirectory`.
bool first_subdirectory_or_die(owned_fd directory, const std::string& shown_path,
                               std::string& subdirectory) {
    DIR* listing = fdopendir(directory.get());
    if (listing == nullptr) {
        die_of_deleting_open(shown_path, errno);
    }
    directory.release();
    bool found = false;
    while (!found) {
        // A null entry is the end of the listing only when errno stays 0.
        errno = 0;
        dirent* entry = readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) {
                die_of_deleting_open(shown_path, errno);
            }
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Most entries of an object tree are files: the listing says so, and
        // one unlink does. Should it fail (the entry changed meanwhile, or
        // cannot be removed), the careful way decides and reports.
        bool listed_as_file = entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN;
        if (listed_as_file && unlinkat(dirfd(listing), name.c_str(), 0) == 0) {
            continue;
        }
        found =
            remove_unless_directory_or_die(dirfd(listing), name.c_str(), splice(shown_path, name));
        if (found) {
            subdirectory = name;
        }
    }
    closedir(listing);
    return found;
}

// Empties the open directory `top`, whose path is `top_path`, depth first.
// The way down to the directory being emptied is kept as names, not as open
// directories, so that no depth runs out of descriptors.
void remove_contents_or_die(const owned_fd& top, const std::string& top_path) {
    std::vector<std::string> way;
    std::string shown_path = top_path;
    while (true) {
        std::string subdirectory;
        if (first_subdirectory_or_die(open_way_down_or_die(top, top_path, way, way.size()),
                                      shown_path, subdirectory)) {
            way.push_back(subdirectory);
            shown_path = splice(shown_path, subdirectory);
            continue;
        }
        if (way.empty()) {
            break;
        }
        owned_fd parent = open_way_down_or_die(top, top_path, way, way.size() - 1);
        if (unlinkat(parent.get(), way.back().c_str(), AT_REMOVEDIR) != 0) {
            die_of_removal(shown_path, errno);
        }
        way.pop_back();
        shown_path = directory_part(shown_path);
    }
}

// The directories that making `path` makes when missing, outermost first.
std::vector<std::string> paths_on_the_way(const std::string& path) {
    std::vector<std::string> paths;
    // Index 0 is skipped, so the leading "/" of an absolute path is no prefix.
    for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        paths.push_back(path.substr(0, slash));
    }
    paths.push_back(path);
    return paths;
}

// Takes the lock that flock's `operation` asks for on `fd`, again when a
// signal interrupts the wait.
bool lock_as(int fd, int operation) {
    int locked = 0;
    while ((locked = flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return locked == 0;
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
    for (const std::string& on_the_way : paths_on_the_way(path)) {
        if (!directory_exists(on_the_way) && mkdir(on_the_way.c_str(), NEW_DIRECTORY_MODE) != 0) {
            return false;
        }
    }
    return true;
}

void make_directory_or_die(const std::string& path) {
    if (make_directory(path)) {
        return;
    }
    int creation_error = errno;
    // Another process may have made it meanwhile.
    if (directory_exists(path)) {
        return;
    }
    // EEXIST: something that is no directory we may list was in the way, and
    // this last look says what (below a file, ENOTDIR).
    int reason = creation_error == EEXIST ? errno : creation_error;
    die("Could not create directory %s: %s\n", path.c_str(), error_text(reason));
}

std::vector<std::string> missing_directories(const std::string& path) {
    std::vector<std::string> missing;
    for (const std::string& on_the_way : paths_on_the_way(path)) {
        if (!directory_exists(on_the_way)) {
            missing.push_back(on_the_way);
        }
    }
    return missing;
}

void remove_empty_directories(const std::vector<std::string>& directories) {
    // Only an empty directory can be removed: what anyone put inside keeps
    // it, and the directories around it.
    for (auto directory = directories.rbegin(); directory != directories.rend(); ++directory) {
        rmdir(directory->c_str());
    }
}

void remove_directory_recursive_or_die(const std::string& path) {
    owned_fd top = open_directory_below(AT_FDCWD, path.c_str());
    if (!top.is_open()) {
        remove_unless_directory_or_die(AT_FDCWD, path.c_str(), path);
        return;
    }
    remove_contents_or_die(top, path);
    top.close();
    if (unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) != 0) {
        die_of_removal(path, errno);
    }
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

bool lock_exclusively(int fd) {
    return lock_as(fd, LOCK_EX);
}

bool try_lock_exclusively(int fd) {
    return lock_as(fd, LOCK_EX | LOCK_NB);
}

named_lock lock_while_named(int fd, const std::string& path,
                            const std::function<bool(int fd)>& lock) {
    struct stat held;
    if (!lock(fd) || fstat(fd, &held) != 0) {
        return named_lock::not_taken;
    }
    struct stat named;
    bool same = lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                named.st_ino == held.st_ino;
    return same ? named_lock::held : named_lock::name_gone;
}
