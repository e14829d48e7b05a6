#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Splits a list such as PATH at any byte of `delimiters`. Its edges are what
// the searches rely on: never empty, a leading delimiter gives one empty first
// token (the root directory, once spliced), inner runs count as one, and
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

// `text` as a makefile line reads it back literally: "$" doubled, "#" kept
// from starting a comment, and a last "\" from continuing the line. A
// variable given on make's command line takes "#" as it is, and wants
// make_literal.
std::string make_file_literal(const std::string& text);

// A digest of `text` in 16 hexadecimal digits (64-bit FNV-1a): short and
// fixed in length whatever the text, for names and records that tell texts
// apart. No defence against anyone who chooses texts to collide.
std::string text_digest(const std::string& text);
