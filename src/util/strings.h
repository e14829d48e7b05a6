#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Splits `text` at any byte of `delimiters`. Never empty: a leading run of
// delimiters gives one empty first token, inner runs act as one delimiter and
// trailing delimiters give nothing.
std::vector<std::string> tokenize(const std::string& text, const std::string& delimiters);

// `text` between two double quotes; nothing inside is escaped.
std::string quote(const std::string& text);

// The decimal text of `value`.
std::string itoa(int32_t value);

// The base-10 value of `text` as strtol reads it (leading blanks and a sign
// accepted, stops at the first non-digit, 0 without digits), taken as 32 bits.
int32_t decimal_value(const std::string& text);

// `text` with every "$" doubled, so that make reads it back literally.
std::string make_literal(const std::string& text);

// `text` as a makefile line reads it back literally: "$" doubled, and "#"
// kept from starting a comment. A variable given on make's command line
// takes "#" as it is, and wants make_literal.
std::string make_file_literal(const std::string& text);
