#include "build/scratch_root.h"

#include "process/report.h"
#include "util/accounts.h"
#include "util/directory.h"
#include "util/path.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool owned_by_others(const struct stat& status) {
    return status.st_uid != 0 && status.st_uid != geteuid();
}

// Whether someone other than root and us could rename or replace what is in
// the directory `status` describes: its owner, or anyone who may write it
// when it is not sticky. A group that only the owner belongs to is the
// owner's own, as a user's private group is.
bool changeable_by_others(const struct stat& status) {
    if (owned_by_others(status)) {
        return true;
    }
    if ((status.st_mode & S_ISVTX) != 0) {
        return false;
    }
    if ((status.st_mode & S_IWOTH) != 0) {
        return true;
    }
    return (status.st_mode & S_IWGRP) != 0 && !is_private_group(status.st_gid, status.st_uid);
}

// The kernel follows at most 40 links in one path: a longer chain, or a loop,
// leads nowhere we could use, and is refused rather than walked for ever.
const int MOST_LINKS_ON_THE_WAY = 40;

// What the link `path` holds; false when it cannot be read.
bool link_text(const std::string& path, std::string& text) {
    std::vector<char> buffer(PATH_MAX);
    ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<size_t>(length) == buffer.size()) {
        return false;
    }
    text.assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

// As first_changeable_directory, with `links_left` links still to follow.
// Each link on the way is walked as a path of its own; `links_left` bounds the
// depth as the kernel bounds it.
// NOLINTNEXTLINE(misc-no-recursion)
std::string first_changeable_on_the_way(const std::string& path, int& links_left) {
    // The root directory first, then the path up to each following "/".
    for (std::string::size_type end = 0;; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end == 0 ? 1 : end);
        struct stat status;
        if (lstat(prefix.c_str(), &status) != 0) {
            return "";
        }
        if (S_ISLNK(status.st_mode)) {
            // Its owner may point it elsewhere at any time, even in a sticky
            // directory; once it is ours or root's, where it leads is checked
            // as the path itself.
            if (owned_by_others(status) || links_left == 0) {
                return prefix;
            }
            --links_left;
            std::string target;
            if (!link_text(prefix, target)) {
                return "";
            }
            std::string found = first_changeable_on_the_way(
                path_is_absolute(target) ? target : splice(directory_part(prefix), target),
                links_left);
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

} // namespace

std::string first_changeable_directory(const std::string& path) {
    int links_left = MOST_LINKS_ON_THE_WAY;
    return first_changeable_on_the_way(path, links_left);
}

void check_scratch_root_or_die(const std::string& tmpdir, const std::vector<std::string>& made) {
    std::string found = first_changeable_directory(tmpdir.empty() ? "/" : absolute_path(tmpdir));
    if (!found.empty()) {
        remove_empty_directories(made);
        die("scratch directory %s can be changed by another user\n", found.c_str());
    }
}
