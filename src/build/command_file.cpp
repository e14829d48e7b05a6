#include "build/command_file.h"

#include "catalogue/catalogue.h"
#include "driver/settings.h"
#include "tools/locator.h"
#include "util/file.h"
#include "util/report.h"
#include "util/strings.h"

#include <cerrno>
#include <cstdio>

namespace {

const char* const HOST_PROGRAMS[][2] = {
    {"SHELL", "sh"}, {"SED_CMD", "sed"}, {"CP_CMD", "cp"}, {"RM_CMD", "rm"}, {"MV_CMD", "mv"},
};

[[noreturn]] void write_error_or_die(const std::string& path) {
    die("fwrite error on %s: %s\n", path.c_str(), error_text(errno));
}

// Checked line by line, so that the error number reported is the write's own.
void write_line(FILE* stream, const std::string& path, const std::string& line) {
    if (fputs(line.c_str(), stream) == EOF || fputc('\n', stream) == EOF) {
        write_error_or_die(path);
    }
}

std::string extra_flags() {
    std::string text;
    if (!extra_options.empty()) {
        text = extra_options + " ";
    }
    return text + internal_options;
}

} // namespace

void write_command_file(const std::string& path, const std::string& source_directory,
                        const std::string& object_directory, const std::string& built_library,
                        const std::string& library_pattern) {
    FILE* stream = fopen_or_die(path, "w");
    for (const auto& [variable, program] : HOST_PROGRAMS) {
        write_line(stream, path,
                   std::string(variable) + "=" + make_file_literal(find_program_or_die(program)));
    }
    write_line(stream, path, "EXTRA_FLAGS=" + extra_flags());
    write_line(stream, path, "INC=" + make_file_literal(source_directory));
    write_line(stream, path, "OBJ=" + make_file_literal(object_directory));
    write_line(stream, path, "LIB=" + make_file_literal(built_library));
    write_line(stream, path, predicate_string(library_pattern));
    if (!options.empty()) {
        write_line(stream, path, "STANDARD_OPTIONS=" + options);
    }
    if (!compiler_bin_dir.empty()) {
        write_line(stream, path, "VTL_BIN=" + make_file_literal(compiler_bin_dir));
    }
    if (fclose(stream) != 0) {
        write_error_or_die(path);
    }
}

void find_host_programs_or_die() {
    for (const auto& host : HOST_PROGRAMS) {
        find_program_or_die(host[1]);
    }
}

std::string compose_make_command(const std::string& make_program, int32_t jobs, bool quiet_make,
                                 const std::string& command_file) {
    std::string line = make_program + " -r -j " + itoa(jobs) + " library";
    if (quiet_make) {
        line += " --quiet";
    }
    return line + " CMD_FILE=" + quote(command_file);
}

std::vector<std::string> make_arguments(const std::string& make_program, int32_t jobs,
                                        bool quiet_make, const std::string& command_file) {
    std::vector<std::string> arguments = {make_program, "-r", "-j", itoa(jobs), "library"};
    if (quiet_make) {
        arguments.emplace_back("--quiet");
    }
    arguments.push_back("CMD_FILE=" + make_literal(command_file));
    return arguments;
}
