// Files: strict UTF-8 JSON in, UTF-8 JSON out, and an atomic writer for files the engine
// reads back.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarnix {

namespace fs = std::filesystem;

// Whole file as bytes; FileNotFoundError when it does not exist, RuntimeError when unreadable.
std::string read_file(const fs::path& path);

// Strict UTF-8 JSON document; the parser's own nlohmann::json::parse_error on bad JSON,
// ValueError on invalid UTF-8, on a number too large for a double (1e999) and on nesting deeper
// than kMaxJsonDepth. Every JSON that comes from outside is read through these: copying,
// printing and destroying a record recurse, so a deeper record must never exist.
// read_json_file's errors other than the parser's name the file.
constexpr int kMaxJsonDepth = 512;
Record read_json_file(const fs::path& path);
Record parse_json(std::string_view text);
// The same for either JSON type (nlohmann::json keeps members in a std::map, quick to look up in
// large maps such as a vocabulary); `source` names the text in the errors. No UTF-8 check.
template <class Json>
Json parse_json_as(std::string_view text, const std::string& source);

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
// parent folders. A file that is replaced keeps its permissions.
void atomic_write(const fs::path& path, std::string_view content);

// atomic_write for content made in pieces (large files are never held in memory whole):
// `produce` calls `write` as often as it likes; `write` throws RuntimeError when the disk
// refuses. When `produce` throws, the target is left as it was and the error propagates.
using ByteSink = std::function<void(std::string_view bytes)>;
void atomic_write_stream(const fs::path& path, const std::function<void(const ByteSink& write)>& produce);

namespace json_detail {
[[noreturn]] void too_deep(const std::string& source);
[[noreturn]] void number_out_of_range(const std::string& source, const char* what);
[[noreturn]] void not_an_integer(std::string_view what, const std::string& shown);
[[noreturn]] void integer_out_of_range(std::string_view what, std::int64_t min, std::int64_t max,
                                       const std::string& shown);
}  // namespace json_detail

// The parser keeps its own stack, so only the records it builds need the limit; the callback
// sees every container as it opens, at the count of containers already open.
template <class Json>
Json parse_json_as(std::string_view text, const std::string& source) {
  auto bounded = [&](int depth, typename Json::parse_event_t event, Json&) {
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) json_detail::too_deep(source);
    return true;
  };
  try {
    return Json::parse(text, bounded);
  } catch (const typename Json::out_of_range& e) {  // 406: a number beyond a double's range
    json_detail::number_out_of_range(source, e.what());
  }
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
