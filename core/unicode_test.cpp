/*
 * Tests the Unicode helpers through their public functions, mostly with tables of inputs and
 * expected results. Non-ASCII text is written either as raw bytes, where the exact encoding
 * matters, or as plain characters in the case-mapping table. Each test stands alone and shares no
 * fixture.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace tarnix::unicode {
namespace {

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\xa6\x99", true},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"a\x80z", false},            // stray continuation byte
  };
  for (const auto& c : cases) {
    // Adds the input to any failure message, since the loop would otherwise not show which row
    // failed.
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
  EXPECT_THROW(decode("\xc3"), ValueError);
  // Round trip over sequences of one, two and four bytes.
  EXPECT_EQ(encode(decode("x\xc3\xa9\xf0\x9f\xa6\x99")), "x\xc3\xa9\xf0\x9f\xa6\x99");
}

TEST(Whitespace, SplitsAndStripsAtTheDocumentedSet) {
  EXPECT_EQ(strip(" \t\n\xc2\xa0 topic \xe2\x80\xa8\xe3\x80\x80"), "topic");
  // The literals are broken up because a hex escape takes every hex digit that follows: without
  // the gap, \xa0 and the letter b would be read as a single escape.
  EXPECT_EQ(split("a\xc2\xa0" "b\xe2\x80\xa8" "c  d\x1f" "e\xe2\x80\x8b" "f"),
            (std::vector<std::string>{"a", "b", "c", "d", "e\xe2\x80\x8b" "f"}));  // U+200B is no blank
  EXPECT_TRUE(split(" \t ").empty());
  EXPECT_EQ(strip(""), "");
  for (char32_t cp : {U'\u0085', U'\u1680', U'\u2000', U'\u200A', U'\u2029', U'\u202F', U'\u205F', U'\u001C'})
    EXPECT_TRUE(is_space(cp)) << static_cast<unsigned>(cp);
  for (char32_t cp : {U'\u200B', U'\u180E', U'\uFEFF', U'x'}) EXPECT_FALSE(is_space(cp)) << static_cast<unsigned>(cp);
}

TEST(Lower, FullCaseMapping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Q&A: Tips!", "q&a: tips!"},
      {"CAF\xc3\x89", "caf\xc3\xa9"},
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},        // U+0130 -> i + combining dot
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // final sigma
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},        // sigma not at the end
      {"\xc3\x9f", "\xc3\x9f"},                        // sharp s stays
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

TEST(Case, UpperTitleAndCapitalizeAsPython) {
  struct Case {
    // A plain function pointer lets one table drive all three functions, which share this
    // signature.
    std::string (*fn)(std::string_view);
    std::string in, out;
  } cases[] = {
      {upper, "straße", "STRASSE"},   {upper, "ﬁne", "FINE"},         {upper, "ǆ", "Ǆ"},
      {upper, "abc ÿ", "ABC Ÿ"},       {upper, "ŉ", "ʼN"},
      {title, "hello wORLD-x(y", "Hello World-X(Y"},                  {title, "they're", "They'Re"},
      {title, "ǆemal straße", "ǅemal Straße"},                        {title, "ßa", "Ssa"},
      {title, "ΟΔΟΣ ΣΑ", "Οδος Σα"},   {title, "1st x", "1St X"},
      {capitalize, "hELLO", "Hello"},  {capitalize, "ßx", "Ssx"},      {capitalize, "ǆa", "ǅa"},
      {capitalize, "ΑΣ", "Ας"},        {capitalize, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

TEST(WordChars, LettersOfAnyScriptDigitsAndUnderscore) {
  for (char32_t cp : {U'a', U'Z', U'_', U'7', U'\u00e9', U'\u65e5', U'\u0660', U'\u00b2', U'\u2167', U'\u0436'})
    EXPECT_TRUE(is_word_char(cp)) << static_cast<unsigned>(cp);
  // U+0301 is a combining mark and U+1F999 a symbol; neither is a letter or a number.
  for (char32_t cp : {U'-', U' ', U'!', U'\u0301', U'\u00a0', U'\U0001F999'})
    EXPECT_FALSE(is_word_char(cp)) << static_cast<unsigned>(cp);
}

TEST(CodePoints, CountAndCutNeverInsideACharacter) {
  // Four characters of 1, 2, 4 and 1 bytes, eight bytes in all, so a count or cut made by bytes
  // would give different results.
  std::string text = "a\xc3\xa9\xf0\x9f\xa6\x99z";
  EXPECT_EQ(length(text), 4u);
  EXPECT_EQ(prefix(text, 2), "a\xc3\xa9");
  EXPECT_EQ(prefix(text, 3), "a\xc3\xa9\xf0\x9f\xa6\x99");
  // A limit beyond the end returns the whole text.
  EXPECT_EQ(prefix(text, 10), text);
  EXPECT_EQ(prefix(text, 0), "");
}

}  // namespace
}  // namespace tarnix::unicode
