/*
 * Checks splitting text at delimiters and escaping text for make.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

namespace {

using tokens = std::vector<std::string>;

// A run of delimiters counts as one. At the start it leaves one empty token, at the end none, so
// ";a;;b;" gives "", "a", "b". The result is never empty.
TEST(Tokenize, KeepsItsEdgesAtSemicolons) {
    const struct {
        const char* text;
        tokens expected;
    } cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a;b", {"a", "b"}},
        {";a", {"", "a"}},
        {";;a", {"", "a"}},
        {"a;;b", {"a", "b"}},
        {"a;", {"a"}},
        {"a;;", {"a"}},
        {";", {""}},
        {";;", {""}},
        {";a;;b;", {"", "a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenize(c.text, ";"), c.expected) << "text: \"" << c.text << "\"";
    }
}

TEST(Tokenize, TreatsEveryDelimiterByteAlike) {
    EXPECT_EQ(tokenize("a:b;c", ":;"), (tokens{"a", "b", "c"}));
    // Without delimiters the text stays whole.
    EXPECT_EQ(tokenize("a:b;c", ""), (tokens{"a:b;c"}));
}

TEST(MakeLiteral, DoublesDollarsOnly) {
    EXPECT_EQ(make_literal("/tmp/a$(shell x)$$b"), "/tmp/a$$(shell x)$$$$b");
    EXPECT_EQ(make_literal("plain path"), "plain path");
    EXPECT_EQ(make_literal("a#b"), "a#b");
}

// make halves the backslashes before "#", and an odd count left over makes
// the "#" literal; a backslash that ends the line would continue it.
TEST(MakeFileLiteral, KeepsHashesFromStartingAComment) {
    // One backslash before "#" is written as three: it is doubled, and one more escapes the "#".
    // After a final backslash comes "$()", which make expands to nothing, so the line no longer
    // ends in a backslash.
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"/tmp/a#b", "/tmp/a\\#b"},
        {"/tmp/a\\#b", "/tmp/a\\\\\\#b"},
        {"/tmp/a\\\\#b", "/tmp/a\\\\\\\\\\#b"},
        {"$#$", "$$\\#$$"},
        {"a\\b#", "a\\b\\#"},
        {"##", "\\#\\#"},
        {"/opt/bin\\", "/opt/bin\\$()"},
        {"a\\\\", "a\\\\$()"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_file_literal(c.text), c.written) << c.text;
    }
}

} // namespace
