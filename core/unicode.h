// Unicode helpers over UTF-8 text (utf8proc underneath).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::unicode {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Code points of valid UTF-8 (throws ValueError on invalid input) and back.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view cps);
std::string encode(char32_t cp);

// The whitespace set of text splitting and stripping: the ASCII blanks \t \n \v \f \r and
// space, U+001C..U+001F, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_space(char32_t cp);
std::string strip(std::string_view text);
std::vector<std::string> split(std::string_view text);  // at runs of whitespace, no empty parts

// Lower-casing with the full case mapping (U+0130 becomes "i" + U+0307; a final capital sigma
// becomes U+03C2).
std::string lower(std::string_view text);
// Python's str.upper(), str.title() and str.capitalize(), with the full case mappings
// (U+00DF becomes "SS" in upper and "Ss" as a title).
std::string upper(std::string_view text);
std::string title(std::string_view text);
std::string capitalize(std::string_view text);

// Word characters: letters of any script, characters with a numeric value, underscore.
bool is_word_char(char32_t cp);

// Printable in the sense of the quoted literal: not a control, format, surrogate,
// private-use, unassigned or separator character other than the ASCII blank.
bool is_printable(char32_t cp);

// Counting and cutting by code points, never inside a character (input must be valid UTF-8).
std::size_t length(std::string_view text);
std::string prefix(std::string_view text, std::size_t n_code_points);

}  // namespace tarnix::unicode
