/*
 * Works on UTF-8 text by code point: validation, case mapping, whitespace, character classes,
 * counting and cutting. The functions that change text decode the whole input to UTF-32, walk the
 * code points and encode the result, so invalid input surfaces there as the ValueError thrown by
 * decode. Length and prefix skip that trip and look only at lead bytes. Lower-casing needs the
 * neighbours of a capital sigma and so takes the whole sequence with an index, while upper and
 * title mapping see one code point at a time. Upper and title mapping consult the expansion tables
 * first and fall back to utf8proc. The tables are constant, so no call affects another.
 */
#include "core/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

#include "core/errors.h"

namespace tarnix::unicode {

namespace {

// Decodes one code point at text[i]; returns its byte length, or 0 when invalid.
std::size_t next_code_point(std::string_view text, std::size_t i, char32_t& cp) {
  utf8proc_int32_t value = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &value);
  // utf8proc reports malformed bytes with a negative count. Folding that into 0 lets callers use
  // one test, which they must make before adding the result to their index. On failure cp keeps
  // its old value.
  if (n <= 0) return 0;
  cp = static_cast<char32_t>(value);
  return static_cast<std::size_t>(n);
}

// The category test covers ordinary letters. The two mapping tests add characters that have case
// without being letters by category, such as the circled letter U+24D0, a symbol whose upper form
// is U+24B6.
bool is_cased(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp) ||
         utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp);
}

// Characters the sigma rule looks through, as if they were not there: marks, format characters,
// modifiers and a few punctuation signs. Only is_final_sigma uses this; title treats an apostrophe
// as an ordinary uncased character.
bool is_case_ignorable(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK || cp == U'\'' || cp == U'.' ||
         cp == U':' || cp == U'\u00B7' || cp == U'\u2019';
}

// Final_Sigma: a cased letter before (skipping case-ignorables) and none after.
bool is_final_sigma(const std::u32string& cps, std::size_t i) {
  // Walks left to the nearest character that is not ignorable; that one alone decides. A sigma at
  // index 0 never enters the loop, finds no cased letter before it and stays non-final.
  std::size_t j = i;
  bool cased_before = false;
  while (j > 0) {
    --j;
    if (is_case_ignorable(cps[j])) continue;
    cased_before = is_cased(cps[j]);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k]);
  }
  // Only ignorable characters, or nothing at all, follow. For alpha, sigma, apostrophe with i = 1,
  // the left scan finds alpha, the right scan skips the apostrophe, and the sigma is final.
  return true;
}

// Appends one or two code points, so the output may be longer than the input. The sigma context is
// read from cps, the original text, and not from what has been lowered so far.
void append_lower(const std::u32string& cps, std::size_t i, std::u32string& out) {
  char32_t cp = cps[i];
  if (cp == 0x0130) {
    out += U"i\u0307";
  } else if (cp == 0x03A3) {
    out.push_back(is_final_sigma(cps, i) ? U'\u03C2' : U'\u03C3');
  } else {
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
}

}  // namespace

namespace {

struct Expansion {
  char32_t cp;
  // Zero-terminated, because expand appends it as a C-style string; a replacement can therefore
  // not contain U+0000.
  const char32_t* text;
};

// The unconditional special casings that map one character to several.
constexpr Expansion kUpperExpansions[] = {
    {0x00DF, U"\u0053\u0053"}, {0x0149, U"\u02BC\u004E"}, {0x01F0, U"\u004A\u030C"},
    {0x0390, U"\u0399\u0308\u0301"}, {0x03B0, U"\u03A5\u0308\u0301"}, {0x0587, U"\u0535\u0552"},
    {0x1E96, U"\u0048\u0331"}, {0x1E97, U"\u0054\u0308"}, {0x1E98, U"\u0057\u030A"},
    {0x1E99, U"\u0059\u030A"}, {0x1E9A, U"\u0041\u02BE"}, {0x1F50, U"\u03A5\u0313"},
    {0x1F52, U"\u03A5\u0313\u0300"}, {0x1F54, U"\u03A5\u0313\u0301"},
    {0x1F56, U"\u03A5\u0313\u0342"}, {0x1F80, U"\u1F08\u0399"}, {0x1F81, U"\u1F09\u0399"},
    {0x1F82, U"\u1F0A\u0399"}, {0x1F83, U"\u1F0B\u0399"}, {0x1F84, U"\u1F0C\u0399"},
    {0x1F85, U"\u1F0D\u0399"}, {0x1F86, U"\u1F0E\u0399"}, {0x1F87, U"\u1F0F\u0399"},
    {0x1F88, U"\u1F08\u0399"}, {0x1F89, U"\u1F09\u0399"}, {0x1F8A, U"\u1F0A\u0399"},
    {0x1F8B, U"\u1F0B\u0399"}, {0x1F8C, U"\u1F0C\u0399"}, {0x1F8D, U"\u1F0D\u0399"},
    {0x1F8E, U"\u1F0E\u0399"}, {0x1F8F, U"\u1F0F\u0399"}, {0x1F90, U"\u1F28\u0399"},
    {0x1F91, U"\u1F29\u0399"}, {0x1F92, U"\u1F2A\u0399"}, {0x1F93, U"\u1F2B\u0399"},
    {0x1F94, U"\u1F2C\u0399"}, {0x1F95, U"\u1F2D\u0399"}, {0x1F96, U"\u1F2E\u0399"},
    {0x1F97, U"\u1F2F\u0399"}, {0x1F98, U"\u1F28\u0399"}, {0x1F99, U"\u1F29\u0399"},
    {0x1F9A, U"\u1F2A\u0399"}, {0x1F9B, U"\u1F2B\u0399"}, {0x1F9C, U"\u1F2C\u0399"},
    {0x1F9D, U"\u1F2D\u0399"}, {0x1F9E, U"\u1F2E\u0399"}, {0x1F9F, U"\u1F2F\u0399"},
    {0x1FA0, U"\u1F68\u0399"}, {0x1FA1, U"\u1F69\u0399"}, {0x1FA2, U"\u1F6A\u0399"},
    {0x1FA3, U"\u1F6B\u0399"}, {0x1FA4, U"\u1F6C\u0399"}, {0x1FA5, U"\u1F6D\u0399"},
    {0x1FA6, U"\u1F6E\u0399"}, {0x1FA7, U"\u1F6F\u0399"}, {0x1FA8, U"\u1F68\u0399"},
    {0x1FA9, U"\u1F69\u0399"}, {0x1FAA, U"\u1F6A\u0399"}, {0x1FAB, U"\u1F6B\u0399"},
    {0x1FAC, U"\u1F6C\u0399"}, {0x1FAD, U"\u1F6D\u0399"}, {0x1FAE, U"\u1F6E\u0399"},
    {0x1FAF, U"\u1F6F\u0399"}, {0x1FB2, U"\u1FBA\u0399"}, {0x1FB3, U"\u0391\u0399"},
    {0x1FB4, U"\u0386\u0399"}, {0x1FB6, U"\u0391\u0342"}, {0x1FB7, U"\u0391\u0342\u0399"},
    {0x1FBC, U"\u0391\u0399"}, {0x1FC2, U"\u1FCA\u0399"}, {0x1FC3, U"\u0397\u0399"},
    {0x1FC4, U"\u0389\u0399"}, {0x1FC6, U"\u0397\u0342"}, {0x1FC7, U"\u0397\u0342\u0399"},
    {0x1FCC, U"\u0397\u0399"}, {0x1FD2, U"\u0399\u0308\u0300"}, {0x1FD3, U"\u0399\u0308\u0301"},
    {0x1FD6, U"\u0399\u0342"}, {0x1FD7, U"\u0399\u0308\u0342"}, {0x1FE2, U"\u03A5\u0308\u0300"},
    {0x1FE3, U"\u03A5\u0308\u0301"}, {0x1FE4, U"\u03A1\u0313"}, {0x1FE6, U"\u03A5\u0342"},
    {0x1FE7, U"\u03A5\u0308\u0342"}, {0x1FF2, U"\u1FFA\u0399"}, {0x1FF3, U"\u03A9\u0399"},
    {0x1FF4, U"\u038F\u0399"}, {0x1FF6, U"\u03A9\u0342"}, {0x1FF7, U"\u03A9\u0342\u0399"},
    {0x1FFC, U"\u03A9\u0399"}, {0xFB00, U"\u0046\u0046"}, {0xFB01, U"\u0046\u0049"},
    {0xFB02, U"\u0046\u004C"}, {0xFB03, U"\u0046\u0046\u0049"}, {0xFB04, U"\u0046\u0046\u004C"},
    {0xFB05, U"\u0053\u0054"}, {0xFB06, U"\u0053\u0054"}, {0xFB13, U"\u0544\u0546"},
    {0xFB14, U"\u0544\u0535"}, {0xFB15, U"\u0544\u053B"}, {0xFB16, U"\u054E\u0546"},
    {0xFB17, U"\u0544\u053D"},
};
// Must stay sorted by code point, as must the upper table, since expand searches both by halving.
// A character listed only in the upper table, such as U+1F80, takes the single-character title
// mapping instead. The values differ as well: U+FB03 gives "FFI" there and "Ffi" here.
constexpr Expansion kTitleExpansions[] = {
    {0x00DF, U"\u0053\u0073"}, {0x0149, U"\u02BC\u004E"}, {0x01F0, U"\u004A\u030C"},
    {0x0390, U"\u0399\u0308\u0301"}, {0x03B0, U"\u03A5\u0308\u0301"}, {0x0587, U"\u0535\u0582"},
    {0x1E96, U"\u0048\u0331"}, {0x1E97, U"\u0054\u0308"}, {0x1E98, U"\u0057\u030A"},
    {0x1E99, U"\u0059\u030A"}, {0x1E9A, U"\u0041\u02BE"}, {0x1F50, U"\u03A5\u0313"},
    {0x1F52, U"\u03A5\u0313\u0300"}, {0x1F54, U"\u03A5\u0313\u0301"},
    {0x1F56, U"\u03A5\u0313\u0342"}, {0x1FB2, U"\u1FBA\u0345"}, {0x1FB4, U"\u0386\u0345"},
    {0x1FB6, U"\u0391\u0342"}, {0x1FB7, U"\u0391\u0342\u0345"}, {0x1FC2, U"\u1FCA\u0345"},
    {0x1FC4, U"\u0389\u0345"}, {0x1FC6, U"\u0397\u0342"}, {0x1FC7, U"\u0397\u0342\u0345"},
    {0x1FD2, U"\u0399\u0308\u0300"}, {0x1FD3, U"\u0399\u0308\u0301"}, {0x1FD6, U"\u0399\u0342"},
    {0x1FD7, U"\u0399\u0308\u0342"}, {0x1FE2, U"\u03A5\u0308\u0300"},
    {0x1FE3, U"\u03A5\u0308\u0301"}, {0x1FE4, U"\u03A1\u0313"}, {0x1FE6, U"\u03A5\u0342"},
    {0x1FE7, U"\u03A5\u0308\u0342"}, {0x1FF2, U"\u1FFA\u0345"}, {0x1FF4, U"\u038F\u0345"},
    {0x1FF6, U"\u03A9\u0342"}, {0x1FF7, U"\u03A9\u0342\u0345"}, {0xFB00, U"\u0046\u0066"},
    {0xFB01, U"\u0046\u0069"}, {0xFB02, U"\u0046\u006C"}, {0xFB03, U"\u0046\u0066\u0069"},
    {0xFB04, U"\u0046\u0066\u006C"}, {0xFB05, U"\u0053\u0074"}, {0xFB06, U"\u0053\u0074"},
    {0xFB13, U"\u0544\u0576"}, {0xFB14, U"\u0544\u0565"}, {0xFB15, U"\u0544\u056B"},
    {0xFB16, U"\u054E\u0576"}, {0xFB17, U"\u0544\u056D"},
};

// Returns false and leaves out untouched when the table has no entry, which tells the caller to
// use the one-to-one mapping. For U+00E9 in the upper table the search lands on U+0149, the first
// entry not below it, and the inequality rejects it.
template <std::size_t N>
bool expand(const Expansion (&table)[N], char32_t cp, std::u32string& out) {
  auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                             [](const Expansion& e, char32_t c) { return e.cp < c; });
  // The end test has to come first: a code point above U+FB17, the last entry, yields an iterator
  // that must not be dereferenced.
  if (it == std::end(table) || it->cp != cp) return false;
  out += it->text;
  return true;
}

// utf8proc_toupper can return only one code point, so the table has to be asked before it.
void append_upper(char32_t cp, std::u32string& out) {
  if (!expand(kUpperExpansions, cp, out))
    out.push_back(static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
}

void append_title(char32_t cp, std::u32string& out) {
  if (!expand(kTitleExpansions, cp, out))
    out.push_back(static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(cp))));
}

}  // namespace

// Stops at the first bad sequence. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    auto n = next_code_point(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound and the loop never
  // reallocates.
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    auto n = next_code_point(text, i, cp);
    // i is the byte offset where the bad sequence starts, not a character index: "a\x80z" reports
    // byte 1.
    if (n == 0) throw ValueError("invalid UTF-8 at byte " + std::to_string(i));
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string encode(char32_t cp) {
  // Four bytes are the longest UTF-8 sequence. The returned count, not a terminator, sets the
  // length of the string, so U+0000 encodes as a one-byte string.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) out += encode(cp);
  return out;
}

// No single general category describes this set: tab and U+001C are control characters, while
// U+0020 and U+3000 are space separators.
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 ||
         cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string strip(std::string_view text) {
  auto cps = decode(text);
  // Both scans are bounded by each other, so text made only of blanks ends with begin == end ==
  // size. The substr below accepts that position and yields an empty string.
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_space(cps[begin])) ++begin;
  while (end > begin && is_space(cps[end - 1])) --end;
  return encode(std::u32string_view(cps).substr(begin, end - begin));
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  std::u32string current;
  for (char32_t cp : decode(text)) {
    if (is_space(cp)) {
      // A second blank in a row, or a leading one, finds current empty and adds no part.
      if (!current.empty()) parts.push_back(encode(current));
      current.clear();
    } else {
      current.push_back(cp);
    }
  }
  // The last part has no blank after it to trigger the push in the loop.
  if (!current.empty()) parts.push_back(encode(current));
  return parts;
}

std::string lower(std::string_view text) {
  auto cps = decode(text);
  std::u32string out;
  out.reserve(cps.size());
  // Goes by index because append_lower has to see both sides of a sigma.
  for (std::size_t i = 0; i < cps.size(); ++i) append_lower(cps, i, out);
  return encode(out);
}

std::string upper(std::string_view text) {
  std::u32string out;
  for (char32_t cp : decode(text)) append_upper(cp, out);
  return encode(out);
}

std::string title(std::string_view text) {
  auto cps = decode(text);
  std::u32string out;
  // Starts false so that the first letter is title-cased.
  bool previous_cased = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (previous_cased) {
      append_lower(cps, i, out);
    } else {
      append_title(cps[i], out);
    }
    // Taken from the input character, whether it was mapped or not. In "they're" the apostrophe is
    // uncased, so the r after it is title-cased again and the result is "They'Re"; in "1st" the
    // digit does the same for the s.
    previous_cased = is_cased(cps[i]);
  }
  return encode(out);
}

std::string capitalize(std::string_view text) {
  auto cps = decode(text);
  std::u32string out;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // Only position 0 is title-cased, even when it is not a letter: "1ab" does not become "1Ab".
    if (i == 0) {
      append_title(cps[i], out);
    } else {
      append_lower(cps, i, out);
    }
  }
  return encode(out);
}

// Combining marks are not in the list, so a decomposed accent such as U+0301 ends a word although
// its base letter belongs to one.
bool is_word_char(char32_t cp) {
  if (cp == U'_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_printable(char32_t cp) {
  // Has to come before the switch, which refuses the whole space separator category that U+0020
  // belongs to.
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      // Refuses surrogates by value too, whatever category the library reports for them.
      return cp < 0xD800 || cp > 0xDFFF;
  }
}

// Counts the bytes that are not continuation bytes (binary 10xxxxxx). For C3 A9 the masked values
// are C0 and 80, so only the first counts. Nothing is validated here.
std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string prefix(std::string_view text, std::size_t n_code_points) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Tested at the lead byte of the next character, where i is the byte length of everything
      // before it. With "a", C3 A9, "z" and a limit of 2, the z at i = 3 stops the loop and three
      // bytes are returned. Text with no more code points than the limit comes back whole.
      if (count == n_code_points) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

}  // namespace tarnix::unicode
