/*
 * Builds the hidden names from one shared prefix and recognises install temporaries by length,
 * prefix and alphanumeric tail.
 */
#include "build/hidden_names.h"

#include "util/strings.h"

#include <algorithm>
#include <cctype>

namespace {

const char PREFIX[] = ".rtsmith-";
// What mkostemp replaces with letters and digits.
const char UNIQUE_PART[] = "XXXXXX";

} // namespace

std::string lock_file_name(const std::string& library_name) {
    return PREFIX + text_digest(library_name) + ".lock";
}

std::string install_temporary_template() {
    return std::string(PREFIX) + UNIQUE_PART;
}

bool is_install_temporary_name(const std::string& name) {
    const size_t prefix_length = sizeof PREFIX - 1;
    // Each sizeof counts the terminating null, hence the - 1: only 9 + 6 = 15 characters pass,
    // which already refuses the 17-character mark.
    if (name.size() != prefix_length + sizeof UNIQUE_PART - 1 ||
        name.compare(0, prefix_length, PREFIX) != 0) {
        return false;
    }
    return std::all_of(name.begin() + prefix_length, name.end(),
                       [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string in_use_mark_name() {
    return std::string(PREFIX) + "building";
}
