#pragma once

#include <cstddef>
#include <span>
#include <string>

// The libraries the compiler knows by name, and which makefile switches
// (predicates) make each of them. A row is a fixed array so the table is
// constant data, built with the program: slot 0 is the file name, then the
// predicates in the order the command file lists them, up to the first empty
// slot. Read a row through the accessors below, never by its slots.
struct library_entry {
    const char* slots[15];
};

constexpr const char* library_file_name(const library_entry& entry) {
    return entry.slots[0];
}

// The predicates in slot order: the slots after the file name up to the first
// empty one, and never past the row's end.
constexpr std::span<const char* const> library_predicates(const library_entry& entry) {
    std::size_t end = 1;
    while (end < std::size(entry.slots) && entry.slots[end][0] != '\0') {
        ++end;
    }
    return {entry.slots + 1, end - 1};
}

// A row the accessors read as it was meant: no slot left null (a row written
// with fewer initialisers), a file name, at least one predicate, and only
// empty slots after the first empty one, which comes before the row's end.
// The table is checked against it when the program is built.
constexpr bool row_is_well_formed(const library_entry& entry) {
    for (const char* slot : entry.slots) {
        if (slot == nullptr) {
            return false;
        }
    }
    std::size_t predicate_count = library_predicates(entry).size();
    if (library_file_name(entry)[0] == '\0' || predicate_count == 0 ||
        predicate_count + 1 == std::size(entry.slots)) {
        return false;
    }
    for (std::size_t slot = predicate_count + 1; slot < std::size(entry.slots); ++slot) {
        if (entry.slots[slot][0] != '\0') {
            return false;
        }
    }
    return true;
}

const int LIBRARY_COUNT = 10;

// The ten standard libraries in the order they are listed and built.
extern const library_entry LIBRARIES[LIBRARY_COUNT];

// The row whose file name equals `name` byte for byte, or null.
const library_entry* find_library(const std::string& name);

// Prints the file names on one line, each followed by a space.
void list_libraries();

// The command file's predicate lines for the named library, "NAME=1" each,
// in slot order; empty for a name outside the catalogue.
std::string predicate_string(const std::string& name);
