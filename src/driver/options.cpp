#include "driver/options.h"

#include "catalogue/catalogue.h"
#include "driver/settings.h"
#include "util/report.h"
#include "util/strings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {

// Abbreviated names are resolved over this order, so it must not change.
const struct option LONG_OPTIONS[] = {
    {"pattern", required_argument, nullptr, 0},
    {"index", required_argument, nullptr, 0},
    {"name", required_argument, nullptr, 0},
    {"all", no_argument, nullptr, 0},
    {"options", required_argument, nullptr, 0},
    {"extra_options", required_argument, nullptr, 0},
    {"internal_options", required_argument, nullptr, 0},
    {"install_to", required_argument, nullptr, 0},
    {"compiler_bin_dir", required_argument, nullptr, 0},
    {"list_libraries", no_argument, nullptr, 0},
    {"log", required_argument, nullptr, 0},
    {"tmpdir", required_argument, nullptr, 0},
    {"keep_scratch", no_argument, nullptr, 0},
    {"gmake", required_argument, nullptr, 0},
    {"parallel", required_argument, nullptr, 0},
    {"buildmodel", no_argument, nullptr, 0},
    {"query", required_argument, nullptr, 0},
    {"help", no_argument, nullptr, 'h'},
    {"quiet", no_argument, nullptr, 'q'},
    {"dryrun", no_argument, nullptr, 0},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// Three "%s": the version, the processor family, the version again.
const char HELP_TEXT[] = R"(Usage: rtsmith [--pattern=rts3915.lib --index=libc.a ..]

This is rtsmith version %s for %s compiler run-time support libraries.

rtsmith is used to build a compiler RTS library from source; it is specific to
compiler RTS library version %s.

    --index=FILENAME

                        The index library (libc.a) for this release.  Used to
                        find a template library for custom builds, and to find
                        the source files (located in the subdirectory "src").
                        REQUIRED.

    --pattern=FILENAME

                        Pattern for building a library.  If neither
                        --extra_options nor --options are specified, the
                        library will be the standard library with the standard
                        options for that library.  If either --extra_options
                        or --options are specified, the library is a custom
                        library with custom options.  REQUIRED unless --all is
                        used.

    --all

                        Build all standard libraries at once.

    --install_to=DIRECTORY

                        The directory into which to write the library.  For a
                        standard library, this defaults to the same directory
                        as the index library (libc.a).  For a custom library,
                        this option is REQUIRED.

    --compiler_bin_dir=DIRECTORY

                        The directory where the compiler executables are.
                        When invoking rtsmith directly, the executables should
                        be in the PATH, but if they are not, this option must
                        be used to tell rtsmith where they are.  This option is
                        primarily for use when rtsmith is invoked by the linker.

    --name=FILENAME

                        File name for the library with no directory part.
                        Only useful for custom libraries.

    --options='STR'

                        Options to use when building the library.  The default
                        options (see below) are REPLACED by this string.  If
                        this option is used, the library will be a custom
                        library.

    --extra_options='STR'

                        Options to use when building the library.  The default
                        options (see below) are also used.  If this option is
                        used, the library will be a custom library.

    --list_libraries

                        List the libraries this script is capable of building
                        and exit.

    --log=FILENAME

                        Save the build log as FILENAME

    --tmpdir=DIRECTORY

                        Use DIRECTORY for scratch space instead of the
                        ordinary system-specific directory.

    --keep_scratch

                        Don't delete scratch directory when finished

    --gmake=FILENAME    Gmake-compatible program to invoke instead of "gmake"
    --parallel=N        Compile N files at once ("gmake -j N")

    --query=FILENAME    Does this script know how to build FILENAME?

    --help|h            Display this help
    --quiet|q           Operate silently
    --verbose|v         Extra information to debug this executable
Examples:

    To build all standard libraries and place them in the compiler's
    library directory:

    rtsmith --all --index=$C_DIR/lib

    To build one standard library and place it in the compiler's library
    directory:

    rtsmith --pattern=rts3915.lib --index=$C_DIR/lib

    To build a custom library that is just like rts3915.lib, but has symbolic
    debugging support enabled:

    rtsmith --pattern=rts3915.lib --extra_options="-g" --index=$C_DIR/lib --install_to=$Project/Debug --name=rts3915_debug.lib

Standard library names: )";

// The options that store their argument as it stands.
const struct {
    const char* option_name;
    std::string* setting;
} TEXT_OPTIONS[] = {
    {"pattern", &pattern},
    {"index", &index_library_path},
    {"name", &name},
    {"options", &options},
    {"extra_options", &extra_options},
    {"internal_options", &internal_options},
    {"install_to", &install_to},
    {"compiler_bin_dir", &compiler_bin_dir},
    {"log", &logfile_name},
    {"gmake", &gmake},
};

// The effect of a long option that has no short form.
void store_long_option(const char* option_name, const char* argument) {
    for (const auto& text : TEXT_OPTIONS) {
        if (strcmp(option_name, text.option_name) == 0) {
            *text.setting = argument;
            return;
        }
    }
    if (strcmp(option_name, "all") == 0) {
        all = true;
    } else if (strcmp(option_name, "list_libraries") == 0) {
        list_libraries();
        check_standard_output_or_die();
        exit(0);
    } else if (strcmp(option_name, "tmpdir") == 0) {
        tmpdir = argument;
        user_defined_tmpdir = true;
    } else if (strcmp(option_name, "keep_scratch") == 0) {
        keep_scratch_dir = true;
    } else if (strcmp(option_name, "parallel") == 0) {
        parallel = decimal_value(argument);
    } else if (strcmp(option_name, "buildmodel") == 0) {
        printf("%d\n", buildmodel);
        check_standard_output_or_die();
        exit(0);
    } else if (strcmp(option_name, "query") == 0) {
        if (find_library(argument) == nullptr) {
            exit(1);
        }
        check_standard_output_or_die();
        exit(0);
    } else if (strcmp(option_name, "dryrun") == 0) {
        dryrun = true;
    }
}

} // namespace

void usage() {
    printf(HELP_TEXT, version, isa, version);
    list_libraries();
    exit(1);
}

void process_args(int argc, char** argv) {
    while (true) {
        int option_index = 0;
        int code = getopt_long(argc, argv, "hqv", LONG_OPTIONS, &option_index);
        switch (code) {
        case -1:
            return;
        case 0:
            store_long_option(LONG_OPTIONS[option_index].name, optarg);
            break;
        case 'q':
            quiet = true;
            break;
        case 'v':
            verbose = true;
            break;
        default:
            usage();
        }
    }
}
