/*
 * Joins, splits and completes paths as plain text; only getcwd_or_die and
 * set_working_directory_or_die ask the system anything, and both end the process on failure.
 * absolute_path builds on getcwd_or_die and splice, and absolute_directory_part cuts its result.
 */
#include "util/path.h"

#include "process/report.h"

#include <cerrno>
#include <unistd.h>

std::string splice(const std::string& a, const std::string& b) {
    // One allocation: the locator splices every directory of PATH.
    std::string path;
    path.reserve(a.size() + 1 + b.size());
    path += a;
    path += '/';
    path += b;
    return path;
}

std::string directory_part(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // A path whose only slash comes first, such as "/lib", gives the empty text, which splice
    // turns back into "/lib".
    return path.substr(0, slash);
}

bool path_is_absolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

std::string absolute_path(const std::string& path) {
    if (path_is_absolute(path)) {
        return path;
    }
    std::string current = getcwd_or_die();
    if (path == ".") {
        return current;
    }
    return splice(current, path);
}

std::string absolute_directory_part(const std::string& path) {
    // Made absolute first, so that a bare name gives the current directory instead of ".".
    return directory_part(absolute_path(path));
}

std::string filename_extension(const std::string& path) {
    std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos) {
        return "";
    }
    // A dot in a directory name counts too: "a.b/c" gives "b/c".
    return path.substr(dot + 1);
}

std::string getcwd_or_die() {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        die_on_standard_error("could not discover current directory: %s\n", error_text(errno));
    }
    return buffer;
}

void set_working_directory_or_die(const std::string& path) {
    if (chdir(path.c_str()) != 0) {
        die_of_directory_change(path, errno);
    }
}

std::string path_delim() {
    return ":";
}
