#include "build/build_library.h"

#include "build/command_file.h"
#include "build/echo.h"
#include "catalogue/catalogue.h"
#include "driver/settings.h"
#include "tools/locator.h"
#include "util/directory.h"
#include "util/environment.h"
#include "util/file.h"
#include "util/path.h"
#include "util/process.h"
#include "util/report.h"
#include "util/strings.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <unistd.h>

const char* const OBJ_SUBDIRS[9] = {
    "libcxx",
    "libcxx/ext",
    "libcxx/include",
    "libcxx/support/runtime",
    "libcxx/support/qx",
    "machine",
    "stlport",
    "sys",
    "xlocale",
};

namespace {

// Gives the verdict an open of the destination for writing would give,
// without touching it: an installed library stays whole until the new one
// replaces it, and one that we may not write is kept and refused.
void probe_writable_or_die(const std::string& destination) {
    if (!existing_file_writable(destination) || !can_create_file_beside(destination)) {
        die("could not open %s with mode %s: %s\n", destination.c_str(), "w", error_text(errno));
    }
}

void make_object_directory(const std::string& path) {
    echo_command("mkdir %s\n", path.c_str());
    if (!dryrun && !directory_exists(path)) {
        make_directory_or_die(path);
    }
}

void run_make_or_die(const std::string& make_program, int32_t jobs, const std::string& command_file,
                     const std::string& library_name) {
    fflush(stderr);
    fflush(stdout);
    int status = run_program(make_arguments(make_program, jobs, quiet, command_file));
    if (status != 0) {
        die("gmake error during %s build\n", library_name.c_str());
    }
}

} // namespace

int32_t job_count() {
    if (parallel != 0) {
        return parallel;
    }
    std::optional<std::string> processors = environment_value("NUMBER_OF_PROCESSORS");
    return processors ? decimal_value(*processors) : 1;
}

void build_one_library(const std::string& index_directory, const std::string& library_pattern,
                       const std::string& library_name, const std::string& install_directory) {
    if (find_library(library_pattern) == nullptr) {
        die("Unrecognized standard library name %s\n", library_pattern.c_str());
    }
    std::string destination = splice(install_directory, library_name);
    echo_command("Building %s from pattern %s\n", destination.c_str(), library_pattern.c_str());
    if (file_exists(destination) && !all) {
        die("destination library %s already exists\n", destination.c_str());
    }
    if (!dryrun) {
        probe_writable_or_die(destination);
    }

    int work_lock = -1;
    std::string work_directory =
        dryrun ? splice(tmpdir, "QX_RTSMITHXXXXXX")
               : absolute_path(make_temp_directory_or_die(tmpdir, user_defined_tmpdir, library_name,
                                                          work_lock));
    if (verbose) {
        printf("Work directory : %s\n", work_directory.c_str());
    }
    echo_command("mkdir %s\n", work_directory.c_str());
    std::string object_directory = splice(work_directory, "OBJ");
    make_object_directory(object_directory);
    object_directory = absolute_path(object_directory);
    for (const char* subdirectory : OBJ_SUBDIRS) {
        make_object_directory(splice(object_directory, subdirectory));
    }

    std::string saved_directory = getcwd_or_die();
    std::string source_directory = absolute_path(splice(index_directory, "src"));
    echo_command("cd %s\n", source_directory.c_str());
    if (!dryrun) {
        set_working_directory_or_die(source_directory);
    }

    int32_t jobs = job_count();
    std::string built_library = absolute_path(splice(work_directory, library_name));
    std::string make_program = find_program_or_die(gmake);
    std::string command_file = absolute_path(splice(work_directory, "_Makefile.cmd"));
    if (dryrun) {
        // A dry run fails where a real one would for a missing host program.
        find_host_programs_or_die();
    } else {
        write_command_file(command_file, source_directory, object_directory, built_library,
                           library_pattern);
    }
    echo_command("%s\n", compose_make_command(make_program, jobs, quiet, command_file).c_str());
    if (!dryrun) {
        run_make_or_die(make_program, jobs, command_file, library_name);
        if (!file_exists(built_library)) {
            die("failed to build %s\n", built_library.c_str());
        }
    }

    echo_command("cp %s %s\n", built_library.c_str(), destination.c_str());
    if (dryrun) {
        return;
    }
    copy_or_die(built_library, destination);
    if (!keep_scratch_dir) {
        set_working_directory_or_die(saved_directory);
        remove_directory_recursive(work_directory);
    }
    if (work_lock >= 0) {
        close(work_lock);
    }
}
