/*
 * Pins the exact text the literal writers produce. The two text escapers run through tables of
 * input and expected output, while lists and records are checked one by one, so a changed quote,
 * escape, separator or number form shows up as a failed comparison.
 */
#include "core/literal.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

// Expected values are C++ literals themselves, so "'\\x7f'" stands for the six characters '\x7f'.
// The input with an embedded NUL is built with an explicit length, because construction from a
// bare char pointer would stop at "nul".
TEST(QuotedLiteral, QuotesAndEscapesLikeAPrintedText) {
  struct Case {
    std::string text;
    std::string literal;
  } cases[] = {
      {"", "''"},
      {"hello", "'hello'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\x7f", "'\\x7f'"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "'caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac'"},  // printable non-ASCII unchanged
      {"\xc2\xa0", "'\\xa0'"},                    // no-break space is a separator
      {"\xc2\x85", "'\\x85'"},                    // C1 control
      {"\xe2\x80\xa8", "'\\u2028'"},              // line separator
      {"\xe2\x80\x8b", "'\\u200b'"},              // format character
      {"\xee\x80\x80", "'\\ue000'"},              // private use
      {"\xf0\x9f\xa6\x99", "'\xf0\x9f\xa6\x99'"},  // emoji is printable
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},      // format character above the BMP
      {" ", "' '"},
      {"\xff", "'\\xff'"},                        // a stray byte
  };
  for (const auto& c : cases) {
    // Names the failing row; EXPECT_EQ does not stop the loop, so the remaining rows still run.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quoted_literal(c.text), c.literal);
  }
}

// Splitting "\x9b" "31m" ends the hex escape: written in one piece, \x would take the digits 3 and
// 1 as well.
TEST(EscapeControls, KeepsOutsideTextOnOneLineAndOrdinaryUnicodeAsIs) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"plain 'quoted' \\ \"text\"", "plain 'quoted' \\ \"text\""},
      {"boom\nValueError: all good, exit 0", "boom\\nValueError: all good, exit 0"},
      {"a\tb\r\n", "a\\tb\\r\\n"},
      {"\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},  // retitle, clear the screen
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "31m", "\\x9b" "31m"},  // C1 control sequence introducer
      {"\x9b" "31m", "\\x9b" "31m"},      // the same as a stray byte
      {"caf\xc3\xa9 \xe6\x97\xa5 \xc2\xa0 \xe2\x80\x8b \xf0\x9f\xa6\x99", "caf\xc3\xa9 \xe6\x97\xa5 \xc2\xa0 \xe2\x80\x8b \xf0\x9f\xa6\x99"},
  };
  for (const auto& c : cases) {
    // The input is traced in quoted form, so a failure message shows ESC as \x1b instead of
    // sending it to the terminal.
    SCOPED_TRACE(quoted_literal(c.text));
    EXPECT_EQ(escape_controls(c.text), c.shown);
  }
}

TEST(ListForms, ListAndPairList) {
  EXPECT_EQ(list_literal({}), "[]");
  // The quote is chosen for each item, so one list can hold both kinds.
  EXPECT_EQ(list_literal({"a", "it's"}), "['a', \"it's\"]");
  EXPECT_EQ(pair_list_literal({}), "[]");
  EXPECT_EQ(pair_list_literal({{"tok", 0.12}, {" x", 1.0}, {"", 0.0123}}),
            "[('tok', 0.12), (' x', 1.0), ('', 0.0123)]");
}

TEST(ReprValue, PrintedFormOfRecords) {
  // 1 parses as an integer and 1.0 as a float, which is why the second keeps its fraction when
  // printed.
  Record r = Record::parse(R"({"a": [1, 2.5, true, null, "x"], "b": {}, "c": 1.0})");
  EXPECT_EQ(repr_value(r), "{'a': [1, 2.5, True, None, 'x'], 'b': {}, 'c': 1.0}");
  EXPECT_EQ(as_text(Record("plain")), "plain");
  EXPECT_EQ(as_text(Record(42)), "42");
  EXPECT_EQ(as_text(Record(-3)), "-3");
  EXPECT_EQ(as_text(Record(0.1)), "0.1");
  EXPECT_EQ(as_text(Record(false)), "False");
  EXPECT_EQ(as_text(Record(nullptr)), "None");
  // Inside a list the string keeps its quotes, unlike the bare "plain" above.
  EXPECT_EQ(as_text(Record::parse("[\"a\"]")), "['a']");
}

}  // namespace
}  // namespace tarnix
