/*
 * Pins what the library table yields through lookup, listing and predicate text. The listing is
 * printed, so it runs in a forked child whose standard output is captured; the other two are
 * called in this process.
 */
#include "catalogue/catalogue.h"

#include "support/process.h"

#include <gtest/gtest.h>

namespace {

TEST(FindLibrary, MatchesWholeNamesExactly) {
    const library_entry* entry = find_library("rts4761_ml.lib");
    ASSERT_NE(entry, nullptr);
    // Comparing addresses shows that the lookup returns the table's own element, the third name in
    // the list expected below.
    EXPECT_EQ(entry, &LIBRARIES[2]);
    for (const char* near_miss :
         {"", "rts4761_ml", "RTS4761_ML.LIB", "./rts4761_ml.lib", "rts4761_ml.lib "}) {
        EXPECT_EQ(find_library(near_miss), nullptr) << near_miss;
    }
}

TEST(ListLibraries, WritesOneLineInTableOrder) {
    run_result result = run_in_child([] { list_libraries(); });
    // A space follows each name, the last one included, hence the blank before the newline.
    EXPECT_EQ(result.out,
              "rts4761_ml_eabi_eh.lib rts4761_fpu32_eabi.lib rts4761_ml.lib rts4761_fpu32_eh.lib "
              "rts4761_fpu64_eabi_eh.lib rts4761_fpu32.lib rts4761_ml_eh.lib "
              "rts4761_fpu64_eabi.lib rts4761_fpu32_eabi_eh.lib rts4761_ml_eabi.lib \n");
    EXPECT_EQ(result.err, "");
}

TEST(PredicateString, KeepsEachRowsOwnOrder) {
    EXPECT_EQ(predicate_string("rts4761_ml.lib"), "LARGE=1\nDOUBLE_DIV_NOFPU64=1\n");
    EXPECT_EQ(predicate_string("rts4761_fpu32.lib"), "FPU32=1\nDOUBLE_DIV_NOFPU64=1\n");
    EXPECT_EQ(predicate_string("rts4761_fpu32_eabi_eh.lib"),
              "AXU_MATH=1\nGENERIC_MATH_COMMON=1\nEXCEPTIONS=1\nFPU32=1\n"
              "GENERIC_MATH_COMMON_64BIT=1\nGENERIC_MATH_COMMON_FLOAT=1\nK47EABI=1\n"
              "EABI_TDEH=1\nDOUBLE_DIV_NOFPU64=1\nEABI=1\nIDIV=1\n"
              "GENERIC_MATH_COMMON_DOUBLE=1\nGENERIC_MATH_COMMON_32BIT=1\n");
    EXPECT_EQ(predicate_string("rts4761_ml_eh.lib"),
              "DOUBLE_DIV_NOFPU64=1\nFULL_PORTABLE_EH=1\nLARGE=1\nEXCEPTIONS=1\n");
    // An unknown name gives empty text, not an error.
    EXPECT_EQ(predicate_string("unknown.lib"), "");
}

} // namespace
