/*
 * Checks the small text helpers: splitting at delimiters, quoting, converting between numbers and
 * decimal text, and escaping text for make. The splitting and file name cases are tables whose
 * failure output shows the input text.
 */
#include "util/strings.h"

#include <climits>
#include <gtest/gtest.h>

namespace {

using tokens = std::vector<std::string>;

// A run of delimiters acts as one. A leading run yields one empty token, a trailing run yields
// none, and text without any other characters still gives a single empty token. So ";a;;b;"
// becomes "", "a" and "b".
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

TEST(Quote, WrapsWithoutEscaping) {
    EXPECT_EQ(quote(""), "\"\"");
    EXPECT_EQ(quote("a\"b"), "\"a\"b\"");
    EXPECT_EQ(quote("$x \\ y"), "\"$x \\ y\"");
}

TEST(Itoa, WritesPlainDecimal) {
    EXPECT_EQ(itoa(0), "0");
    EXPECT_EQ(itoa(8), "8");
    EXPECT_EQ(itoa(-12), "-12");
    EXPECT_EQ(itoa(INT32_MAX), "2147483647");
    // The smallest value has no positive counterpart in 32 bits, so negating it before writing the
    // digits would overflow.
    EXPECT_EQ(itoa(INT32_MIN), "-2147483648");
}

TEST(DecimalValue, ReadsLikeStrtol) {
    EXPECT_EQ(decimal_value("8"), 8);
    EXPECT_EQ(decimal_value("  -3x"), -3);
    EXPECT_EQ(decimal_value("+12"), 12);
    EXPECT_EQ(decimal_value("abc"), 0);
    EXPECT_EQ(decimal_value(""), 0);
    // Taken as 32 bits, without a range check.
    EXPECT_EQ(decimal_value("4294967297"), 1);
}

TEST(MakeLiteral, DoublesDollarsOnly) {
    EXPECT_EQ(make_literal("/tmp/a$(shell x)$$b"), "/tmp/a$$(shell x)$$$$b");
    EXPECT_EQ(make_literal("plain path"), "plain path");
    // A hash passes through here, and make_file_literal is the one that escapes it.
    EXPECT_EQ(make_literal("a#b"), "a#b");
}

// make halves the backslashes before "#", and an odd count left over makes
// the "#" literal.
TEST(MakeFileLiteral, KeepsHashesFromStartingAComment) {
    // With n backslashes before a hash, 2n + 1 are written: none becomes one, one becomes three,
    // two become five. Backslashes elsewhere stay as they are, and dollars are doubled.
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_file_literal(c.text), c.written) << c.text;
    }
}

} // namespace
