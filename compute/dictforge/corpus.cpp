/*
 * Turns a corpus id into a stream of JSON records that the caller pulls one at a time.
 * load_dataset chooses between local files and the hub, checks what it can at once and returns a
 * stream that reads further data when next() needs it. The local stream refills from lines or from
 * a queue of parsed array items, the hub stream from pages fetched by offset. Both keep their
 * position in plain members without a lock, so calls to next() on one stream must not overlap.
 */
#include "compute/dictforge/corpus.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/http.h"
#include "core/unicode.h"

namespace tarnix::compute::dictforge {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- local files

enum class FileKind { json_lines, json, text };

// Only the last extension counts, and its case matters: "a.txt.gz" and "a.TXT" are both refused.
// The list must match the one in kind_of, which throws for anything else.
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

// One line of a JSON Lines file, its faults told with the file and the line, as the dataset
// loader tells them.
Record parse_line(const std::string& line, std::size_t number, const fs::path& file) {
  const std::string where = "line " + std::to_string(number) + " of " + file.string();
  Record value;
  try {
    value = parse_json(line);
  } catch (const Record::exception& e) {
    throw ValueError("Invalid JSON on " + where + ": " + e.what());
  } catch (const ValueError& e) {
    throw ValueError("Invalid JSON on " + where + ": " + e.what());
  }
  if (!value.is_object()) throw ValueError(where + " is not a JSON object");
  return value;
}

Record read_json_array(const fs::path& file) {
  try {
    return read_json_file(file);
  } catch (const Record::exception& e) {
    throw ValueError("Invalid JSON in " + file.string() + ": " + e.what());
  }
}

// Goes through the files in the given order, one at a time. Either in_ is open and lines are read
// on demand, or in_ is closed and the records of an array file wait in pending_.
class FileStream : public SampleStream {
 public:
  explicit FileStream(std::vector<fs::path> files) : files_(std::move(files)) {}

  std::optional<Record> next() override {
    while (true) {
      if (!pending_.empty()) {
        Record sample = std::move(pending_.front());
        pending_.pop_front();
        return sample;
      }
      if (in_.is_open()) {
        if (auto sample = next_line()) return sample;
        in_.close();
      }
      if (next_file_ == files_.size()) return std::nullopt;
      // The index moves on before open() runs, so a file that fails to open is not tried again by
      // a later call. A file without records, such as an array [], just sends the loop round to
      // the next one.
      open(files_[next_file_++]);
    }
  }

 private:
  void open(const fs::path& file) {
    current_ = file;
    line_ = 0;
    kind_ = kind_of(file);
    in_.open(file, std::ios::binary);
    if (!in_) throw RuntimeError("Cannot read " + file.string());
    if (kind_ != FileKind::json) return;
    // A .json file is JSON Lines unless it begins with an array.
    char first = 0;
    // The first byte that is not white space decides. An empty file leaves first at 0 and counts
    // as JSON Lines without records.
    while (in_.get(first) && std::isspace(static_cast<unsigned char>(first))) {
    }
    // Closed in both cases: JSON Lines must be read again from the first byte, and for an array a
    // closed in_ keeps next() from reading lines.
    in_.close();
    if (first != '[') {
      in_.open(file, std::ios::binary);
      kind_ = FileKind::json_lines;
      return;
    }
    Record array = read_json_array(file);
    for (auto& item : array) pending_.push_back(as_sample(std::move(item), file));
  }

  std::optional<Record> next_line() {
    std::string line;
    while (std::getline(in_, line)) {
      // Counted before blank lines are skipped, so an error gives the line's true place in the
      // file.
      ++line_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Must come before the blank-line test: an empty line of a text file is a sample of its own,
      // while in JSON Lines it is passed over.
      if (kind_ == FileKind::text) return Record{{"text", line}};
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      return parse_line(line, line_, current_);
    }
    return std::nullopt;
  }

  std::vector<fs::path> files_;
  std::size_t next_file_ = 0;
  std::ifstream in_;
  fs::path current_;
  std::size_t line_ = 0;  // of current_, counting every line
  FileKind kind_ = FileKind::text;
  std::deque<Record> pending_;
};

// Looks at the folder itself, not at its subfolders. The split is matched as a plain substring:
// "train" takes both a-train.txt and training.jsonl.
std::vector<fs::path> folder_files(const fs::path& folder, const std::string& split) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && is_corpus_file_name(entry.path())) files.push_back(entry.path());
  }
  // Directory order is unspecified, so only the sort gives the same stream on each run; of_split
  // inherits this order.
  std::sort(files.begin(), files.end());
  std::vector<fs::path> of_split;
  for (const auto& f : files)
    if (f.filename().string().find(split) != std::string::npos) of_split.push_back(f);
  if (files.empty()) throw ValueError(folder.string() + ": no .jsonl, .json or .txt file to stream");
  return of_split.empty() ? files : of_split;
}

// ---------------------------------------------------------------- the hub's rows service

constexpr std::int64_t PAGE_ROWS = 100;
// A page of 100 rows holds some thousands of values; the bound keeps a hostile answer of
// millions of tiny ones (each costs tens of bytes, however few its characters) to a few
// hundred MB, where the response's byte cap alone would let it take gigabytes.
constexpr std::size_t MAX_ANSWER_VALUES = 1'000'000;
// A service that keeps answering rows without text (an offset it ignores, no total) would
// be asked forever: past this many such pages in a row the stream fails.
constexpr int MAX_TEXTLESS_PAGES = 100;

std::string service(const std::string& url) { return "dataset rows service: " + http::redact_url(url); }

Record answer_json(const http::Response& response, const std::string& url) {
  if (!unicode::is_valid_utf8(response.body)) throw ValueError(service(url) + " did not answer JSON (not UTF-8)");
  try {
    return parse_json_as<Record>(response.body, service(url), MAX_ANSWER_VALUES);
  } catch (const Record::exception& e) {
    throw ValueError(service(url) + " did not answer JSON: " + e.what());
  }
}

Record get_json(const std::string& url) {
  http::Response response = http::get(url, {}, 60.0);
  if (response.status != 200) {
    std::string detail;
    // The service's error text is optional detail: if the body cannot be parsed, the Error is
    // swallowed and the status is reported without it.
    try {
      Record body = answer_json(response, url);
      if (body.is_object() && body.contains("error") && body["error"].is_string()) detail = ": " + body["error"].get<std::string>();
    } catch (const Error&) {
    }
    throw RuntimeError("dataset rows service: HTTP " + std::to_string(response.status) + " for " +
                       http::redact_url(url) + detail);
  }
  return answer_json(response, url);
}

// Null both for a missing key and for a value of another type. The pointer refers into entry, so
// it must not outlive that record.
const std::string* text_member(const Record& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The config of the first entry of a /splits answer that has the split.
std::optional<std::string> config_of_split(const Record& answer, const std::string& split, const std::string& url) {
  if (!answer.is_object() || !answer.contains("splits") || !answer["splits"].is_array())
    throw ValueError(service(url) + " answered no splits list");
  for (const Record& entry : answer["splits"]) {
    // Entries are checked as they are reached: a bad one before the match fails the call, one
    // after it goes unseen.
    if (!entry.is_object() || !text_member(entry, "split") || !text_member(entry, "config"))
      throw ValueError(service(url) + " answered a split that is not a record of the texts config and split");
    if (*text_member(entry, "split") == split) return *text_member(entry, "config");
  }
  return std::nullopt;
}

// num_rows_total when it is a count the stream can reach; any other value leaves it unknown.
std::optional<std::int64_t> total_of(const Record& page) {
  auto it = page.find("num_rows_total");
  if (it == page.end() || !it->is_number_integer()) return std::nullopt;
  // 18446744073709551615 would wrap to a negative number in the signed read below, so large
  // unsigned values are sorted out first.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto total = it->get<std::int64_t>();
  return total >= 0 ? std::optional(total) : std::nullopt;
}

bool holds_text(const Record& row) {
  const std::string* text = text_member(row, "text");
  return text && !text->empty();
}

// Asks for the splits on construction, so an unknown dataset or split fails before the first
// next(). After that it holds one page of rows, and offset_ is the index of the first row not yet
// fetched.
class HubRowsStream : public SampleStream {
 public:
  HubRowsStream(std::string base_url, const std::string& dataset, const std::string& split) : base_(std::move(base_url)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    const std::string query = "?dataset=" + http::percent_encode(dataset);
    const std::string splits_url = base_ + "/splits" + query;
    const std::optional<std::string> config = config_of_split(get_json(splits_url), split, splits_url);
    if (!config) throw ValueError("dataset '" + dataset + "' has no split '" + split + "'");
    query_ = query + "&config=" + http::percent_encode(*config) + "&split=" + http::percent_encode(split);
  }

  std::optional<Record> next() override {
    // True on the first call too, when both are 0. done_ is looked at only here, so the rows of
    // the last page still go out.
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
      throw ValueError(service(url) + " answered no rows list");
    Record& rows = body["rows"];
    if (static_cast<std::int64_t>(rows.size()) > PAGE_ROWS)
      throw ValueError(service(url) + " answered " + std::to_string(rows.size()) + " rows, more than the " +
                       std::to_string(PAGE_ROWS) + " asked for");
    page_.clear();
    pos_ = 0;
    bool any_text = false;
    for (Record& entry : rows) {
      if (!entry.is_object() || !entry.contains("row") || !entry["row"].is_object())
        throw ValueError("dataset rows service: a row of " + http::redact_url(url) + " is not a record");
      // Must look at the row before the next line moves it away.
      any_text = any_text || holds_text(entry["row"]);
      page_.push_back(std::move(entry["row"]));
    }
    // A page with text or an empty page resets the run. The throw on the 100th textless page comes
    // before next() hands out its rows.
    textless_pages_ = any_text || page_.empty() ? 0 : textless_pages_ + 1;
    if (textless_pages_ == MAX_TEXTLESS_PAGES)
      throw ValueError(service(url) + ": " + std::to_string(MAX_TEXTLESS_PAGES) +
                       " pages in a row held no row with a text");
    // Advances by the rows received, not by PAGE_ROWS, so a short page leaves no gap.
    offset_ += static_cast<std::int64_t>(page_.size());
    const std::optional<std::int64_t> total = total_of(body);
    // With 230 rows in total, offset_ is 100, 200, then 230 after three pages, which sets done_
    // and saves a fourth request. With the total unknown, only an empty page sets it.
    done_ = page_.empty() || (total && offset_ >= *total);
  }

  std::string base_;
  std::string query_;
  std::vector<Record> page_;
  std::size_t pos_ = 0;
  std::int64_t offset_ = 0;
  int textless_pages_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<SampleStream> load_dataset(const std::string& corpus_id, const std::string& split, bool streaming,
                                           const std::string& rows_url) {
  if (!streaming) throw ValueError("load_dataset: only streaming reads are offered (streaming=true)");
  const fs::path local = corpus_id;
  if (fs::is_directory(local)) return std::make_unique<FileStream>(folder_files(local, split));
  if (fs::is_regular_file(local)) {
    // Called for its throw alone: a wrong extension fails here and not at the first next().
    kind_of(local);
    return std::make_unique<FileStream>(std::vector<fs::path>{local});
  }
  // An id that looks like a path but names nothing is an error, so a mistyped file name is not
  // sent to the hub as a dataset id.
  if (local.is_absolute() || corpus_id.starts_with("./") || corpus_id.starts_with("../") ||
      is_corpus_file_name(local))
    throw FileNotFoundError("corpus file not found: " + corpus_id);
  return std::make_unique<HubRowsStream>(rows_url, corpus_id, split);
}

// Neither stream demands a "text" field of its JSON records, so a record without one is found out
// only here.
std::string sample_text(const Record& sample) {
  auto it = sample.find("text");
  if (it == sample.end()) throw KeyError("'text'");
  if (!it->is_string()) throw TypeError("a sample's \"text\" must be a text");
  return it->get<std::string>();
}

}  // namespace tarnix::compute::dictforge
