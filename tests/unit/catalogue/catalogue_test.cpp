#include "catalogue/catalogue.h"

#include "support/process.h"
#include "support/tool_test.h"

#include <gtest/gtest.h>
#include <span>
#include <string>
#include <vector>

namespace {

TEST(FindLibrary, MatchesWholeNamesExactly) {
    const library_entry* entry = find_library("rts4761_ml.lib");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry, &LIBRARIES[2]);
    for (const char* near_miss :
         {"", "rts4761_ml", "RTS4761_ML.LIB", "./rts4761_ml.lib", "rts4761_ml.lib "}) {
        EXPECT_EQ(find_library(near_miss), nullptr) << near_miss;
    }
}

TEST(ListLibraries, WritesOneLineInTableOrder) {
    run_result result = run_in_child([] { list_libraries(); });
    EXPECT_EQ(result.out, library_listing());
    EXPECT_EQ(result.err, "");
}

// Each row's predicates in the row's own order, as the command file lists
// them: a make that reads them in another order may build another library.
TEST(PredicateString, KeepsEachRowsOwnOrder) {
    for (const auto& [library, predicates] : standard_predicates()) {
        std::string lines;
        for (const std::string& predicate : predicates) {
            lines += predicate + "=1\n";
        }
        EXPECT_EQ(predicate_string(library), lines) << library;
    }
    EXPECT_EQ(predicate_string("unknown.lib"), "");
}

// A row drawn one character a slot: N a file name, P a predicate, . an empty
// slot; the slots past the drawing are left null, as missing initialisers
// leave them.
library_entry drawn_row(const std::string& drawing) {
    library_entry row{};
    for (std::size_t slot = 0; slot < drawing.size(); ++slot) {
        row.slots[slot] = drawing[slot] == 'N' ? "a.lib" : drawing[slot] == 'P' ? "P" : "";
    }
    return row;
}

TEST(LibraryPredicates, EndAtTheFirstEmptySlot) {
    const library_entry* ml = find_library("rts4761_ml.lib");
    ASSERT_NE(ml, nullptr);
    EXPECT_STREQ(library_file_name(*ml), "rts4761_ml.lib");
    std::span<const char* const> predicates = library_predicates(*ml);
    EXPECT_EQ(std::vector<std::string>(predicates.begin(), predicates.end()),
              (std::vector<std::string>{"LARGE", "DOUBLE_DIV_NOFPU64"}));
    // The ninth row is the longest: its last slot is the only empty one.
    EXPECT_EQ(library_predicates(LIBRARIES[8]).size(), 13u);
    // A row without an empty slot, which the table may not hold, still ends
    // at the row's end.
    EXPECT_EQ(library_predicates(drawn_row("NPPPPPPPPPPPPPP")).size(), 14u);
}

TEST(RowIsWellFormed, RefusesRowsThatTheAccessorsWouldMisread) {
    const struct {
        const char* drawing;
        bool well_formed;
    } cases[] = {
        {"NP.............", true},  // the end mark before the row's end
        {"NPPPPPPPPPPPPP.", true},  // thirteen predicates, the most a row holds
        {"NP.", false},             // fewer initialisers: null slots
        {"NPPPPPPPPPPPPPP", false}, // no empty slot
        {"NP.P...........", false}, // a predicate after the end mark
        {"N..............", false}, // no predicate
        {".P.............", false}, // no file name
    };
    for (const auto& c : cases) {
        EXPECT_EQ(row_is_well_formed(drawn_row(c.drawing)), c.well_formed) << c.drawing;
    }
}

} // namespace
