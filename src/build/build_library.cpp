#include "build/build_library.h"

#include "build/command_file.h"
#include "build/destination_lock.h"
#include "build/echo.h"
#include "build/install.h"
#include "build/work_directory.h"
#include "catalogue/catalogue.h"
#include "driver/settings.h"
#include "process/child.h"
#include "process/endings.h"
#include "process/report.h"
#include "tools/locator.h"
#include "util/directory.h"
#include "util/environment.h"
#include "util/file.h"
#include "util/path.h"
#include "util/strings.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The object tree below the work directory's "OBJ", in the order it is made.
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

// The number of jobs handed to make: --parallel when given, else
// NUMBER_OF_PROCESSORS when set, else 1.
int32_t job_count() {
    if (parallel != 0) {
        return parallel;
    }
    std::optional<std::string> processors = environment_value("NUMBER_OF_PROCESSORS");
    return processors ? decimal_value(*processors) : 1;
}

// The most jobs that GNU make can run for certain: before it builds
// anything, it fills a new pipe with a token for each job but its first, and
// a pipe that is full blocks it for ever. How much a new pipe holds depends
// on what the user's other pipes hold at that moment; one page, when they
// hold much, is the least it gets.
int64_t most_jobs_make_runs() {
    return sysconf(_SC_PAGESIZE) + 1;
}

// The job count, when make can run it. One that make refuses by itself (0 or
// fewer) is left to make, which reports it.
int32_t job_count_or_die() {
    int32_t jobs = job_count();
    int64_t most = most_jobs_make_runs();
    if (jobs > most) {
        die("job count %d is more than make can run (%lld at most)\n", static_cast<int>(jobs),
            static_cast<long long>(most));
    }
    return jobs;
}

// What one build is: the library it makes and from which pattern, where it
// is installed, and where the build works. Each step reads it, and the steps
// that settle a part of it (the lock, the work tree, the source directory)
// fill that part in, so that no step is handed a row of loose strings.
struct library_build {
    std::string pattern;
    std::string name;
    std::string index_directory;
    std::string destination;
    // Whether an installed library is replaced (--all) rather than refused.
    bool replace_existing = false;
    destination_lock lock;
    work_directory work;
    std::string object_directory;
    std::string saved_directory;
    std::string source_directory;
    std::string built_library;
    std::string command_file;
    int32_t jobs = 1;
};

// Each step below echoes its line, then acts unless this is a dry run; a
// dry run still makes every check that only reads.

void check_pattern_or_die(const std::string& library_pattern) {
    if (find_library(library_pattern) == nullptr) {
        die("Unrecognized standard library name %s\n", library_pattern.c_str());
    }
}

// An installed library is replaced only when asked to; otherwise, and before
// anything is made, the destination must be one that an open for writing
// would accept. The probe never touches the destination itself: an installed
// library stays whole until the new one replaces it, and one that we may not
// write is kept and refused.
void check_destination_or_die(const library_build& build) {
    const std::string& destination = build.destination;
    if (file_exists(destination) && !build.replace_existing) {
        die("destination library %s already exists\n", destination.c_str());
    }
    if (dryrun) {
        return;
    }
    if (!existing_file_writable(destination) || !can_create_file_beside(destination)) {
        die_of_open_error(destination, "w", errno);
    }
}

// How recently a library must have been installed for a run that finds it,
// and nobody building it, to take it as another run's install rather than
// one that was there before. A link step that tested for the library just
// before that install started us just after it; such steps come within
// milliseconds, and a second leaves room for a loaded machine while a
// library that someone installed earlier is still refused.
const auto INSTALLED_MOMENTS_AGO = std::chrono::seconds(1);

std::string source_directory_of(const library_build& build) {
    return absolute_path(splice(build.index_directory, "src"));
}

// What tells the configuration of one build from another's, recorded with
// the library it installs: a digest of its command file without the paths of
// its own work directory.
std::string configuration_of(const library_build& build) {
    return text_digest(build_configuration_or_die(source_directory_of(build), build.pattern));
}

// Whether the library that another run installed at the destination was
// built with our configuration, as far as its record tells: a library without
// one is taken as it always was.
bool built_as_we_would_or_die(const library_build& build) {
    std::optional<std::string> installed = installed_configuration(build.destination);
    return !installed || *installed == configuration_of(build);
}

// Takes the destination's lock, waiting for another run that builds it.
// False when that run installed the library meanwhile, or another did a
// moment ago, with our configuration, and we are not to replace it: the
// build then has nothing left to do. A library of another configuration is
// met as an existing one. When the run we waited for failed in make, we fail
// with its report.
bool lock_unless_installed_meanwhile_or_die(library_build& build) {
    const std::string& destination = build.destination;
    build.lock = lock_destination(destination);
    if (!build.lock.failure_report.empty()) {
        die("another run failed to build %s: %s", destination.c_str(),
            build.lock.failure_report.c_str());
    }
    // Only what an install of ours could have put there counts: a regular
    // file, and not this run's own log.
    bool installed_by_another =
        build.lock.waited ? name_exists(destination)
                          : regular_file_changed_within(destination, INSTALLED_MOMENTS_AGO) &&
                                !is_the_log(destination);
    if (installed_by_another && !build.replace_existing && built_as_we_would_or_die(build)) {
        release_destination_lock(build.lock);
        notify("%s was installed by another run\n", destination.c_str());
        return false;
    }
    return true;
}

void make_object_directory_or_die(const std::string& path) {
    echo_command({"mkdir ", path, "\n"});
    if (!dryrun && !directory_exists(path)) {
        make_directory_or_die(path);
    }
}

// The work directory and the object tree below it. A dry run only shows the
// template of the work directory's name. A reused work directory that a
// killed run was building in starts with an empty object tree, so that make
// rebuilds every object rather than take one that was cut short for done.
void make_work_tree_or_die(library_build& build) {
    work_directory& work = build.work;
    bool abandoned = false;
    if (dryrun) {
        work.path = splice(tmpdir, WORK_DIRECTORY_TEMPLATE);
    } else {
        work = make_temp_directory_or_die(tmpdir, user_defined_tmpdir, build.name);
        work.path = absolute_path(work.path);
        abandoned = work.lock.is_open() && mark_in_use_or_die(work);
    }
    if (verbose) {
        printf("Work directory : %s\n", work.path.c_str());
    }
    echo_command({"mkdir ", work.path, "\n"});
    std::string object_directory = splice(work.path, "OBJ");
    if (abandoned && directory_exists(object_directory)) {
        remove_directory_recursive_or_die(object_directory);
    }
    make_object_directory_or_die(object_directory);
    build.object_directory = absolute_path(object_directory);
    for (const char* subdirectory : OBJ_SUBDIRS) {
        make_object_directory_or_die(splice(build.object_directory, subdirectory));
    }
}

void enter_source_directory_or_die(library_build& build) {
    build.source_directory = source_directory_of(build);
    echo_command({"cd ", build.source_directory, "\n"});
    if (!dryrun) {
        set_working_directory_or_die(build.source_directory);
    }
}

// A failure of make, reported as any other and left in the destination's
// lock for the runs that wait for this one, so that they fail with it at
// once instead of each trying again.
[[noreturn]] void die_of_failed_make(const destination_lock& lock, const std::string& report) {
    leave_failure_report(lock, report);
    die("%s", report.c_str());
}

// Writes the command file (a dry run only looks up its programs), then runs
// make once and checks that it left the library where it was asked to.
void run_make_or_die(const library_build& build) {
    int32_t jobs = build.jobs;
    std::string make_program = find_program_or_die(gmake);
    if (dryrun) {
        // A dry run fails where a real one would for a missing host program.
        find_host_programs_or_die();
    } else {
        write_command_file(build.command_file, build.source_directory, build.object_directory,
                           build.built_library, build.pattern);
    }
    echo_command({compose_make_command(make_program, jobs, quiet, build.command_file), "\n"});
    if (dryrun) {
        return;
    }
    // A reused work directory may hold the library of an earlier run that
    // ended half way, newer than every object: it goes before make runs, so
    // that what is installed can only be what this run's make made. What
    // unlink cannot remove (a directory) the check below refuses.
    unlink(build.built_library.c_str());
    fflush(stderr);
    fflush(stdout);
    // From here on a reused work directory may hold an object cut short: its
    // mark stays whatever ends the run, and goes only once make has ended on
    // its own, having waited for its jobs and removed what they were making.
    bool reused = build.work.lock.is_open();
    if (reused) {
        forget_leftover(leftover::work_directory_mark);
    }
    std::optional<int> status =
        run_program(make_arguments(make_program, jobs, quiet, build.command_file));
    std::string failure = "gmake error during " + build.name + " build\n";
    if (!status) {
        // Ended with its lost keeper: no failure of make's, which the runs
        // that wait would try again.
        die("%s", failure.c_str());
    }
    if (reused && WIFEXITED(*status)) {
        clear_in_use_mark(build.work);
    }
    if (*status != 0) {
        die_of_failed_make(build.lock, failure);
    }
    // Only a regular file is a library: what a link names, a FIFO or a
    // directory would be installed as something else.
    if (!file_exists(build.built_library) || !is_regular_file(build.built_library)) {
        die_of_failed_make(build.lock, "failed to build " + build.built_library + "\n");
    }
}

void install_or_die(const library_build& build) {
    echo_command({"cp ", build.built_library, " ", build.destination, "\n"});
    if (!dryrun) {
        copy_or_die(build.built_library, build.destination, configuration_of(build));
    }
}

// Nothing is echoed for the clean-up. A kept work directory stays, its mark
// already gone with make's end. Either way the run goes back where it started,
// where a relative scratch root lies for the next library of --all.
void clean_up_or_die(library_build& build) {
    if (dryrun) {
        return;
    }
    set_working_directory_or_die(build.saved_directory);
    if (!keep_scratch_dir) {
        remove_directory_recursive_or_die(build.work.path);
    }
    release_work_directory(build.work);
}

} // namespace

void build_one_library(const std::string& index_directory, const std::string& library_pattern,
                       const std::string& library_name, const std::string& install_directory,
                       bool replace_existing) {
    check_pattern_or_die(library_pattern);
    library_build build;
    build.jobs = job_count_or_die();
    build.pattern = library_pattern;
    build.name = library_name;
    build.index_directory = index_directory;
    build.destination = splice(install_directory, library_name);
    build.replace_existing = replace_existing;
    echo_command({"Building ", build.destination, " from pattern ", build.pattern, "\n"});
    if (!dryrun && !lock_unless_installed_meanwhile_or_die(build)) {
        return;
    }
    check_destination_or_die(build);
    make_work_tree_or_die(build);
    build.saved_directory = getcwd_or_die();
    enter_source_directory_or_die(build);
    build.built_library = absolute_path(splice(build.work.path, build.name));
    build.command_file = absolute_path(splice(build.work.path, "_Makefile.cmd"));
    run_make_or_die(build);
    install_or_die(build);
    release_destination_lock(build.lock);
    clean_up_or_die(build);
}
