// rowsmith: the instruction dataset generator. Given a topic it builds 1 to 64
// instruction/response rows from eight fixed templates and writes them as a JSON Lines file
// named after the topic.
//
// An InstructionRow is a record {"instruction": text, "response": text}, keys in that order;
// the dataset loader of dryrunner normalises users' rows into the same shape.
//
// The topic normalisation, count rule, slug and path rules live in core/topic.h, shared with
// twinsmith. Unlike a plain rewrite, a dataset file is replaced atomically: a failure leaves
// the old file (or none), never a half-written one.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/record.h"

namespace tarnix::engine::rowsmith {

namespace fs = std::filesystem;

// The most rows one call produces.
inline constexpr int _MAX_ROWS = 64;

// (instruction template, response template); row i uses pair i mod 8. Each holds "{topic}"
// exactly once.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> _TEMPLATES = {{
    {"What is {topic}?",
     "{topic} is a subject area with core concepts, examples, and practical applications."},
    {"Explain {topic} in simple terms.",
     "In simple terms, {topic} can be understood as a set of related ideas and practices."},
    {"Give an example related to {topic}.",
     "A concrete example of {topic} helps illustrate how the concept shows up in practice."},
    {"Why is {topic} important?",
     "Understanding {topic} supports better decisions, communication, and further learning in the area."},
    {"Describe {topic} to a beginner.",
     "For a beginner, {topic} is a useful starting point before diving into more advanced material."},
    {"What are key facts about {topic}?",
     "Key facts about {topic} include definitions, common use cases, and how it connects to nearby topics."},
    {"How does {topic} work?",
     "How {topic} works depends on context, but it generally follows identifiable patterns and principles."},
    {"List three aspects of {topic}.",
     "Three aspects of {topic} are foundational ideas, typical examples, and common questions people ask about it."},
}};

// Generates the rows, then writes them to `output` (relative to the base folder) or to the
// default file in the base folder (`cwd` when given and not empty, else the working folder).
// Returns {"topic": normalised topic, "count": rows, "path": absolute file path, "rows": [...]}.
// ValueError "topic is required" or the count's error before anything is created.
Record run_rowsmith(const std::string& topic, const Record& count = 5,
                    const std::optional<fs::path>& cwd = std::nullopt,
                    const std::optional<std::string>& output = std::nullopt);

// The InstructionRows for a topic: whitespace runs in the topic collapsed to one space, the
// topic inserted unchanged; count is clamped to 1.._MAX_ROWS (see core/topic.h clamp_count for
// the accepted forms: 3.9 gives 3, "7" gives 7).
Record generate_topic_rows(const std::string& topic, const Record& count = 5);

// cwd (or the working folder) / (slug + "_dataset.jsonl"), absolute and resolved.
fs::path default_output_path(const std::string& topic, const std::optional<fs::path>& cwd = std::nullopt);

// Writes one line per row, {"instruction": ..., "response": ...} with ", " and ": " separators,
// UTF-8 characters as themselves, each line ending in LF; other fields of a row are not
// written. KeyError for a row without either field, before anything is written. Returns the
// absolute path.
fs::path write_dataset_jsonl(const fs::path& path, const Record& rows);

// The file-name slug of a topic; "dataset" when nothing is left of it.
std::string _slug(const std::string& topic);

}  // namespace tarnix::engine::rowsmith
