/*
 * Shared steps for dataset generators: cleaning a topic, clamping a count, making a file-name
 * slug, filling a template, resolving paths and writing the result. Counts of any accepted kind
 * pass through whole_number before clamp_count limits them, and the path functions all rely on
 * resolve_absolute. Bad input is reported by exceptions.
 */
#include "core/topic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/errors.h"
#include "core/files.h"
#include "core/literal.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace tarnix::topic {

std::string normalize(std::string_view topic) {
  std::string joined;
  for (const auto& part : unicode::split(topic)) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  if (joined.empty()) throw ValueError("topic is required");
  return joined;
}

namespace {

// Saturates far beyond any clamp bound, so "99999999999999999999" still clamps to the maximum.
constexpr long long kSaturated = 1'000'000'000'000'000LL;

long long whole_number_of_text(const std::string& text) {
  std::string t = unicode::strip(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // Catches blank text and a lone sign, which have no digits for the loop below to reject.
  if (i == t.size()) throw ValueError("count must be a whole number, got " + quoted_literal(text));
  long long value = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') throw ValueError("count must be a whole number, got " + quoted_literal(text));
    // Capping at every step keeps value at or below 10^15, so the next multiplication by ten
    // cannot overflow.
    value = std::min(kSaturated, value * 10 + (t[i] - '0'));
  }
  return negative ? -value : value;
}

long long whole_number(const Record& count) {
  // Must precede the integer test, which is also true for unsigned values; a huge one would turn
  // negative there.
  if (count.is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(count.get<std::uint64_t>(), kSaturated));
  if (count.is_number_integer()) return count.get<long long>();
  if (count.is_number_float()) {
    double d = count.get<double>();
    if (!std::isfinite(d)) throw ValueError("count must be a finite number");
    // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
    // -2.9 becomes -2 here.
    return static_cast<long long>(std::clamp(std::trunc(d), -double(kSaturated), double(kSaturated)));
  }
  if (count.is_string()) return whole_number_of_text(count.get<std::string>());
  throw TypeError(std::string("count must be a number or a text, got ") + count.type_name());
}

bool is_separator(char32_t cp) { return unicode::is_space(cp) || cp == U'_' || cp == U'-'; }

}  // namespace

int clamp_count(const Record& count, int max_count) {
  // With max_count 50, 99 gives 50 and -3 gives 1. The lower bound is applied last, so even a
  // max_count of zero gives 1.
  return static_cast<int>(std::max(1LL, std::min<long long>(whole_number(count), max_count)));
}

// Works in two passes, first dropping unwanted characters, then merging separators: "My  Topic -
// v2!" becomes "my  topic - v2", then "my_topic_v2".
std::string slug(std::string_view topic, std::string_view fallback) {
  std::u32string kept;
  for (char32_t cp : unicode::decode(unicode::lower(topic)))
    if (unicode::is_word_char(cp) || unicode::is_space(cp) || cp == U'-') kept.push_back(cp);

  std::u32string joined;
  for (std::size_t i = 0; i < kept.size();) {
    if (!is_separator(kept[i])) {
      joined.push_back(kept[i++]);
      continue;
    }
    while (i < kept.size() && is_separator(kept[i])) ++i;
    joined.push_back(U'_');
  }

  std::size_t begin = joined.find_first_not_of(U'_');
  // Holds for an empty string as well as for one made only of separators.
  if (begin == std::u32string::npos) return std::string(fallback);
  std::size_t end = joined.find_last_not_of(U'_') + 1;
  // The cut counts code points and happens before encoding, so no multibyte character is split.
  return unicode::encode(std::u32string_view(joined).substr(begin, std::min(end - begin, SLUG_LENGTH)));
}

std::string fill(std::string_view tmpl, std::string_view topic) {
  static constexpr std::string_view field = "{topic}";
  std::string out(tmpl);
  // Replaces the first field only and does not scan again, so a topic that itself contains
  // "{topic}" is not expanded.
  if (auto at = out.find(field); at != std::string::npos) out.replace(at, field.size(), topic);
  return out;
}

fs::path base_folder(const std::optional<fs::path>& cwd) {
  return resolve_absolute(cwd && !cwd->empty() ? *cwd : fs::current_path());
}

std::optional<fs::path> explicit_output(const fs::path& base, const std::optional<std::string>& output) {
  if (!output || output->empty()) return std::nullopt;
  return resolve_absolute(base / *output);
}

fs::path write_dataset(const fs::path& path, std::string_view text) {
  // Resolved once up front, so the path returned is exactly the one written.
  fs::path target = resolve_absolute(path);
  atomic_write(target, text);
  return target;
}

}  // namespace tarnix::topic
