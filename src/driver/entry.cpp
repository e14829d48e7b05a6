/*
 * Takes a run from command line to built libraries through shared global settings, which parsing
 * fills in, the checks complete and the defaults here finish before the first build.
 */
#include "driver/entry.h"

#include "build/build_library.h"
#include "catalogue/catalogue.h"
#include "driver/options.h"
#include "driver/settings.h"
#include "driver/validation.h"
#include "process/endings.h"
#include "process/report.h"
#include "process/start.h"
#include "util/path.h"

int run_rtsmith(int argc, char** argv) {
    // Comes before any file is opened: open takes the lowest free descriptor, so a log could
    // otherwise land on a closed standard error's number.
    open_closed_standard_descriptors();
    hold_ending_signals_as_namespace_init();
    process_args(argc, argv);
    sanity_checks(argc, argv);
    if (!logfile_name.empty()) {
        open_log_or_die(logfile_name);
    }
    std::string index_directory = directory_part(index_library_path);
    if (options.empty() && install_to.empty() && extra_options.empty()) {
        install_to = index_directory;
    }
    // Set only after sanity_checks, which would refuse a pattern copied here under --all as a
    // --name.
    if (name.empty()) {
        name = pattern;
    }
    if (all) {
        for (const library_entry& entry : LIBRARIES) {
            const char* library = library_file_name(entry);
            build_one_library(index_directory, library, library, install_to, true);
        }
    } else {
        build_one_library(index_directory, pattern, name, install_to, false);
    }
    check_standard_output_or_die();
    return 0;
}
