/*
 * Builds rows by filling the templates with the normalised topic and writes them out as lines of
 * JSON. run_rowsmith joins the two halves: rows first, then the path, then the file, and a record
 * that describes all of it.
 */
#include "engine/rowsmith/rowsmith.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/literal.h"
#include "core/paths.h"
#include "core/topic.h"

namespace tarnix::engine::rowsmith {

namespace {

const Record& field(const Record& row, const char* name) {
  if (!row.is_object()) throw TypeError(std::string("each row must be a map, got ") + row.type_name());
  auto it = row.find(name);
  if (it == row.end()) throw KeyError(quoted_literal(name));
  return *it;
}

}  // namespace

Record generate_topic_rows(const std::string& topic, const Record& count) {
  std::string t = topic::normalize(topic);
  int n = topic::clamp_count(count, _MAX_ROWS);
  Record rows = Record::array();
  for (int i = 0; i < n; ++i) {
    // The pairs repeat after the eighth, so row 8 uses pair 0 again and row 10 pair 2.
    const auto& [instruction, response] = _TEMPLATES[static_cast<std::size_t>(i) % _TEMPLATES.size()];
    rows.push_back({{"instruction", topic::fill(instruction, t)}, {"response", topic::fill(response, t)}});
  }
  return rows;
}

std::string _slug(const std::string& topic) { return topic::slug(topic, "dataset"); }

fs::path default_output_path(const std::string& topic, const std::optional<fs::path>& cwd) {
  return resolve_absolute(cwd.value_or(fs::current_path()) / (_slug(topic) + "_dataset.jsonl"));
}

fs::path write_dataset_jsonl(const fs::path& path, const Record& rows) {
  // The whole text is built before the file is touched, so a row that lacks a field throws while
  // the old file is still intact.
  std::string text;
  for (const auto& row : rows) {
    text += dumps(Record{{"instruction", field(row, "instruction")}, {"response", field(row, "response")}});
    text += '\n';
  }
  return topic::write_dataset(path, text);
}

Record run_rowsmith(const std::string& topic, const Record& count, const std::optional<fs::path>& cwd,
                    const std::optional<std::string>& output) {
  Record rows = generate_topic_rows(topic, count);
  fs::path base = topic::base_folder(cwd);
  fs::path path = topic::explicit_output(base, output).value_or(default_output_path(topic, base));
  write_dataset_jsonl(path, rows);
  // Braced initialisers are evaluated in order, so the size is read before rows is moved from.
  return {{"topic", topic::normalize(topic)},
          {"count", rows.size()},
          {"path", path.string()},
          {"rows", std::move(rows)}};
}

}  // namespace tarnix::engine::rowsmith
