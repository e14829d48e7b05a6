/*
 * Turns a program name into the path of a readable file, taking the first match in a fixed order
 * of directories. find_program_or_die asks find_program, which tries the directories named by two
 * environment variables and then hands over to the PATH walk in find_program_search_path. The
 * environment values sit in function-local statics, so a change made after their first use has no
 * effect on later searches.
 */
#include "tools/locator.h"

#include "process/report.h"
#include "util/environment.h"
#include "util/file.h"
#include "util/path.h"
#include "util/strings.h"

#include <vector>

namespace {

// Each variable is taken once, when first needed, and kept for the run.
const std::optional<std::string>& remembered_wbx_utils_dir() {
    static const std::optional<std::string> value = environment_value("WBX_UTILS_DIR");
    return value;
}

const std::optional<std::string>& remembered_pqmroot() {
    static const std::optional<std::string> value = environment_value("PQMROOT");
    return value;
}

// PATH split into its directories once, as it is read once.
const std::optional<std::vector<std::string>>& remembered_path() {
    static const std::optional<std::vector<std::string>> directories =
        []() -> std::optional<std::vector<std::string>> {
        std::optional<std::string> value = environment_value("PATH");
        if (!value) {
            return std::nullopt;
        }
        return tokenize(*value, path_delim());
    }();
    return directories;
}

// Order is priority here, since find_program stops at the first hit. With both variables set the
// list has four entries; with neither it is empty and PATH alone decides.
std::vector<std::string> tool_directories() {
    std::vector<std::string> directories;
    if (const std::optional<std::string>& wbx = remembered_wbx_utils_dir()) {
        directories.push_back(splice(*wbx, "cygwin"));
        directories.push_back(splice(*wbx, "bin"));
    }
    if (const std::optional<std::string>& pqm = remembered_pqmroot()) {
        directories.push_back(*pqm);
        directories.push_back(splice(*pqm, "bin"));
    }
    return directories;
}

} // namespace

// Without a directory it calls itself once per PATH element, with one.
// NOLINTNEXTLINE(misc-no-recursion)
bool find_program_search_path(const std::optional<std::string>& directory,
                              const std::string& program_name, std::string& result) {
    if (directory) {
        std::string candidate = splice(*directory, program_name);
        // A path with a newline cannot be written into the command file.
        if (candidate.find('\n') != std::string::npos || !file_exists(candidate)) {
            return false;
        }
        result = std::move(candidate);
        return true;
    }
    const std::optional<std::vector<std::string>>& search_path = remembered_path();
    if (!search_path) {
        return false;
    }
    for (const std::string& element : *search_path) {
        // The element arrives as a filled optional, so the inner call takes the single-directory
        // branch and the recursion goes one level deep.
        if (find_program_search_path(element, program_name, result)) {
            return true;
        }
    }
    return false;
}

bool find_program(const std::string& program_name, std::string& result) {
    std::vector<std::string> directories = tool_directories();
    if (path_is_absolute(program_name)) {
        // No directory is searched and file_exists is not asked, so success here does not show
        // that the file exists.
        result = absolute_path(program_name);
        return true;
    }
    for (const std::string& directory : directories) {
        if (find_program_search_path(directory, program_name, result)) {
            return true;
        }
    }
    return find_program_search_path(std::nullopt, program_name, result);
}

std::string find_program_or_die(const std::string& program_name) {
    std::string result;
    if (find_program(program_name, result)) {
        return result;
    }
    // The whole search for gmake has failed by now, so a gmake in the last PATH directory wins
    // over a make in the first tool directory.
    if (program_name == "gmake" && find_program("make", result)) {
        return result;
    }
    die("could not find program \"%s\", required for building libraries.  Modify the PATH "
        "environment variable to contain a directory containing this program.\n",
        program_name.c_str());
}
