// twinsmith: the embedding pair generator. Given a topic and a mode it builds 1 to 64 records
// for training text-embedding models from fixed templates and writes them as one JSON array
// named after the topic and the mode:
//   "pairs"   {"anchor", "positive"}: a question and a sentence that says much the same;
//   "triplet" {"anchor", "positive", "negative"}: the same plus an unrelated subject;
//   "simcse"  {"anchor", "positive"}: one sentence serving as both.
//
// The topic normalisation, count rule, slug and path rules are rowsmith's (core/topic.h); the
// slug falls back to "pairs". The file is written atomically: a failure leaves the old file
// (or none), never a half-written one.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/record.h"

namespace tarnix::engine::twinsmith {

namespace fs = std::filesystem;

// The most records one call produces.
inline constexpr int _MAX_PAIRS = 64;

// (anchor template, positive template) for "pairs" and "triplet"; record i uses pair i mod 8.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> _PAIR_TEMPLATES = {{
    {"What is {topic}?",
     "{topic} is a subject area with core concepts, examples, and practical applications."},
    {"Explain {topic} in simple terms.",
     "In simple terms, {topic} can be understood through its main ideas and everyday examples."},
    {"Give an example related to {topic}.",
     "A concrete example of {topic} shows how the concept appears in practice."},
    {"Why is {topic} important?",
     "Understanding {topic} helps with better decisions and deeper learning in the area."},
    {"Describe {topic} to a beginner.",
     "For a beginner, {topic} is a useful starting point before advanced material."},
    {"What are key facts about {topic}?",
     "Key facts about {topic} include definitions, use cases, and related ideas."},
    {"How does {topic} work?",
     "{topic} generally follows identifiable patterns and principles in context."},
    {"List three aspects of {topic}.",
     "Three aspects of {topic} are foundational ideas, examples, and common questions."},
}};

// Sentences for "simcse"; record i uses template i mod 8.
inline constexpr std::array<std::string_view, 8> _SIMCSE_TEMPLATES = {
    "{topic} is widely studied across many fields.",
    "People often ask questions about {topic}.",
    "Examples of {topic} appear in textbooks and daily life.",
    "Learning {topic} builds useful intuition.",
    "Experts disagree on some details of {topic}.",
    "Historical views on {topic} have changed over time.",
    "Teaching {topic} requires clear examples.",
    "Research on {topic} continues to evolve.",
};

// Unrelated subjects of the "triplet" negatives; record i uses entry i mod 5.
inline constexpr std::array<std::string_view, 5> _TRIPLET_NEGATIVE_TOPICS = {
    "automotive repair", "French cuisine", "ocean navigation", "software debugging", "classical music theory",
};

// Generates the records, then writes them to `output` (relative to the base folder) or to the
// default file in the base folder (`cwd` when given and not empty, else the working folder).
// Returns {"topic", "mode" (normalised), "count", "path" (absolute), "pairs": [...]}.
// The checks fail before anything is created: "topic is required", then
// "mode must be pairs, triplet, or simcse", then the count's error.
Record run_twinsmith(const std::string& topic, const Record& count = 8, const std::string& mode = "pairs",
                     const std::optional<fs::path>& cwd = std::nullopt,
                     const std::optional<std::string>& output = std::nullopt);

// The records. The mode is lower-cased (an empty mode means "pairs") and nothing else: " pairs"
// is no mode. count is clamped to 1.._MAX_PAIRS as in rowsmith.
Record generate_embed_pairs(const std::string& topic, const Record& count = 8, const std::string& mode = "pairs");

// cwd (or the working folder) / (slug + "_" + mode + "_pairs.json"), absolute and resolved; the
// mode goes into the name as given.
fs::path default_output_path(const std::string& topic, const std::string& mode,
                             const std::optional<fs::path>& cwd = std::nullopt);

// Writes the records as one JSON array indented by 2 spaces ("[]" when empty) followed by "\n",
// UTF-8 characters as themselves. Returns the absolute path.
fs::path write_pairs_json(const fs::path& path, const Record& pairs);

// The file-name slug of a topic; "pairs" when nothing is left of it.
std::string _slug(const std::string& topic);

}  // namespace tarnix::engine::twinsmith
