/*
 * Builds the card that sets a baseline reply against a steered one, with the feature's index and
 * label and the number of changed words. Both replies can come under either of two keys, and there
 * is no card when both are empty. A label and a word count are worked out when the result brings
 * none. label_from_features can also set the index through its reference argument, so it must run
 * before the index is moved into the card.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/unicode.h"
#include "engine/tilecast/reading.h"
#include "engine/tilecast/tilecast.h"

namespace tarnix::engine::tilecast {

namespace {

// Words that differ by position, plus the words one reply has beyond the other.
std::int64_t changed_words(const Record& baseline, const Record& steered) {
  if (!baseline.is_string() || !steered.is_string())
    throw TypeError("counting changed words needs two texts, got " + as_text(baseline) + " and " +
                    as_text(steered));
  auto before = unicode::split(baseline.get_ref<const std::string&>());
  auto after = unicode::split(steered.get_ref<const std::string&>());
  std::size_t shared = std::min(before.size(), after.size());
  std::int64_t changed = 0;
  for (std::size_t i = 0; i < shared; ++i) changed += before[i] != after[i];
  // "the cat sat" against "the dog sat down" gives 1 + 1 = 2. A word inserted at the front shifts
  // the rest: "a b" against "x a b" gives 3.
  return changed + static_cast<std::int64_t>(std::max(before.size(), after.size()) - shared);
}

// One part per feature map, in list order; the first element with a non-zero index sets the
// index while it is still 0.
std::string label_from_features(const Record& features, Record& feature_idx) {
  std::string label;
  bool any = false;
  for (const Record& feature : features) {
    if (!feature.is_object()) continue;
    const Record& idx = value_of(feature, "feature_idx");
    Record named = first_non_empty({value_of(feature, "label"), value_of(feature, "feature_ref")}, "");
    if (any) label += ", ";
    // Index 12 without a name gives "F12", and no index at all gives "F?".
    label += is_empty(named) ? "F" + (idx.is_null() ? std::string("?") : as_text(idx)) : as_text(named);
    any = true;
    // Zero stands for not set, so with indexes 0 and 7 the result is 7.
    if (feature_idx == 0 && !idx.is_null()) feature_idx = as_integer(idx);
  }
  return any ? label : "F" + as_text(feature_idx);
}

}  // namespace

std::optional<Record> steer_card_data(const Record& result) {
  Record baseline =
      first_non_empty({value_of(result, "baseline"), value_of(result, "baseline_response")}, "");
  Record steered = first_non_empty({value_of(result, "steered"), value_of(result, "steered_response")}, "");
  if (is_empty(baseline) && is_empty(steered)) return std::nullopt;

  // A missing index gives 0, but a present null throws TypeError.
  Record feature_idx = as_integer(value_or(result, "feature_idx", 0));
  std::string label =
      as_text(first_non_empty({value_of(result, "feature_label"), value_of(result, "feature_ref")}, ""));
  const Record& features = value_of(result, "features");
  if (label.empty() && features.is_array() && !features.empty())
    label = label_from_features(features, feature_idx);
  std::string prompt = as_text(first_non_empty({value_of(result, "prompt")}, ""));

  // A given count wins, 0 included. When one reply is empty nothing is counted, and without a
  // given count wordsChanged is then left out instead of being null.
  Record words_changed = value_of(result, "words_changed");
  if (words_changed.is_null() && !is_empty(baseline) && !is_empty(steered))
    words_changed = changed_words(baseline, steered);

  Record data = Record::object();
  data["featureIdx"] = std::move(feature_idx);
  data["featureLabel"] = std::move(label);
  data["prompt"] = std::move(prompt);
  data["baseline"] = as_text(baseline);
  data["steered"] = as_text(steered);
  if (!words_changed.is_null()) data["wordsChanged"] = as_integer(words_changed);
  return data;
}

}  // namespace tarnix::engine::tilecast
