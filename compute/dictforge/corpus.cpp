/*
 * Turns a corpus id into a lazy stream of JSON records. load_dataset looks at the local file
 * system first and picks one of two streams: one walks a list of files, the other pages through an
 * HTTP rows service. Both refill their state inside next() when the previous file or page is used
 * up, so a long corpus is not held in memory as a whole. A bad id, file kind or split fails in
 * load_dataset, while a bad record fails when the stream reaches it.
 */
#include "compute/dictforge/corpus.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/http.h"

namespace tarnix::compute::dictforge {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- local files

enum class FileKind { json_lines, json, text };

// The comparison is case-sensitive, so "a.JSONL" does not count as a corpus file. Besides
// filtering folders, this tells a mistyped local path from a dataset id.
bool is_corpus_file_name(const fs::path& file) {
  const std::string ext = file.extension().string();
  return ext == ".jsonl" || ext == ".json" || ext == ".txt";
}

FileKind kind_of(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".jsonl") return FileKind::json_lines;
  if (ext == ".json") return FileKind::json;
  if (ext == ".txt") return FileKind::text;
  throw ValueError(file.string() + ": a corpus file must be .jsonl, .json or .txt");
}

Record as_sample(Record value, const fs::path& file) {
  if (!value.is_object()) throw ValueError(file.string() + ": every record must be a JSON object");
  return value;
}

// Its state shows where the next sample comes from: records waiting in pending_ go first, then an
// open in_ is read line by line, and with neither the next file is opened. For an array of two
// objects, open() queues both and leaves in_ closed, so two calls drain the queue and the third
// moves on.
class FileStream : public SampleStream {
 public:
  explicit FileStream(std::vector<fs::path> files) : files_(std::move(files)) {}

  std::optional<Record> next() override {
    // It loops because a file may give no sample at all, such as an empty one or an empty array,
    // and the search then continues in the next file. At the end next_file_ stays at the list's
    // size, so further calls also return nothing.
    while (true) {
      if (!pending_.empty()) {
        Record sample = std::move(pending_.front());
        pending_.pop_front();
        return sample;
      }
      if (in_.is_open()) {
        if (auto sample = next_line()) return sample;
        // The stream must be closed first: opening an ifstream that is still open fails.
        in_.close();
      }
      if (next_file_ == files_.size()) return std::nullopt;
      open(files_[next_file_++]);
    }
  }

 private:
  void open(const fs::path& file) {
    current_ = file;
    kind_ = kind_of(file);
    in_.open(file, std::ios::binary);
    if (!in_) throw RuntimeError("Cannot read " + file.string());
    if (kind_ != FileKind::json) return;
    // A .json file is JSON Lines unless it begins with an array.
    char first = 0;
    // Looks for the first character that is not white space. An empty or blank file yields no '['
    // and so counts as JSON Lines without records.
    while (in_.get(first) && std::isspace(static_cast<unsigned char>(first))) {
    }
    in_.close();
    if (first != '[') {
      // Reopened to return to the start, since the search above has already consumed the beginning
      // of the first record.
      in_.open(file, std::ios::binary);
      kind_ = FileKind::json_lines;
      return;
    }
    Record array = read_json_file(file);
    for (auto& item : array) pending_.push_back(as_sample(std::move(item), file));
  }

  std::optional<Record> next_line() {
    std::string line;
    while (std::getline(in_, line)) {
      // The carriage return goes before the blank test below, so an empty line ending in "\r\n"
      // also counts as blank.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // In a text file an empty line is a sample with empty text; in JSON Lines blank lines are
      // skipped.
      if (kind_ == FileKind::text) return Record{{"text", line}};
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      return as_sample(parse_json(line), current_);
    }
    return std::nullopt;
  }

  std::vector<fs::path> files_;
  std::size_t next_file_ = 0;
  std::ifstream in_;
  fs::path current_;
  FileKind kind_ = FileKind::text;
  std::deque<Record> pending_;
};

// Looks at the folder itself, not at subfolders. The split is matched as a plain substring:
// "train" picks "b-train.jsonl" but also "constrained.txt". Without any match all corpus files are
// used.
std::vector<fs::path> folder_files(const fs::path& folder, const std::string& split) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && is_corpus_file_name(entry.path())) files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes the stream repeatable.
  std::sort(files.begin(), files.end());
  std::vector<fs::path> of_split;
  for (const auto& f : files)
    if (f.filename().string().find(split) != std::string::npos) of_split.push_back(f);
  if (files.empty()) throw ValueError(folder.string() + ": no .jsonl, .json or .txt file to stream");
  return of_split.empty() ? files : of_split;
}

// ---------------------------------------------------------------- the hub's rows service

constexpr int PAGE_ROWS = 100;

Record get_json(const std::string& url) {
  http::Response response = http::get(url, {}, 60.0);
  if (response.status != 200) {
    std::string detail;
    // An error answer need not be JSON. If it cannot be parsed, the detail stays empty and the
    // status is still reported.
    try {
      Record body = response.json();
      if (body.is_object() && body.contains("error") && body["error"].is_string()) detail = ": " + body["error"].get<std::string>();
    } catch (const std::exception&) {
    }
    throw RuntimeError("dataset rows service: HTTP " + std::to_string(response.status) + " for " +
                       http::redact_url(url) + detail);
  }
  try {
    return response.json();
  } catch (const std::exception&) {
    throw ValueError("dataset rows service: " + http::redact_url(url) + " did not answer JSON");
  }
}

// The constructor asks for the splits, so an unknown dataset or split fails before any sample is
// read. Rows are first requested by next().
class HubRowsStream : public SampleStream {
 public:
  HubRowsStream(std::string base_url, const std::string& dataset, const std::string& split) : base_(std::move(base_url)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    const std::string query = "?dataset=" + http::percent_encode(dataset);
    Record splits = get_json(base_ + "/splits" + query);
    if (splits.is_object() && splits.contains("splits") && splits["splits"].is_array())
      for (const Record& entry : splits["splits"])
        if (entry.is_object() && entry.value("split", "") == split && entry.contains("config")) {
          // The first entry with the wanted split decides the configuration. query_ stays empty
          // until then, which is how the check after the loop recognises a missing split.
          query_ = query + "&config=" + http::percent_encode(entry["config"].get<std::string>()) +
                   "&split=" + http::percent_encode(split);
          break;
        }
    if (query_.empty()) throw ValueError("dataset '" + dataset + "' has no split '" + split + "'");
  }

  std::optional<Record> next() override {
    // Also true before the first page, when both are 0. A record is moved out of the page, as pos_
    // does not go back to it.
    if (pos_ == page_.size()) {
      if (done_) return std::nullopt;
      fetch_page();
      if (page_.empty()) return std::nullopt;
    }
    return std::move(page_[pos_++]);
  }

 private:
  void fetch_page() {
    const std::string url =
        base_ + "/rows" + query_ + "&offset=" + std::to_string(offset_) + "&length=" + std::to_string(PAGE_ROWS);
    Record body = get_json(url);
    if (!body.is_object() || !body.contains("rows") || !body["rows"].is_array())
      throw ValueError("dataset rows service: " + http::redact_url(url) + " answered no rows list");
    // The old page is dropped only after a usable answer has arrived. If the request throws,
    // offset_ is unchanged and a further next() asks for the same page.
    page_.clear();
    pos_ = 0;
    for (Record& entry : body["rows"]) {
      if (!entry.is_object() || !entry.contains("row") || !entry["row"].is_object())
        throw ValueError("dataset rows service: a row of " + http::redact_url(url) + " is not a record");
      page_.push_back(std::move(entry["row"]));
    }
    // Advances by the rows received rather than by PAGE_ROWS, so a short page leaves no gap.
    offset_ += static_cast<std::int64_t>(page_.size());
    const bool has_total = body.contains("num_rows_total") && body["num_rows_total"].is_number_integer();
    // With a total of 230 the offsets go 100, 200, 230, and the third page ends the stream without
    // another request. Without a total, an empty page marks the end.
    done_ = page_.empty() || (has_total && offset_ >= body["num_rows_total"].get<std::int64_t>());
  }

  std::string base_;
  std::string query_;
  std::vector<Record> page_;
  std::size_t pos_ = 0;
  std::int64_t offset_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<SampleStream> load_dataset(const std::string& corpus_id, const std::string& split, bool streaming,
                                           const std::string& rows_url) {
  if (!streaming) throw ValueError("load_dataset: only streaming reads are offered (streaming=true)");
  const fs::path local = corpus_id;
  // Local names win: an existing folder is streamed even if its relative path reads like a dataset
  // id.
  if (fs::is_directory(local)) return std::make_unique<FileStream>(folder_files(local, split));
  if (fs::is_regular_file(local)) {
    // Called for its exception alone, so that an unsupported kind fails here and not at the first
    // next().
    kind_of(local);
    return std::make_unique<FileStream>(std::vector<fs::path>{local});
  }
  // An id that has the form of a path, or ends in a corpus extension, is reported as a missing
  // file instead of being sent to the hub: "data/train.jsonl" fails here, "org/name" goes on.
  if (local.is_absolute() || corpus_id.starts_with("./") || corpus_id.starts_with("../") ||
      is_corpus_file_name(local))
    throw FileNotFoundError("corpus file not found: " + corpus_id);
  return std::make_unique<HubRowsStream>(rows_url, corpus_id, split);
}

std::string sample_text(const Record& sample) {
  auto it = sample.find("text");
  if (it == sample.end()) throw KeyError("'text'");
  if (!it->is_string()) throw TypeError("a sample's \"text\" must be a text");
  return it->get<std::string>();
}

}  // namespace tarnix::compute::dictforge
