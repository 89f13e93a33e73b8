/*
 * Renders texts, lists and records as printable literals. units_of first splits a text into code
 * points and marks the bytes it can't decode, so that quoted_literal and escape_controls both know
 * which ones to escape. The list forms and repr_value write their strings through quoted_literal,
 * and repr_value calls itself for nested arrays and objects.
 */
#include "core/literal.h"

#include <cstdio>

#include "core/numbers.h"
#include "core/unicode.h"

namespace tarnix {

namespace {

std::string hex_escape(char32_t cp) {
  char buf[16];
  if (cp < 0x100)
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  else if (cp < 0x10000)
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  else
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  return buf;
}

// Code points of text; bytes that are not valid UTF-8 come back as themselves (< 0x100),
// flagged so that they are always escaped.
struct Unit {
  char32_t cp;
  bool raw_byte;
};

std::vector<Unit> units_of(std::string_view text) {
  std::vector<Unit> units;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte announces the length: 0xC3 gives 2, 0xE6 gives 3, 0xF0 gives 4. A continuation
    // byte (0x80 to 0xBF) keeps 1.
    if (lead >= 0xC0) n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead >= 0x80 && i + n <= text.size() && unicode::is_valid_utf8(text.substr(i, n))) {
      units.push_back({unicode::decode(text.substr(i, n))[0], false});
      i += n;
    } else {
      // ASCII lands here unflagged. After a bad byte the scan moves on by one, not by n, so the
      // character behind it is still found: ff c3 a9 gives raw ff, then U+00E9.
      units.push_back({lead, lead >= 0x80});
      i += 1;
    }
  }
  return units;
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (auto [cp, raw] : units_of(text)) {
    // Must come first: a raw 0xe9 has the same number as U+00E9 and would otherwise be printed as
    // that letter instead of \xe9.
    if (raw) {
      out += hex_escape(cp);
    } else if (cp == U'\\') {
      out += "\\\\";
    } else if (cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x7F && cp >= 0x20) {
      // The backslash and the active quote lie in this range too, so their branches have to stand
      // before it.
      out += static_cast<char>(cp);
    } else if (unicode::is_printable(cp)) {
      out += unicode::encode(cp);
    } else {
      out += hex_escape(cp);
    }
  }
  out += quote;
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (auto [cp, raw] : units_of(text)) {
    // The raw flag is needed beside the ranges, since a stray byte such as 0xff lies above them.
    if (raw || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      out += cp == U'\t' ? "\\t" : cp == U'\n' ? "\\n" : cp == U'\r' ? "\\r" : hex_escape(cp);
    } else {
      out += unicode::encode(cp);
    }
  }
  return out;
}

std::string list_literal(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted_literal(items[i]);
  }
  return out + "]";
}

std::string pair_list_literal(const std::vector<std::pair<std::string, double>>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ", ";
    out += "(" + quoted_literal(pairs[i].first) + ", " + repr_double(pairs[i].second) + ")";
  }
  return out + "]";
}

std::string repr_value(const Record& value) {
  switch (value.type()) {
    case Record::value_t::null:
      return "None";
    case Record::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Record::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case because a value such as 18446744073709551615 does not fit
    // std::int64_t.
    case Record::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Record::value_t::number_float:
      return repr_double(value.get<double>());
    case Record::value_t::string:
      return quoted_literal(value.get_ref<const std::string&>());
    case Record::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += repr_value(item);
      }
      return out + "]";
    }
    case Record::value_t::object: {
      std::string out = "{";
      bool first = true;
      // Record keeps insertion order, so {"b": 1, "a": 2} prints as {'b': 1, 'a': 2}.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted_literal(key) + ": " + repr_value(item);
      }
      return out + "}";
    }
    default:
      // Binary and discarded values end up here, in the JSON library's own form.
      return value.dump();
  }
}

std::string as_text(const Record& value) {
  // Only a top-level string goes unquoted: "x" gives x, while ["x"] gives ['x'].
  if (value.is_string()) return value.get<std::string>();
  return repr_value(value);
}

}  // namespace tarnix
