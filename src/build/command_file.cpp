#include "build/command_file.h"

#include "catalogue/catalogue.h"
#include "driver/settings.h"
#include "process/fd.h"
#include "process/report.h"
#include "tools/locator.h"
#include "util/strings.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Pairs of make variable and program name. Their order is the order of the lines in the file, so
// changing it makes an existing file count as different.
const char* const HOST_PROGRAMS[][2] = {
    {"SHELL", "sh"}, {"SED_CMD", "sed"}, {"CP_CMD", "cp"}, {"RM_CMD", "rm"}, {"MV_CMD", "mv"},
};

// Whether `path` is a regular file that holds exactly `content`. The open
// never waits: a FIFO or anything else that is not a regular file, and a
// symbolic link, counts as different.
bool holds_exactly(const std::string& path, const std::string& content) {
    owned_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) {
        return false;
    }
    struct stat status;
    bool same = fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
                static_cast<size_t>(status.st_size) == content.size();
    std::string held(content.size(), '\0');
    size_t got = 0;
    while (same && got < held.size()) {
        ssize_t count = read_some(fd.get(), held.data() + got, held.size() - got);
        if (count <= 0) {
            same = false;
        } else {
            got += static_cast<size_t>(count);
        }
    }
    return same && held == content;
}

// Puts `content` at `path` through a temporary beside it, renamed over
// whatever was there: a reader sees the old file or the whole new one. Each
// failure is reported for `path`, the file the run was asked for.
void replace_or_die(const std::string& path, const std::string& content) {
    std::string temporary = path + ".new";
    // Only a run that ended early leaves one; it is ours, whatever it is.
    unlink(temporary.c_str());
    owned_fd fd(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.is_open()) {
        die_of_open_error(path, "w", errno);
    }
    if (!write_fully(fd.get(), content.data(), content.size())) {
        die_of_write_error(path, errno);
    }
    if (!fd.close()) {
        die_of_write_error(path, errno);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        die_of_open_error(path, "w", errno);
    }
}

// make's words before the command file's, the same whether shown or run.
std::vector<std::string> make_words(const std::string& make_program, int32_t jobs,
                                    bool quiet_make) {
    std::vector<std::string> words = {make_program, "-r", "-j", itoa(jobs), "library"};
    if (quiet_make) {
        words.emplace_back("--quiet");
    }
    return words;
}

// Puts a space between the two only when the first is set: "-a" and "-b" give "-a -b", while an
// empty first leaves "-b" without a leading space.
std::string extra_flags() {
    std::string text;
    if (!extra_options.empty()) {
        text = extra_options + " ";
    }
    return text + internal_options;
}

// make runs a recipe line that needs no shell's syntax itself, without a
// shell, only when SHELL is "/bin/sh" as written. The sh that the lookup
// finds is most often that very file under another name (/usr/bin/sh on a
// merged /usr), and is then named as /bin/sh; any other file is named as
// found.
std::string shell_for_make(const std::string& found) {
    struct stat shell;
    struct stat standard;
    if (stat(found.c_str(), &shell) == 0 && stat("/bin/sh", &standard) == 0 &&
        shell.st_dev == standard.st_dev && shell.st_ino == standard.st_ino) {
        return "/bin/sh";
    }
    return found;
}

std::string compose_command_file_or_die(const std::string& source_directory,
                                        const std::string& object_directory,
                                        const std::string& built_library,
                                        const std::string& library_pattern) {
    std::string content;
    for (const auto& [variable, program] : HOST_PROGRAMS) {
        std::string found = find_program_or_die(program);
        if (std::string(variable) == "SHELL") {
            found = shell_for_make(found);
        }
        content += std::string(variable) + "=" + make_file_literal(found) + "\n";
    }
    content += "EXTRA_FLAGS=" + extra_flags() + "\n";
    content += "INC=" + make_file_literal(source_directory) + "\n";
    content += "OBJ=" + make_file_literal(object_directory) + "\n";
    content += "LIB=" + make_file_literal(built_library) + "\n";
    content += predicate_string(library_pattern) + "\n";
    if (!options.empty()) {
        content += "STANDARD_OPTIONS=" + options + "\n";
    }
    if (!compiler_bin_dir.empty()) {
        content += "VTL_BIN=" + make_file_literal(compiler_bin_dir) + "\n";
    }
    return content;
}

} // namespace

void write_command_file(const std::string& path, const std::string& source_directory,
                        const std::string& object_directory, const std::string& built_library,
                        const std::string& library_pattern) {
    // Composing comes before any file access: a missing host program ends the run with the old
    // file untouched.
    std::string content = compose_command_file_or_die(source_directory, object_directory,
                                                      built_library, library_pattern);
    if (!holds_exactly(path, content)) {
        replace_or_die(path, content);
    }
}

std::string build_configuration_or_die(const std::string& source_directory,
                                       const std::string& library_pattern) {
    return compose_command_file_or_die(source_directory, "", "", library_pattern);
}

// Discards the paths found; the call matters only because it ends the run at the first missing
// program.
void find_host_programs_or_die() {
    for (const auto& host : HOST_PROGRAMS) {
        find_program_or_die(host[1]);
    }
}

std::string compose_make_command(const std::string& make_program, int32_t jobs, bool quiet_make,
                                 const std::string& command_file) {
    std::string line;
    for (const std::string& word : make_words(make_program, jobs, quiet_make)) {
        line += word + " ";
    }
    // Quoted for the reader, with no dollar doubled: the path /tmp/a$b is shown as "/tmp/a$b".
    return line + "CMD_FILE=" + quote(command_file);
}

std::vector<std::string> make_arguments(const std::string& make_program, int32_t jobs,
                                        bool quiet_make, const std::string& command_file) {
    std::vector<std::string> arguments = make_words(make_program, jobs, quiet_make);
    // The same path is passed as /tmp/a$$b, because make expands variables given on its command
    // line. It has no quotes, since each element is already one argument.
    arguments.push_back("CMD_FILE=" + make_literal(command_file));
    return arguments;
}
