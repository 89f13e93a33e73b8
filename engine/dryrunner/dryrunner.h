// dryrunner: the inputs of a training-simulation run. It reads a user's dataset file (JSON
// Lines, JSON or CSV, chosen by suffix) into rows that carry "instruction" and "response"
// (rowsmith's InstructionRow shape), and pulls training hyperparameters out of a YAML or JSON
// configuration.
//
// Errors: FileNotFoundError and ValueError with the messages quoted below, {p} being the
// expanded path. A .json dataset that does not parse fails with the JSON reader's own error,
// nlohmann::json::parse_error (the command line prints it as a ValueError); a JSON Lines line
// that does not parse is a ValueError whose nested cause (std::rethrow_if_nested) is that
// parse_error. Invalid UTF-8 is a ValueError; a YAML syntax error is yaml-cpp's
// YAML::ParserException. A byte-order mark is never skipped: it stays the first character of
// the first line, the document or the first column name, so JSON fails to parse and a CSV
// column matches no field name.
#pragma once
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.h"

namespace tarnix::engine::dryrunner {

namespace fs = std::filesystem;

// Instruction fields, in the order they are tried.
inline constexpr std::array<std::string_view, 6> _INSTR_FIELDS = {
    "instruction", "prompt", "input", "query", "question", "text"};

// Response fields, in the order they are tried.
inline constexpr std::array<std::string_view, 6> _RESP_FIELDS = {
    "response", "output", "answer", "completion", "target", "label"};

// The 25 hint names a configuration may use (matched exactly, case included).
inline constexpr std::array<std::string_view, 25> _HINT_KEYS = {
    "epochs",        "num_train_epochs", "lr",           "learning_rate",    "optimizer",
    "scheduler",     "rank",             "alpha",        "dropout",          "target_modules",
    "targetModules", "warmup_steps",     "warmupSteps",  "grad_clip",        "gradClip",
    "weight_decay",  "weightDecay",      "grad_accum_steps", "gradAccumSteps", "max_seq_len",
    "maxSeqLen",     "use_qlora",        "useQlora",     "use_rlhf",         "rlhf_beta"};

// The hint names stored under another name; every other hint is stored under its own name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> _KEY_ALIASES = {{
    {"num_train_epochs", "epochs"},
    {"learning_rate", "lr"},
    {"target_modules", "targetModules"},
    {"warmup_steps", "warmupSteps"},
    {"grad_clip", "gradClip"},
    {"weight_decay", "weightDecay"},
    {"grad_accum_steps", "gradAccumSteps"},
    {"max_seq_len", "maxSeqLen"},
    {"use_qlora", "useQlora"},
}};

// ---- Dataset files ----------------------------------------------------------------------

// Loads a dataset file into its normalised rows, in file order; never empty. By lower-case
// suffix: ".jsonl" one JSON value per non-blank line (lines end at LF, CR or CRLF and are
// numbered counting every line); ".json" an array, or an object whose first array under
// "rows", "data", "dataset", "examples", "train" holds the rows; ".csv" a header record and
// one row of cell texts per later record, blank records skipped.
//   FileNotFoundError "Dataset not found: {p}" unless {p} is a regular file (links followed);
//   ValueError "Unsupported dataset format {suffix} at {p} — use your pipeline's .json, .jsonl,
//     or .csv export." with {suffix} quoted ('' when there is none);
//   ValueError "Invalid JSON on line {i} of {p}: {e}" (cause: the parse_error);
//   ValueError "Unrecognized JSON dataset layout: {p}" (an object without such an array);
//   ValueError "JSON dataset must be an array or object: {p}";
//   ValueError "Dataset file is empty: {p}" (JSON Lines, JSON) / "CSV dataset is empty: {p}";
//   ValueError "CSV record on line {i} of {p} has {n} cells, the header has {k}" for a record
//     with more cells than the header (a record with fewer has null for the missing columns);
//   the row error of _normalize_row.
Record load_dataset_file(const std::string& path);

// The row itself when it has non-empty "instruction" and "response", or when no instruction
// field or no response field is present (not empty, tarnix::is_empty); otherwise a copy with
// "instruction" and/or "response" appended where the row has no such field at all, holding
// the first present value of _INSTR_FIELDS / _RESP_FIELDS as text (core/literal.h as_text:
// texts unchanged, 42 -> "42", 1.5 -> "1.5", true -> "True", [1, "a"] -> "[1, 'a']"). ValueError
// "Each dataset row must be an object, got {type}" for anything but a map, {type} being
// array, string, integer, float, boolean or null.
Record _normalize_row(Record row);  // by value: a loader hands its row over without a copy

// A leading "~" becomes the home folder, then the path is made absolute against the working
// folder with links, "." and ".." resolved; it need not exist. "" is the working folder.
fs::path _expand(const std::string& path);

// The suffix of a path's last name: from its last dot on, unless that dot is the name's first
// or last character (then ""). Not lower-cased.
std::string _suffix(const fs::path& path);

// The standard CSV dialect: cells separated by ",", a cell may be enclosed in double quotes
// (holding commas, line breaks and "" for one quote), records end at LF, CR or CRLF outside
// quotes. Records with no cell at all (blank lines) are skipped; each record keeps the line
// its first cell starts on.
struct CsvRecord {
  std::size_t line;
  std::vector<std::string> cells;
};
std::vector<CsvRecord> _read_csv(std::string_view text);

// ---- Training hints ---------------------------------------------------------------------

// The arguments of one simulation run, built from a request (the caller's map is not changed):
// - "algo_path" (or, when that is empty, "algo") naming a configuration file: FileNotFoundError
//   "Algo path not found: {p}" unless it is a regular file; else "algo" is removed, "algo_path"
//   set to the expanded path (last), and each hint not yet a key appended in hint order. A
//   value that is not a text reads no configuration ("algo_path" is dropped, "algo" kept).
// - "dataset" a text: FileNotFoundError "Dataset not found: {p}" unless a regular file; else
//   "rows" = load_dataset_file, "dataset_path" = the expanded path, "dataset" removed.
//   A list: "rows" = that list unchanged, "dataset" removed. Anything else stays as it is.
// Keys the caller gave keep their place and win over hints, also when null. The result is a
// new record: its values are copies of the caller's, not shared with them.
Record prepare_simulation_args(const Record& args);

// The TrainingHints of a configuration file: stored hint name -> value as parsed, in the
// order found; empty when the file yields nothing.
Record _try_training_hints(const fs::path& path);

// A configuration document by lower-case suffix: nothing for ".py", ".sh", ".bash" (never
// opened); every other file is read as strict UTF-8 first (its read and decode errors
// propagate); ".yaml"/".yml" parse as plain YAML data (syntax errors propagate); ".json"
// parses as JSON, nothing when it does not parse; any other suffix gives nothing.
// YAML: the first document, scalars resolved by the YAML 1.2 core schema (so yes/no/on/off
// stay texts, 0x1F and 0o17 are numbers), scalar keys as their text; a tag other than the
// standard str, int, float, bool, null, seq and map is a ValueError, and so is a scalar that
// does not fit its explicit tag (!!int 1.5); !!float 1 is the real 1.0. Aliases are expanded into
// copies: an alias inside the node it names, or a document of more than 1000000 values once
// expanded, is a ValueError.
std::optional<Record> _parse_structured_file(const fs::path& path);

// Depth-first walk in document order storing the first value met for each hint into found
// (null counts as found; a found value is taken whole and not searched). Maps and lists are
// searched down to depth 4 (five levels) and lists through their first 20 items only.
void _collect_hints(const Record& obj, Record& found, int depth = 0);

}  // namespace tarnix::engine::dryrunner
