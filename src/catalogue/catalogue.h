#pragma once

#include <string>

// One standard library: slot 0 is its file name, slots 1 onward its
// predicates in the order they are emitted, ended by the first empty slot.
struct library_entry {
    const char* slots[15];
};

const int LIBRARY_COUNT = 10;

// The ten standard libraries in the order they are listed and built.
extern const library_entry LIBRARIES[LIBRARY_COUNT];

// The row whose file name equals `name` byte for byte, or null.
const library_entry* find_library(const std::string& name);

// Writes every file name, each followed by one space, then a newline.
void list_libraries();

// One line "PREDICATE=1\n" per predicate of the named library, in slot order;
// empty for a name outside the catalogue.
std::string predicate_string(const std::string& name);
