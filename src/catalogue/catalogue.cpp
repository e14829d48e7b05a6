/*
 * Holds the fixed table of standard libraries and answers questions about it: whether a name is
 * known, what the names are, and which predicates make a library. predicate_string looks its row
 * up through find_library and writes out the slots that library_predicates finds there. The rows
 * are constant data checked at compile time, so the functions read them with no null checks of
 * their own.
 */
#include "catalogue/catalogue.h"

#include <algorithm>
#include <cstdio>

// The order of the predicates differs from row to row. It is the order of the
// lines in the command file, which existing library trees were written
// against, so it stays as it is.
constexpr library_entry LIBRARIES[LIBRARY_COUNT] = {
    {{"rts4761_ml_eabi_eh.lib", "GENERIC_MATH_COMMON_32BIT", "GENERIC_MATH_COMMON_DOUBLE", "EABI",
      "DOUBLE_DIV_NOFPU64", "EABI_TDEH", "K47EABI", "GENERIC_MATH_COMMON_FLOAT", "LARGE",
      "GENERIC_MATH_COMMON_64BIT", "EXCEPTIONS", "GENERIC_MATH_COMMON", "AXU_MATH", "", ""}},
    {{"rts4761_fpu32_eabi.lib", "FPU32", "GENERIC_MATH_COMMON_64BIT", "AXU_MATH",
      "GENERIC_MATH_COMMON", "DOUBLE_DIV_NOFPU64", "IDIV", "EABI", "GENERIC_MATH_COMMON_32BIT",
      "GENERIC_MATH_COMMON_DOUBLE", "GENERIC_MATH_COMMON_FLOAT", "K47EABI", "", "", ""}},
    {{"rts4761_ml.lib", "LARGE", "DOUBLE_DIV_NOFPU64", "", "", "", "", "", "", "", "", "", "", "",
      ""}},
    {{"rts4761_fpu32_eh.lib", "EXCEPTIONS", "FPU32", "FULL_PORTABLE_EH", "DOUBLE_DIV_NOFPU64", "",
      "", "", "", "", "", "", "", "", ""}},
    {{"rts4761_fpu64_eabi_eh.lib", "GENERIC_MATH_COMMON", "AXU_MATH", "EXCEPTIONS", "FPU64",
      "GENERIC_MATH_COMMON_64BIT", "GENERIC_MATH_COMMON_FLOAT", "EABI_TDEH", "K47EABI", "EABI",
      "IDIV", "GENERIC_MATH_COMMON_DOUBLE", "GENERIC_MATH_COMMON_32BIT", "", ""}},
    {{"rts4761_fpu32.lib", "FPU32", "DOUBLE_DIV_NOFPU64", "", "", "", "", "", "", "", "", "", "",
      "", ""}},
    {{"rts4761_ml_eh.lib", "DOUBLE_DIV_NOFPU64", "FULL_PORTABLE_EH", "LARGE", "EXCEPTIONS", "", "",
      "", "", "", "", "", "", "", ""}},
    {{"rts4761_fpu64_eabi.lib", "FPU64", "GENERIC_MATH_COMMON_64BIT", "GENERIC_MATH_COMMON",
      "AXU_MATH", "EABI", "IDIV", "GENERIC_MATH_COMMON_32BIT", "GENERIC_MATH_COMMON_DOUBLE",
      "GENERIC_MATH_COMMON_FLOAT", "K47EABI", "", "", "", ""}},
    {{"rts4761_fpu32_eabi_eh.lib", "AXU_MATH", "GENERIC_MATH_COMMON", "EXCEPTIONS", "FPU32",
      "GENERIC_MATH_COMMON_64BIT", "GENERIC_MATH_COMMON_FLOAT", "K47EABI", "EABI_TDEH",
      "DOUBLE_DIV_NOFPU64", "EABI", "IDIV", "GENERIC_MATH_COMMON_DOUBLE",
      "GENERIC_MATH_COMMON_32BIT", ""}},
    {{"rts4761_ml_eabi.lib", "LARGE", "GENERIC_MATH_COMMON_64BIT", "AXU_MATH",
      "GENERIC_MATH_COMMON", "DOUBLE_DIV_NOFPU64", "EABI", "GENERIC_MATH_COMMON_32BIT",
      "GENERIC_MATH_COMMON_DOUBLE", "GENERIC_MATH_COMMON_FLOAT", "K47EABI", "", "", "", ""}},
};

// The accessors test slots for emptiness, not for null, so a row with too few initialisers has to
// stop the compilation here. The fullest row, rts4761_fpu32_eabi_eh.lib, uses a name, 13
// predicates and one empty slot, 15 in all: one more predicate needs a wider row.
static_assert(std::all_of(std::begin(LIBRARIES), std::end(LIBRARIES), row_is_well_formed),
              "a catalogue row leaves a slot null, has no predicate or no empty slot at its end");

// The result points into LIBRARIES itself, so it stays valid for the whole run and is not the
// caller's to free.
const library_entry* find_library(const std::string& name) {
    for (const library_entry& entry : LIBRARIES) {
        if (name == library_file_name(entry)) {
            return &entry;
        }
    }
    return nullptr;
}

void list_libraries() {
    for (const library_entry& entry : LIBRARIES) {
        printf("%s ", library_file_name(entry));
    }
    printf("\n");
}

// For "rts4761_ml.lib" the result is the line LARGE=1 and then the line DOUBLE_DIV_NOFPU64=1, each
// with its newline.
std::string predicate_string(const std::string& name) {
    std::string block;
    const library_entry* entry = find_library(name);
    if (entry == nullptr) {
        return block;
    }
    for (const char* predicate : library_predicates(*entry)) {
        block += predicate;
        block += "=1\n";
    }
    return block;
}
