#include "util/strings.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

std::vector<std::string> tokenize(const std::string& text, const std::string& delimiters) {
    std::vector<std::string> tokens;
    std::string::size_type start = 0;
    std::string::size_type end = text.find_first_of(delimiters, start);
    while (start != std::string::npos) {
        tokens.push_back(end == std::string::npos ? text.substr(start)
                                                  : text.substr(start, end - start));
        start =
            end == std::string::npos ? std::string::npos : text.find_first_not_of(delimiters, end);
        end =
            start == std::string::npos ? std::string::npos : text.find_first_of(delimiters, start);
    }
    return tokens;
}

std::string quote(const std::string& text) {
    return "\"" + text + "\"";
}

std::string itoa(int32_t value) {
    return std::to_string(value);
}

int32_t decimal_value(const std::string& text) {
    return static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
}

std::string make_literal(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c == '$') {
            result += '$';
        }
        result += c;
    }
    return result;
}

std::string make_file_literal(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    std::string::size_type backslashes = 0;
    for (char c : make_literal(text)) {
        if (c == '#') {
            // make halves the backslashes before a "#" and takes the "#" as
            // a comment unless one was left over.
            result.append(backslashes + 1, '\\');
        }
        backslashes = c == '\\' ? backslashes + 1 : 0;
        result += c;
    }
    // A backslash at the end of a line would join the next line to the
    // value; an empty reference after it ends the value where it is.
    if (backslashes > 0) {
        result += "$()";
    }
    return result;
}

std::string text_digest(const std::string& text) {
    uint64_t hash = 14695981039346656037ULL;
    for (char byte : text) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
    }
    char digits[17];
    snprintf(digits, sizeof digits, "%016" PRIx64, hash);
    return digits;
}
