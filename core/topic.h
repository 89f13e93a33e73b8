// Topics of the synthetic dataset generators: the one topic normalisation, count rule, file-name
// slug, path rule and writer that every generator shares.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarnix::topic {

namespace fs = std::filesystem;

// Whitespace runs (unicode::is_space) become one space, ends dropped; ValueError
// "topic is required" when nothing is left.
std::string normalize(std::string_view topic);

// The number of items a call produces: max(1, min(count, max_count)). count is a whole number,
// a fractional number (truncated toward zero) or the decimal text of a whole number (blanks
// around it allowed); other text is a ValueError, any other value (true and false included)
// a TypeError.
int clamp_count(const Record& count, int max_count);

inline constexpr std::size_t SLUG_LENGTH = 48;

// Lower-cased (full case mapping), only word characters, whitespace and "-" kept, runs of
// whitespace, "_" and "-" as one "_", "_" stripped from both ends, cut to SLUG_LENGTH code
// points; fallback when nothing is left.
std::string slug(std::string_view topic, std::string_view fallback);

// The template with its one "{topic}" field replaced by the topic, inserted unchanged.
std::string fill(std::string_view tmpl, std::string_view topic);

// The folder a generator writes into: cwd when given and not empty, else the working folder;
// absolute, resolved as far as it exists (no tilde expansion). It need not exist.
fs::path base_folder(const std::optional<fs::path>& cwd);

// base / output, resolved, when output is given and not empty (an absolute output stands
// alone); nothing when the generator's default file applies.
std::optional<fs::path> explicit_output(const fs::path& base, const std::optional<std::string>& output);

// Resolves the path, creates its folders and writes the text atomically (core/files.h
// atomic_write): a failed write leaves the old file or none, never a partial one. Returns the
// absolute path.
fs::path write_dataset(const fs::path& path, std::string_view text);

}  // namespace tarnix::topic
