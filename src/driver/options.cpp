/*
 * Turns the command line into the run settings, driven by one table, OPTIONS, that pairs what
 * getopt_long matches with an action. The long option array and the short option letters that
 * getopt_long wants are derived from that table at compile time, so they cannot drift from it.
 * process_args then loops: getopt_long returns a code, matched_row finds its row, and the row's
 * action stores a setting or answers and ends the process. Actions run as their options are met,
 * so order on the command line matters.
 */
#include "driver/options.h"

#include "catalogue/catalogue.h"
#include "driver/settings.h"
#include "process/report.h"
#include "util/strings.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

namespace {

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

// What an option does; `argument` is null for an option that takes none.
using option_action = void(const char* argument);

// The setting is a template argument, so each text option gets its own function with the one
// signature that option_action asks for. The argument must not be null, which required_argument in
// the row ensures. When an option is repeated, the last one wins.
template <std::string* setting> void store_text(const char* argument) {
    *setting = argument;
}

template <bool* setting> void set_flag(const char*) {
    *setting = true;
}

// The immediate actions answer and end the process here.
void list_libraries_and_exit(const char*) {
    // Nothing after this option is parsed: "--list_libraries --bogus" lists and exits with 0,
    // while the reverse order ends in usage with 1.
    list_libraries();
    check_standard_output_or_die();
    exit(0);
}

void print_buildmodel_and_exit(const char*) {
    printf("%d\n", buildmodel);
    check_standard_output_or_die();
    exit(0);
}

// The exit status is the answer, and nothing is printed here: 0 for a name in the catalogue, 1 for
// any other. The match is byte for byte, so rts4761_ml.lib gives 0 and RTS4761_ML.LIB gives 1.
void answer_query_and_exit(const char* argument) {
    if (find_library(argument) == nullptr) {
        exit(1);
    }
    check_standard_output_or_die();
    exit(0);
}

void store_tmpdir(const char* argument) {
    tmpdir = argument;
    // sanity_checks later fills an empty tmpdir from the environment, after which the text no
    // longer tells who chose it; this flag does.
    user_defined_tmpdir = true;
}

void store_parallel(const char* argument) {
    parallel = decimal_value(argument);
}

// usage takes no argument, so it needs this wrapper to fit option_action.
void show_usage(const char*) {
    usage();
}

// One row per option: what getopt_long matches, and what the option does. The
// action is a reference, so that a row without one does not compile.
struct option_row {
    struct option getopt;
    option_action& action;
};

// Abbreviated names are resolved over this order, so it must not change.
// getopt_long takes a prefix that several options share as the first of them
// only while those options agree in argument, flag and value, so a long-only
// option keeps the value 0 and is told apart by its index.
constexpr option_row OPTIONS[] = {
    {{"pattern", required_argument, nullptr, 0}, store_text<&pattern>},
    {{"index", required_argument, nullptr, 0}, store_text<&index_library_path>},
    {{"name", required_argument, nullptr, 0}, store_text<&name>},
    {{"all", no_argument, nullptr, 0}, set_flag<&all>},
    {{"options", required_argument, nullptr, 0}, store_text<&options>},
    {{"extra_options", required_argument, nullptr, 0}, store_text<&extra_options>},
    {{"internal_options", required_argument, nullptr, 0}, store_text<&internal_options>},
    {{"install_to", required_argument, nullptr, 0}, store_text<&install_to>},
    {{"compiler_bin_dir", required_argument, nullptr, 0}, store_text<&compiler_bin_dir>},
    {{"list_libraries", no_argument, nullptr, 0}, list_libraries_and_exit},
    {{"log", required_argument, nullptr, 0}, store_text<&logfile_name>},
    {{"tmpdir", required_argument, nullptr, 0}, store_tmpdir},
    {{"keep_scratch", no_argument, nullptr, 0}, set_flag<&keep_scratch_dir>},
    {{"gmake", required_argument, nullptr, 0}, store_text<&gmake>},
    {{"parallel", required_argument, nullptr, 0}, store_parallel},
    {{"buildmodel", no_argument, nullptr, 0}, print_buildmodel_and_exit},
    {{"query", required_argument, nullptr, 0}, answer_query_and_exit},
    {{"help", no_argument, nullptr, 'h'}, show_usage},
    {{"quiet", no_argument, nullptr, 'q'}, set_flag<&quiet>},
    {{"dryrun", no_argument, nullptr, 0}, set_flag<&dryrun>},
    {{"verbose", no_argument, nullptr, 'v'}, set_flag<&verbose>},
};

// Counted from the table, so the derived arrays grow with it. Both have one element more, for what
// ends them: 21 rows make 22 elements.
constexpr size_t OPTION_COUNT = std::size(OPTIONS);

// getopt_long's own table: the rows' options in row order, then the end mark.
constexpr std::array<struct option, OPTION_COUNT + 1> getopt_table() {
    std::array<struct option, OPTION_COUNT + 1> table{};
    for (size_t row = 0; row < OPTION_COUNT; ++row) {
        // The row order is kept, because matched_row uses the index that getopt_long reports for
        // this table as an index into OPTIONS.
        table[row] = OPTIONS[row].getopt;
    }
    table[OPTION_COUNT] = {nullptr, 0, nullptr, 0};
    return table;
}

constexpr std::array<struct option, OPTION_COUNT + 1> LONG_OPTIONS = getopt_table();

// The short options getopt_long is given: each row's value that is a letter.
constexpr std::array<char, OPTION_COUNT + 1> short_options() {
    // Starts as all NULs, so whatever follows the last letter ends the string. The extra element
    // leaves a NUL even if every row had a letter; the present rows give "hqv".
    std::array<char, OPTION_COUNT + 1> letters{};
    size_t count = 0;
    for (const option_row& row : OPTIONS) {
        if (row.getopt.val != 0) {
            // No colon is written after a letter, which tells getopt_long that it takes no
            // argument. That holds for h, q and v; a letter for an option with an argument would
            // need one.
            letters[count++] = static_cast<char>(row.getopt.val);
        }
    }
    return letters;
}

constexpr std::array<char, OPTION_COUNT + 1> SHORT_OPTIONS = short_options();

// The row of what getopt_long returned: a long-only option by its index, any
// other by its letter; null for an option we do not know.
const option_row* matched_row(int code, int option_index) {
    if (code == 0) {
        return &OPTIONS[option_index];
    }
    // The index cannot serve here: for a short option such as -q getopt_long does not set it, and
    // the 0 it starts with would name the pattern row. The letter works for both -q and --quiet.
    for (const option_row& row : OPTIONS) {
        if (row.getopt.val == code) {
            return &row;
        }
    }
    // Reached with '?', which getopt_long returns for an unknown option, a missing argument or an
    // ambiguous prefix: "--qu" fits both query and quiet, which differ in argument and value.
    return nullptr;
}

} // namespace

void usage() {
    // The help text is the format itself, so its "%s"s must match these three arguments in number
    // and order, and a literal percent sign in it must be doubled. It ends without a newline
    // because list_libraries completes that line.
    printf(HELP_TEXT, version, isa, version);
    list_libraries();
    exit(1);
}

void process_args(int argc, char** argv) {
    while (true) {
        int option_index = 0;
        int code =
            getopt_long(argc, argv, SHORT_OPTIONS.data(), LONG_OPTIONS.data(), &option_index);
        // The options are used up. Words that are not options are not looked at, and cause no
        // error.
        if (code == -1) {
            return;
        }
        const option_row* row = matched_row(code, option_index);
        if (row == nullptr) {
            usage();
        }
        // usage does not return, so the row is not null here. optarg is null for an option without
        // an argument, and the actions of those rows ignore it.
        row->action(optarg);
    }
}
