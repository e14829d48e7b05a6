#include "util/accounts.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// `text` split at every `separator`, empty pieces kept: the fields of an
// account file line are found by their position.
std::vector<std::string> pieces(const std::string& text, char separator) {
    std::vector<std::string> found;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = text.find(separator, start)) != std::string::npos;
         start = end + 1) {
        found.push_back(text.substr(start, end - start));
    }
    found.push_back(text.substr(start));
    return found;
}

// The user or group id of a field made only of decimal digits.
bool read_id(const std::string& field, unsigned& id) {
    const char* end = field.data() + field.size();
    auto [stop, error] = std::from_chars(field.data(), end, id);
    return !field.empty() && error == std::errc() && stop == end;
}

// The lines of an account file that carry something, each split into its
// fields; false when one has fewer than `fields` or an id that is no number.
bool account_lines(const std::string& text, std::vector<std::vector<std::string>>& lines) {
    for (const std::string& line : pieces(text, '\n')) {
        if (line.empty()) {
            continue;
        }
        std::vector<std::string> fields = pieces(line, ':');
        unsigned id = 0;
        if (fields.size() < 4 || !read_id(fields[2], id)) {
            return false;
        }
        lines.push_back(fields);
    }
    return true;
}

bool read_whole_file(const char* path, std::string& content) {
    std::ifstream file(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad() && file.is_open();
}

} // namespace

bool is_private_group_in(gid_t group, uid_t owner, const std::string& passwd,
                         const std::string& groups) {
    std::vector<std::vector<std::string>> users;
    std::vector<std::vector<std::string>> group_lines;
    if (!account_lines(passwd, users) || !account_lines(groups, group_lines)) {
        return false;
    }
    // Every name the owner goes by: a uid may have more than one.
    std::vector<std::string> owner_names;
    bool owner_belongs = false;
    for (const std::vector<std::string>& user : users) {
        unsigned uid = 0;
        unsigned primary = 0;
        read_id(user[2], uid);
        if (!read_id(user[3], primary)) {
            return false;
        }
        if (uid == owner) {
            owner_names.push_back(user[0]);
        }
        if (primary == group) {
            if (uid != owner) {
                return false;
            }
            owner_belongs = true;
        }
    }
    // Two lines may give the same id: the members of both count.
    bool group_found = false;
    for (const std::vector<std::string>& line : group_lines) {
        unsigned gid = 0;
        read_id(line[2], gid);
        if (gid != group) {
            continue;
        }
        group_found = true;
        for (const std::string& member : pieces(line[3], ',')) {
            if (member.empty()) {
                continue;
            }
            if (std::find(owner_names.begin(), owner_names.end(), member) == owner_names.end()) {
                return false;
            }
            owner_belongs = true;
        }
    }
    return group_found && !owner_names.empty() && owner_belongs;
}

bool is_private_group(gid_t group, uid_t owner) {
    // The files themselves, not getgrgid and getpwent: the release binary is
    // static, and the name service would load the shared modules of the C
    // library it was built with, which the system it runs on may not have or
    // may have in another version. Users and groups that only a directory
    // service knows are thereby not seen.
    std::string passwd;
    std::string groups;
    return read_whole_file("/etc/passwd", passwd) && read_whole_file("/etc/group", groups) &&
           is_private_group_in(group, owner, passwd, groups);
}
