#include "util/accounts.h"

#include "process/fd.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Called with each line of an account file that is not empty; false when the
// answer is known and the rest need not be read.
using line_taker = std::function<bool(const std::string&)>;

// A line longer than this is no account a reader can trust: the file counts
// as unreadable rather than costing its whole size in memory.
const size_t LONGEST_LINE = 1 << 20;
const size_t READ_SIZE = 64 << 10;

// `text` split at every `separator`, empty pieces kept.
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

// What a line of the password file says of a user, as far as the privacy
// of a group asks: "name:password:uid:gid:...".
struct user_line {
    std::string name;
    unsigned uid = 0;
    unsigned primary_group = 0;
};

// What a line of the group file says of a group: "name:password:gid:members",
// the members separated by commas.
struct group_line {
    unsigned gid = 0;
    std::vector<std::string> members;
};

// The line as the C library parses it: without its leading blanks, and
// nothing at all for a comment, which it passes over.
std::string account_text(const std::string& line) {
    std::string::size_type start = line.find_first_not_of(" \t\f\r\v");
    if (start == std::string::npos || line[start] == '#') {
        return "";
    }
    return line.substr(start);
}

// Whether the line brings in the accounts of a directory service ("+" or
// "-" and a name or nothing), which we cannot see: it may name anyone.
bool imports_accounts(const std::string& text) {
    return !text.empty() && (text[0] == '+' || text[0] == '-');
}

// False when the text (account_text) is empty, has fewer fields than a
// password file's line has, or an id that is no number: the C library passes
// over such a line, and so do we.
bool read_user_line(const std::string& text, user_line& user) {
    std::vector<std::string> fields = pieces(text, ':');
    if (fields.size() < 4 || !read_id(fields[2], user.uid) ||
        !read_id(fields[3], user.primary_group)) {
        return false;
    }
    user.name = std::move(fields[0]);
    return true;
}

// False when the text is empty, has fewer fields than a group file's line
// has, or a gid that is no number, as for a password file's line.
bool read_group_line(const std::string& text, group_line& group) {
    std::vector<std::string> fields = pieces(text, ':');
    if (fields.size() < 4 || !read_id(fields[2], group.gid)) {
        return false;
    }
    group.members.clear();
    for (const std::string& member : pieces(fields[3], ',')) {
        if (!member.empty()) {
            group.members.push_back(member);
        }
    }
    return true;
}

// Hands every line of the open file `fd` to `take`, read in pieces so that
// only one line is held at a time. False when a read fails, a line is too
// long, or `take` says false.
bool read_lines(int fd, const line_taker& take) {
    std::vector<char> buffer(READ_SIZE);
    std::string line;
    while (true) {
        ssize_t got = read_some(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            return got == 0 && (line.empty() || take(line));
        }
        const char* end = buffer.data() + got;
        for (const char* start = buffer.data(); start < end;) {
            const char* newline =
                static_cast<const char*>(memchr(start, '\n', static_cast<size_t>(end - start)));
            line.append(start, newline != nullptr ? newline : end);
            if (line.size() > LONGEST_LINE) {
                return false;
            }
            if (newline == nullptr) {
                break;
            }
            if (!line.empty() && !take(line)) {
                return false;
            }
            line.clear();
            start = newline + 1;
        }
    }
}

// Hands every line of the file `path` to `take`. Only a regular file is
// read: a directory or a FIFO at the name counts as unreadable, and is opened
// without waiting for a writer.
bool each_line_of_file(const char* path, const line_taker& take) {
    owned_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    return fd.is_open() && fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
           read_lines(fd.get(), take);
}

bool each_line_of_text(const std::string& text, const line_taker& take) {
    for (const std::string& line : pieces(text, '\n')) {
        if (!line.empty() && !take(line)) {
            return false;
        }
    }
    return true;
}

// Every line of an account file, from wherever they come; false as soon as
// one cannot be read or `take` says false.
using line_source = std::function<bool(const line_taker& take)>;

// Hands `take` the entry of each line of `lines` that `read` can parse,
// passing over the others as the C library does; false when a line brings
// in accounts that we cannot see, or `take` says false.
template <typename Entry>
bool each_entry(const line_source& lines, bool (*read)(const std::string&, Entry&),
                const std::function<bool(const Entry&)>& take) {
    return lines([&](const std::string& line) {
        std::string text = account_text(line);
        Entry entry;
        if (imports_accounts(text)) {
            return false;
        }
        return !read(text, entry) || take(entry);
    });
}

// The members that the group file lists for `group`, with whether any line
// gives it. Two lines may give the same id: the members of both count.
bool group_members(gid_t group, const line_source& group_lines, std::vector<std::string>& members,
                   bool& group_found) {
    return each_entry<group_line>(group_lines, read_group_line, [&](const group_line& read) {
        if (read.gid == group) {
            group_found = true;
            members.insert(members.end(), read.members.begin(), read.members.end());
        }
        return true;
    });
}

bool is_private_group_by(gid_t group, uid_t owner, const line_source& passwd_lines,
                         const line_source& group_lines) {
    std::vector<std::string> members;
    bool group_found = false;
    if (!group_members(group, group_lines, members, group_found) || !group_found) {
        return false;
    }
    // Every name the owner goes by: a uid may have more than one. A name that
    // stands on another user's line too names that user as well.
    std::vector<std::string> owner_names;
    bool owner_belongs = !members.empty();
    bool only_owner =
        each_entry<user_line>(passwd_lines, read_user_line, [&](const user_line& user) {
            if (user.uid == owner) {
                owner_names.push_back(user.name);
                owner_belongs = owner_belongs || user.primary_group == group;
                return true;
            }
            return user.primary_group != group &&
                   std::find(members.begin(), members.end(), user.name) == members.end();
        });
    if (!only_owner || owner_names.empty() || !owner_belongs) {
        return false;
    }
    return std::all_of(members.begin(), members.end(), [&](const std::string& member) {
        return std::find(owner_names.begin(), owner_names.end(), member) != owner_names.end();
    });
}

// Whether `user` has `group` as primary group, or is listed as its member
// under any of the names it goes by.
bool is_member_by(gid_t group, uid_t user, const line_source& passwd_lines,
                  const line_source& group_lines) {
    std::vector<std::string> names;
    bool primary = false;
    bool readable = each_entry<user_line>(passwd_lines, read_user_line, [&](const user_line& read) {
        if (read.uid == user) {
            names.push_back(read.name);
            primary = primary || read.primary_group == group;
        }
        return true;
    });
    std::vector<std::string> members;
    bool group_found = false;
    if (!readable || primary || names.empty()) {
        return readable && primary;
    }
    if (!group_members(group, group_lines, members, group_found)) {
        return false;
    }
    return std::any_of(members.begin(), members.end(), [&](const std::string& member) {
        return std::find(names.begin(), names.end(), member) != names.end();
    });
}

// The lines of `text`, which must outlive the source, and those of the file
// `path`.
line_source lines_of_text(const std::string& text) {
    return [&text](const line_taker& take) { return each_line_of_text(text, take); };
}

line_source lines_of_file(const char* path) {
    return [path](const line_taker& take) { return each_line_of_file(path, take); };
}

// A question that the account files answer of a group and a user.
using question = bool (*)(gid_t group, uid_t user, const line_source& passwd_lines,
                          const line_source& group_lines);

// What the system's account files answered, kept for the rest of the
// process: each question, of each group and user, reads them once.
struct answer {
    question asked;
    gid_t group;
    uid_t user;
    bool yes;
};
std::vector<answer> answers;

bool answer_by_the_system(question asked, gid_t group, uid_t user) {
    for (const answer& known : answers) {
        if (known.asked == asked && known.group == group && known.user == user) {
            return known.yes;
        }
    }
    // The files themselves, not getgrgid and getpwent: the release binary is
    // static, and the name service would load the shared modules of the C
    // library it was built with, which the system it runs on may not have or
    // may have in another version. Users and groups that only a directory
    // service knows are thereby not seen.
    bool yes = asked(group, user, lines_of_file("/etc/passwd"), lines_of_file("/etc/group"));
    answers.push_back({asked, group, user, yes});
    return yes;
}

} // namespace

bool is_private_group_in(gid_t group, uid_t owner, const std::string& passwd,
                         const std::string& groups) {
    return is_private_group_by(group, owner, lines_of_text(passwd), lines_of_text(groups));
}

bool is_private_group(gid_t group, uid_t owner) {
    return answer_by_the_system(is_private_group_by, group, owner);
}

bool is_group_member_in(gid_t group, uid_t user, const std::string& passwd,
                        const std::string& groups) {
    return is_member_by(group, user, lines_of_text(passwd), lines_of_text(groups));
}

bool is_group_member(gid_t group, uid_t user) {
    return answer_by_the_system(is_member_by, group, user);
}
