// Files: strict UTF-8 JSON in, UTF-8 JSON out, an atomic writer for files the engine reads
// back, a bounded reader for files whose size the engine limits, and folder making.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/record.h"

namespace tarnix {

namespace fs = std::filesystem;

// Whole file as bytes; FileNotFoundError when it does not exist, RuntimeError when unreadable.
std::string read_file(const fs::path& path);

// The whole of a regular file of at most `max_bytes` bytes: for files that come from outside
// and that the engine reads whole, so that a link to /dev/zero, a FIFO or a huge file fails at
// once instead of filling memory or waiting forever. `what` names the file in the messages
// ("session file", "--args-file"). FileNotFoundError when nothing is at the path, ValueError
// when it is no regular file (a folder, a FIFO, a device, or a link to one) or is larger than
// `max_bytes`, RuntimeError when it cannot be read.
std::string read_regular_file(const fs::path& path, std::uintmax_t max_bytes, std::string_view what);

// Makes the folder and its missing parents; a folder that is there is no error. The one way the
// engine makes folders for what it writes: RuntimeError "Cannot make folder PATH: REASON" when
// it cannot, REASON being the system's in lower case ("read-only file system", "permission
// denied", "not a directory" when a file is in the way).
void make_folders(const fs::path& folder);

// The path of a file kept beside `file` (its temporary copy, its lock, its copy set aside):
// `file` with `suffix` appended to its name, the name cut short where it would pass the 255
// bytes a file name may have, so that a file whose name is near that limit still has one.
fs::path beside(const fs::path& file, std::string_view suffix);

// Strict UTF-8 JSON document; the parser's own nlohmann::json::parse_error on bad JSON,
// ValueError on invalid UTF-8, on a number too large for a double (1e999) and on nesting deeper
// than kMaxJsonDepth. Every JSON that comes from outside is read through these: copying,
// printing and destroying a record recurse, so a deeper record must never exist.
// read_json_file's errors other than the parser's name the file; with `max_bytes` it reads the
// file as read_regular_file does.
constexpr int kMaxJsonDepth = 512;
Record read_json_file(const fs::path& path);
Record read_json_file(const fs::path& path, std::uintmax_t max_bytes, std::string_view what);
Record parse_json(std::string_view text);
// The same for either JSON type (nlohmann::json keeps members in a std::map, quick to look up in
// large maps such as a vocabulary); `source` names the text in the errors. No UTF-8 check.
// `max_values` bounds the values built (scalars, maps and lists alike; a value costs tens of
// bytes however short its text): past it, a ValueError naming `source` ends the parse before
// the memory is taken.
inline constexpr std::size_t kUnboundedJsonValues = static_cast<std::size_t>(-1);
template <class Json>
Json parse_json_as(std::string_view text, const std::string& source, std::size_t max_values = kUnboundedJsonValues);

// The integer `value` as read from a file, checked: TypeError when it is not a JSON integer
// (a float, even a whole one, a text, a boolean), ValueError when it lies outside [min, max].
// `what` names the entry in both messages ("tokenizer.json: vocab entry \"a\"").
template <class Json>
std::int64_t json_integer(const Json& value, std::string_view what, std::int64_t min, std::int64_t max);

// JSON text with non-ASCII characters as themselves. Without indent: Python's default
// separators ", " and ": " on one line; with indent: newlines and ": ". Floats use repr_double.
std::string dumps(const Record& value, std::optional<int> indent = std::nullopt);

// Writes a temporary file beside the target, flushes it to disk and renames it over the
// target: readers see the old file or the new one, never a half-written one. Creates the
// parent folders (make_folders). A file that is replaced keeps its permissions.
void atomic_write(const fs::path& path, std::string_view content);

// atomic_write for content made in pieces (large files are never held in memory whole):
// `produce` calls `write` as often as it likes; `write` throws RuntimeError when the disk
// refuses. When `produce` throws, the target is left as it was and the error propagates.
using ByteSink = std::function<void(std::string_view bytes)>;
void atomic_write_stream(const fs::path& path, const std::function<void(const ByteSink& write)>& produce);

// Removes the temporaries that atomic writes into `folder` left behind when the process was
// killed mid-write ("TARGET.tmp-" and 8 hexadecimal digits), for the targets whose file name
// `of_target` accepts. Other files, and a missing folder, are left alone.
void remove_stale_temporaries(const fs::path& folder, const std::function<bool(std::string_view target)>& of_target);

namespace json_detail {
[[noreturn]] void too_deep(const std::string& source);
[[noreturn]] void too_many_values(const std::string& source, std::size_t max_values);
[[noreturn]] void number_out_of_range(const std::string& source, const char* what);
[[noreturn]] void not_an_integer(std::string_view what, const std::string& shown);
[[noreturn]] void integer_out_of_range(std::string_view what, std::int64_t min, std::int64_t max,
                                       const std::string& shown);
}  // namespace json_detail

namespace json_detail {

// Builds a document as the library's own parser does (a repeated key keeps its first place and
// takes the last value), with two differences: nesting past kMaxJsonDepth stops it, and the keys
// of a large ordered map are found through a hash index, so that a map of a million members is
// read in linear time (the ordered map itself looks a key up member by member).
template <class Json>
class BoundedBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  BoundedBuilder(Json& root, const std::string& source, std::size_t max_values)
      : root_(root), source_(source), max_values_(max_values) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  using object_t = typename Json::object_t;
  using member_list = std::vector<typename object_t::value_type>;
  static constexpr bool kOrdered = std::is_base_of_v<member_list, object_t>;
  static constexpr std::size_t kIndexFrom = 16;  // members; below it a scan is quicker

  struct Open {
    Json* value;
    std::unordered_map<string_t, std::size_t> index;  // key -> place, for large ordered maps
  };

  bool open(Json container) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) too_deep(source_);
    count_value();
    open_.push_back({place(std::move(container)), {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool add(Json value) {
    count_value();
    place(std::move(value));
    return true;
  }
  void count_value() {
    if (values_ == max_values_) too_many_values(source_, max_values_);
    ++values_;
  }

  // Nothing is added to a container while a child of it is open, so the child's place holds.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    if constexpr (kOrdered) {
      member_list& members = parent.value->template get_ref<object_t&>();  // the map's vector
      if (parent.index.empty() && members.size() >= kIndexFrom)
        for (std::size_t i = 0; i < members.size(); ++i) parent.index.emplace(members[i].first, i);
      if (!parent.index.empty()) {
        auto [it, added] = parent.index.emplace(key_, members.size());
        if (!added) return &(members[it->second].second = std::move(value));
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
      }
    }
    return &((*parent.value)[key_] = std::move(value));
  }

  Json& root_;
  const std::string& source_;
  const std::size_t max_values_;
  std::size_t values_ = 0;
  std::vector<Open> open_;
  string_t key_;
};

}  // namespace json_detail

template <class Json>
Json parse_json_as(std::string_view text, const std::string& source, std::size_t max_values) {
  Json root;
  json_detail::BoundedBuilder<Json> builder(root, source, max_values);
  try {
    Json::sax_parse(text, &builder);
  } catch (const typename Json::out_of_range& e) {  // 406: a number beyond a double's range
    json_detail::number_out_of_range(source, e.what());
  }
  return root;
}

template <class Json>
std::int64_t json_integer(const Json& value, std::string_view what, std::int64_t min, std::int64_t max) {
  if (value.is_number_unsigned()) {
    auto n = value.template get<std::uint64_t>();
    if (max < 0 || n > static_cast<std::uint64_t>(max))
      json_detail::integer_out_of_range(what, min, max, std::to_string(n));
    return static_cast<std::int64_t>(n);
  }
  if (!value.is_number_integer())
    json_detail::not_an_integer(what, value.is_number_float() ? value.dump() : std::string(value.type_name()));
  auto n = value.template get<std::int64_t>();
  if (n < min || n > max) json_detail::integer_out_of_range(what, min, max, std::to_string(n));
  return n;
}

}  // namespace tarnix
