// Files: strict UTF-8 JSON in, UTF-8 JSON out, and an atomic writer for files the engine
// reads back.
#pragma once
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
// ValueError on invalid UTF-8.
Record read_json_file(const fs::path& path);
Record parse_json(std::string_view text);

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

}  // namespace tarnix
