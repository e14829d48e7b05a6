#pragma once

#include <string>

// The libraries the compiler knows by name, and which makefile switches
// (predicates) make each of them. A row is a fixed array so the table is
// constant data, built with the program: slot 0 is the file name, then the
// predicates in the order the command file lists them, up to the first empty
// slot.
struct library_entry {
    const char* slots[15];
};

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
