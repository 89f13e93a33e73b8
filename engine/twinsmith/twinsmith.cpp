/*
 * Fills fixed templates with a topic to make training records and writes them as a JSON file. The
 * records depend only on the arguments and the header's constant tables. run_twinsmith generates
 * first, which runs the topic, mode and count checks, and only then settles the path and writes.
 */
#include "engine/twinsmith/twinsmith.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/topic.h"
#include "core/unicode.h"

namespace tarnix::engine::twinsmith {

namespace {

// make_record compares the mode exactly and takes anything unknown for pairs, so a mode has to
// pass through here before it gets there.
std::string normalize_mode(const std::string& mode) {
  std::string m = unicode::lower(mode.empty() ? "pairs" : mode);
  if (m != "pairs" && m != "triplet" && m != "simcse") throw ValueError("mode must be pairs, triplet, or simcse");
  return m;
}

// The index alone picks the templates. Record 13 of a triplet run takes pair 13 % 8 = 5 and
// negative 13 % 5 = 3.
Record make_record(std::size_t i, const std::string& topic, const std::string& mode) {
  if (mode == "simcse") {
    std::string sentence = topic::fill(_SIMCSE_TEMPLATES[i % _SIMCSE_TEMPLATES.size()], topic);
    return {{"anchor", sentence}, {"positive", sentence}};
  }
  const auto& [anchor, positive] = _PAIR_TEMPLATES[i % _PAIR_TEMPLATES.size()];
  Record record = {{"anchor", topic::fill(anchor, topic)}, {"positive", topic::fill(positive, topic)}};
  if (mode == "triplet") {
    record["negative"] = "This passage is about " +
                         std::string(_TRIPLET_NEGATIVE_TOPICS[i % _TRIPLET_NEGATIVE_TOPICS.size()]) + ", not " +
                         topic + ".";
  }
  return record;
}

}  // namespace

Record generate_embed_pairs(const std::string& topic, const Record& count, const std::string& mode) {
  std::string t = topic::normalize(topic);
  std::string m = normalize_mode(mode);
  int n = topic::clamp_count(count, _MAX_PAIRS);
  Record pairs = Record::array();
  for (int i = 0; i < n; ++i) pairs.push_back(make_record(static_cast<std::size_t>(i), t, m));
  return pairs;
}

std::string _slug(const std::string& topic) { return topic::slug(topic, "pairs"); }

fs::path default_output_path(const std::string& topic, const std::string& mode, const std::optional<fs::path>& cwd) {
  return resolve_absolute(cwd.value_or(fs::current_path()) / (_slug(topic) + "_" + mode + "_pairs.json"));
}

fs::path write_pairs_json(const fs::path& path, const Record& pairs) {
  return topic::write_dataset(path, dumps(pairs, 2) + "\n");
}

Record run_twinsmith(const std::string& topic, const Record& count, const std::string& mode,
                     const std::optional<fs::path>& cwd, const std::optional<std::string>& output) {
  Record pairs = generate_embed_pairs(topic, count, mode);
  // Normalised again because the generator returns only the records; the same text has already
  // passed there, so this call cannot reject it.
  std::string m = normalize_mode(mode);
  fs::path base = topic::base_folder(cwd);
  fs::path path = topic::explicit_output(base, output).value_or(default_output_path(topic, m, base));
  write_pairs_json(path, pairs);
  // Braced entries are evaluated left to right, so pairs.size() is read before the last entry
  // moves pairs away.
  return {{"topic", topic::normalize(topic)},
          {"mode", m},
          {"count", pairs.size()},
          {"path", path.string()},
          {"pairs", std::move(pairs)}};
}

}  // namespace tarnix::engine::twinsmith
