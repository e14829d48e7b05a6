#include "driver/validation.h"

#include "catalogue/catalogue.h"
#include "driver/settings.h"
#include "process/report.h"
#include "util/environment.h"
#include "util/file.h"
#include "util/path.h"
#include "util/strings.h"

#include <cstdio>
#include <optional>

namespace {

// The index search list: VX9_C_DIR, or C_DIR when that is unset.
std::optional<std::string> index_search_list() {
    std::optional<std::string> list = environment_value(c_dir_name);
    if (!list) {
        list = environment_value("C_DIR");
    }
    return list;
}

bool try_index_candidate(const std::string& candidate) {
    if (!file_exists(candidate)) {
        return false;
    }
    index_library_path = candidate;
    if (verbose) {
        printf("Option --index not specified, using %s\n", candidate.c_str());
    }
    return true;
}

void find_index_library_or_die(const char* program_path) {
    if (std::optional<std::string> list = index_search_list()) {
        for (const std::string& element : tokenize(*list, ";")) {
            if (try_index_candidate(splice(element, "libc.a"))) {
                return;
            }
        }
    }
    if (!try_index_candidate(splice(absolute_directory_part(program_path), "libc.a"))) {
        die("option --index is required\n");
    }
}

void check_combinations_or_die() {
    bool custom = !options.empty() || !extra_options.empty();
    if (custom && all) {
        die("cannot use --options or --extra_options with --all\n");
    }
    if (!custom && !name.empty() && all) {
        die("cannot use --name with --all\n");
    }
    // Without a destination a custom library would land in the root directory.
    if (custom && install_to.empty()) {
        die("option --install_to is required for a custom library\n");
    }
}

// The scratch root when none was given: TMPDIR, even when empty, else "/tmp".
std::string discover_tmpdir() {
    return environment_value("TMPDIR").value_or("/tmp");
}

void make_absolute(std::string& path) {
    if (!path.empty()) {
        path = absolute_path(path);
    }
}

// Every one of these values ends up in the make command file, where a newline
// would start a make line of its own.
void check_no_newlines_or_die(bool tmpdir_from_environment) {
    const std::pair<const char*, const std::string*> values[] = {
        {"--options", &options},
        {"--extra_options", &extra_options},
        {"--internal_options", &internal_options},
        {"--compiler_bin_dir", &compiler_bin_dir},
        {"--index", &index_library_path},
        {"--name", &name},
    };
    for (const auto& [option_name, value] : values) {
        if (value->find('\n') != std::string::npos) {
            die("%s must not contain a newline\n", option_name);
        }
    }
    // The work directory's path goes into the command file made absolute, and
    // a relative scratch root takes the current directory with it.
    if (absolute_path(tmpdir).find('\n') != std::string::npos) {
        die("%s must not contain a newline\n", tmpdir_from_environment ? "TMPDIR" : "--tmpdir");
    }
}

} // namespace

void sanity_checks(int /*argc*/, char** argv) {
    if (index_library_path.empty()) {
        find_index_library_or_die(argv[0]);
    }
    if (pattern.empty() && !all) {
        die("option --pattern or --all is required\n");
    }
    if (!all && find_library(pattern) == nullptr) {
        die("Unrecognized standard library name %s\n", pattern.c_str());
    }
    check_combinations_or_die();
    if (!name.empty() && filename_extension(name).empty()) {
        die("--name must specify a library name with a file extension (e.g. .lib or .a).\n");
    }
    // The name is spliced to the work directory and to the install directory:
    // a directory part would build and install the library outside both.
    if (name.find('/') != std::string::npos) {
        die("--name must not contain a directory part\n");
    }
    make_absolute(tmpdir);
    make_absolute(install_to);
    make_absolute(compiler_bin_dir);
    make_absolute(index_library_path);
    bool tmpdir_from_environment = tmpdir.empty();
    if (tmpdir_from_environment) {
        tmpdir = discover_tmpdir();
    }
    check_no_newlines_or_die(tmpdir_from_environment);
}
