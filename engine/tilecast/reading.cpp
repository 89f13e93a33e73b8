/*
 * Reads values out of Records under one set of rules for missing, null, empty and wrongly typed
 * input. Lookups go through find_value, which throws TypeError for anything but a map and tells a
 * missing key from a stored null; the lookup functions above it differ in what they do with that.
 * Numbers held in texts pass through split_sign and a strict check before the library converts
 * them. A returned reference points into the argument or to a shared static, so the argument must
 * outlive it.
 */
#include "engine/tilecast/reading.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/errors.h"
#include "core/numbers.h"
#include "core/unicode.h"

namespace tarnix::engine::tilecast {

namespace {

const char* kind_name(const Record& value) {
  switch (value.type()) {
    case Record::value_t::null:
      return "null";
    case Record::value_t::boolean:
      return "truth value";
    case Record::value_t::string:
      return "text";
    case Record::value_t::array:
      return "list";
    case Record::value_t::object:
      return "map";
    default:
      return "number";
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The text without its surrounding white space and a leading sign; empty when nothing is left.
struct Signed {
  bool negative = false;
  std::string body;
};

// Just one sign is removed: "+-5" leaves "-5" and "- 5" leaves " 5", and both parsers refuse these
// because a digit or a point must come next.
Signed split_sign(std::string_view text) {
  Signed out;
  out.body = unicode::strip(text);
  if (!out.body.empty() && (out.body[0] == '+' || out.body[0] == '-')) {
    out.negative = out.body[0] == '-';
    out.body.erase(0, 1);
  }
  return out;
}

std::size_t skip_digits(const std::string& s, std::size_t i) {
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  return i;
}

// digits [. digits] | . digits, then an optional exponent.
bool is_decimal_body(const std::string& s) {
  std::size_t i = skip_digits(s, 0);
  bool whole = i > 0;
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    // For ".5" the scan ends at 2, past i + 1 = 1, so there is a fraction. For "5." it ends at 2 =
    // i + 1, so there is none and the whole part must carry the number.
    std::size_t j = skip_digits(s, i + 1);
    fraction = j > i + 1;
    i = j;
  }
  if (!whole && !fraction) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t j = skip_digits(s, i);
    if (j == i) return false;
    i = j;
  }
  // Trailing characters are refused here, because strtod would stop before them without complaint:
  // "1.5x" would read as 1.5.
  return i == s.size();
}

Record parse_integer(const std::string& text) {
  Signed number = split_sign(text);
  // all_of is true for an empty range, so the empty body needs its own test.
  if (number.body.empty() || !std::all_of(number.body.begin(), number.body.end(), is_ascii_digit))
    throw ValueError("invalid literal for an integer: " + quoted_literal(text));
  // The sign goes back on before conversion so that -9223372036854775808 fits, although its digits
  // alone exceed the signed range.
  std::string digits = (number.negative ? "-" : "") + number.body;
  const char* end = digits.data() + digits.size();
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec == std::errc()) return value;
  // Positive values from 2^63 to 2^64 - 1 do not fit the signed type and are kept as unsigned.
  std::uint64_t big = 0;
  if (!number.negative && std::from_chars(digits.data(), end, big).ec == std::errc()) return big;
  throw ValueError("integer out of range: " + quoted_literal(text));
}

// strtod in the "C" locale, whatever locale the host has set.
double c_strtod(const std::string& text) {
  // Created on first use and kept for the life of the process. Plain strtod follows the host's
  // decimal point and would read "1.5" as 1 under a comma locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

double parse_decimal(const std::string& text) {
  Signed number = split_sign(text);
  if (!is_decimal_body(number.body))
    throw ValueError("invalid literal for a floating-point number: " + quoted_literal(text));
  double value = c_strtod(number.body);
  return number.negative ? -value : value;
}

// The stored value, nullptr when the key is missing.
const Record* find_value(const Record& map, std::string_view key) {
  if (!map.is_object())
    throw TypeError("cannot read '" + std::string(key) + "' from a " + kind_name(map) +
                    ": a map was expected");
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

}  // namespace

const Record& value_of(const Record& map, std::string_view key) {
  static const Record null_value;
  const Record* value = find_value(map, key);
  return value ? *value : null_value;
}

Record value_or(const Record& map, std::string_view key, Record otherwise) {
  const Record* value = find_value(map, key);
  return value ? *value : std::move(otherwise);
}

const Record& map_under(const Record& map, std::string_view key) {
  static const Record empty_map = Record::object();
  const Record& value = value_of(map, key);
  return value.is_object() ? value : empty_map;
}

const Record& list_under(const Record& map, std::string_view key) {
  static const Record empty_list = Record::array();
  const Record& value = value_of(map, key);
  return value.is_array() ? value : empty_list;
}

// The result is a copy, so it does not depend on the candidates' lifetime. Zero and false are
// passed over like null: {0, 40} gives 40.
Record first_non_empty(std::initializer_list<std::reference_wrapper<const Record>> candidates,
                       Record otherwise) {
  for (auto candidate : candidates)
    if (!is_empty(candidate.get())) return candidate.get();
  return otherwise;
}

std::string text_or(const Record& value, std::string_view otherwise) {
  return value.is_null() ? std::string(otherwise) : as_text(value);
}

bool equals_text(const Record& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

Record as_integer(const Record& value) {
  if (value.is_number_integer()) return value;
  if (value.is_number_float()) {
    double x = std::trunc(value.get<double>());
    // 2^63 is exact as a double while the largest signed value is not, so the upper test is >= and
    // -2^63 itself passes. Casting a value outside this range, or NaN, would be undefined.
    const double limit = std::ldexp(1.0, 63);
    if (!std::isfinite(x) || x < -limit || x >= limit)
      throw ValueError("cannot read " + repr_double(value.get<double>()) + " as an integer");
    return static_cast<std::int64_t>(x);
  }
  if (value.is_string()) return parse_integer(value.get_ref<const std::string&>());
  throw TypeError(std::string("cannot read a ") + kind_name(value) + " as an integer");
}

double as_float(const Record& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_decimal(value.get_ref<const std::string&>());
  throw TypeError(std::string("cannot read a ") + kind_name(value) + " as a floating-point number");
}

Record without(const Record& map, std::initializer_list<std::string_view> keys) {
  Record copy = map;
  for (auto key : keys) copy.erase(std::string(key));
  return copy;
}

bool run_not_loaded(const Record& result) {
  return equals_text(value_of(result, "status"), "not_found") || !is_empty(value_of(result, "error"));
}

bool is_embedding_run(const Record& result) {
  return equals_text(value_of(result, "kind"), "embed_simulate") ||
         !is_empty(value_of(result, "pairGeometry"));
}

// A nested comparison is found by its kind alone; metric_diffs does not count here, although
// embed_simulation_comparison_card_data accepts it.
bool is_embedding_comparison(const Record& result) {
  const Record& comparison = value_of(result, "comparison");
  return equals_text(value_of(result, "kind"), "embed_simulate") ||
         (comparison.is_object() && equals_text(value_of(comparison, "kind"), "embed_simulate"));
}

}  // namespace tarnix::engine::tilecast
