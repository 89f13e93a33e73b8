/*
 * Turns the arguments of a simulation call into plain records: a dataset path becomes normalised
 * rows, and an algorithm file supplies hints for settings the caller left out.
 * prepare_simulation_args drives both, sending datasets through load_dataset_file to the JSONL,
 * JSON or CSV reader and algorithm files through _parse_structured_file to _collect_hints. The
 * three readers require UTF-8, pass their rows through _normalize_row and refuse a dataset without
 * rows. YAML is converted to the same record type, with limits on tags, self-reference and size.
 * No state outlives a call.
 */
#include "engine/dryrunner/dryrunner.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <unordered_map>

#include "core/errors.h"
#include "core/files.h"
#include "core/literal.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace tarnix::engine::dryrunner {

namespace {

constexpr std::size_t kHintListItems = 20;
constexpr int kHintDepth = 4;
// The order is a priority: the first of these keys that holds an array wins. In {"rows": {},
// "data": [1]} the value of rows is no array, so data is read.
constexpr std::array<std::string_view, 5> kLayoutKeys = {"rows", "data", "dataset", "examples", "train"};

// Lower-casing needs valid UTF-8, so a suffix with other bytes comes back unchanged; it then
// matches no known format.
std::string lower_suffix(const fs::path& path) {
  std::string suffix = _suffix(path);
  return unicode::is_valid_utf8(suffix) ? unicode::lower(suffix) : suffix;
}

// The error_code overload makes a path that cannot be examined count as no file instead of
// throwing a filesystem_error.
bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void require_utf8(std::string_view text, const fs::path& p) {
  if (!unicode::is_valid_utf8(text)) throw ValueError(p.string() + " is not valid UTF-8");
}

// nlohmann skips a leading byte-order mark; a dataset's JSON must not, so it fails as the
// reader's own parse error. Too deep a document or too large a number is a ValueError naming
// `source`.
Record parse_document(std::string_view text, const std::string& source) {
  if (text.starts_with("\xEF\xBB\xBF"))
    throw Record::parse_error::create(101, 1, "syntax error while parsing value - unexpected byte-order mark",
                                      nullptr);
  return parse_json_as<Record>(text, source);
}

const char* kind_name(const Record& value) {
  switch (value.type()) {
    case Record::value_t::array: return "array";
    case Record::value_t::string: return "string";
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned: return "integer";
    case Record::value_t::number_float: return "float";
    case Record::value_t::boolean: return "boolean";
    case Record::value_t::object: return "object";
    default: return "null";
  }
}

std::string dataset_empty(const fs::path& p) { return "Dataset file is empty: " + p.string(); }

// Calls on_line(number, text) for every line; lines end at LF, CR or CRLF.
template <class OnLine>
void for_each_line(const fs::path& p, OnLine on_line) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw RuntimeError("Cannot read " + p.string());
  std::size_t number = 0;
  std::string chunk;
  while (std::getline(in, chunk, '\n')) {
    if (!chunk.empty() && chunk.back() == '\r') chunk.pop_back();  // CRLF
    std::size_t start = 0;
    for (std::size_t cr; (cr = chunk.find('\r', start)) != std::string::npos; start = cr + 1)
      on_line(++number, std::string_view(chunk).substr(start, cr - start));
    on_line(++number, std::string_view(chunk).substr(start));
  }
  // A read error ends the loop just as the end of the file does; without this test a dataset cut
  // short would pass for a whole one.
  if (in.bad()) throw RuntimeError("Cannot read " + p.string());
}

Record load_jsonl(const fs::path& p) {
  Record rows = Record::array();
  for_each_line(p, [&](std::size_t number, std::string_view line) {
    require_utf8(line, p);
    std::string text = unicode::strip(line);
    // Blank lines give no row but have been counted, so the numbers in error messages match the
    // file.
    if (text.empty()) return;
    Record value;
    // Must be called from inside a catch block: throw_with_nested attaches the exception being
    // handled there, which keeps the parser's own error as the cause.
    auto invalid = [&](const std::exception& e) {
      std::throw_with_nested(ValueError("Invalid JSON on line " + std::to_string(number) + " of " + p.string() +
                                        ": " + e.what()));
    };
    try {
      value = parse_document(text, "the line");
    } catch (const Record::exception& e) {
      invalid(e);
    } catch (const ValueError& e) {
      invalid(e);
    }
    rows.push_back(_normalize_row(value));
  });
  if (rows.empty()) throw ValueError(dataset_empty(p));
  return rows;
}

Record load_json(const fs::path& p) {
  std::string text = read_file(p);
  require_utf8(text, p);
  Record doc = parse_document(text, p.string());
  // Points into doc, so doc has to stay alive and unchanged until the rows are copied out below.
  const Record* items = nullptr;
  if (doc.is_array()) {
    items = &doc;
  } else if (doc.is_object()) {
    for (auto key : kLayoutKeys) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_array()) {
        items = &*it;
        break;
      }
    }
    if (!items) throw ValueError("Unrecognized JSON dataset layout: " + p.string());
  } else {
    throw ValueError("JSON dataset must be an array or object: " + p.string());
  }
  Record rows = Record::array();
  for (const auto& item : *items) rows.push_back(_normalize_row(item));
  if (rows.empty()) throw ValueError(dataset_empty(p));
  return rows;
}

// The header's names, each once where it first stands; a name that stands twice takes the later
// cell, as a dictionary reader's rows do. A row is built by position, without looking a key up in
// the ordered row (that cost grows with the columns, for every cell).
class CsvColumns {
 public:
  // For the header a,b,a this gives names_ = {a, b} and slot_ = {0, 1, 0}. The index holds views
  // of the header's strings, which is fine because it ends with the constructor.
  explicit CsvColumns(const std::vector<std::string>& header) {
    std::unordered_map<std::string_view, std::size_t> index;
    for (const auto& name : header) {
      auto [it, added] = index.emplace(name, names_.size());
      if (added) names_.push_back(name);
      slot_.push_back(it->second);
    }
  }

  Record row(const std::vector<std::string>& cells) const {
    std::vector<const std::string*> values(names_.size(), nullptr);
    // Columns run left to right, so a repeated name ends with its last column. With slot_ = {0, 1,
    // 0} the cells 1,2,3 give a=3, b=2, while the short record 1,2 gives a=null, because the
    // missing third cell overwrites the first.
    for (std::size_t c = 0; c < slot_.size(); ++c) values[slot_[c]] = c < cells.size() ? &cells[c] : nullptr;
    Record row = Record::object();
    auto& members = row.get_ref<Record::object_t&>();
    members.reserve(names_.size());
    // Appending skips the object's check for duplicate keys; it relies on names_ holding each name
    // once.
    for (std::size_t k = 0; k < names_.size(); ++k)
      members.emplace_back(names_[k], values[k] ? Record(*values[k]) : Record());
    return row;
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::size_t> slot_;  // column -> its name's place in names_
};

Record load_csv(const fs::path& p) {
  std::string text = read_file(p);
  require_utf8(text, p);
  auto records = _read_csv(text);
  Record rows = Record::array();
  if (records.empty()) throw ValueError("CSV dataset is empty: " + p.string());
  const auto& header = records[0].cells;
  CsvColumns columns(header);
  for (std::size_t r = 1; r < records.size(); ++r) {
    auto& cells = records[r].cells;
    // Only a longer record is refused, as its extra cells have no name; a shorter one gets null
    // for the missing cells.
    if (cells.size() > header.size())
      throw ValueError("CSV record on line " + std::to_string(records[r].line) + " of " + p.string() + " has " +
                       std::to_string(cells.size()) + " cells, the header has " + std::to_string(header.size()));
    rows.push_back(_normalize_row(columns.row(cells)));
    std::vector<std::string>().swap(cells);  // the row holds them now; a wide file would hold them twice
  }
  if (rows.empty()) throw ValueError("CSV dataset is empty: " + p.string());
  return rows;
}

// The order of the fields decides, and a field with an empty value is passed over as if absent.
// The result points into the row and is valid only until the row changes.
template <std::size_t N>
const Record* first_present(const Record& row, const std::array<std::string_view, N>& fields) {
  for (auto field : fields) {
    auto it = row.find(field);
    if (it != row.end() && !is_empty(*it)) return &*it;
  }
  return nullptr;
}

bool has_present(const Record& row, std::string_view field) {
  auto it = row.find(field);
  return it != row.end() && !is_empty(*it);
}

// ---- YAML as plain data: the YAML 1.2 core schema, no application tags -----------------

constexpr std::string_view kYamlTag = "tag:yaml.org,2002:";

// The core schema's scalar forms, matched by plain scans: a scalar can be as long as the file,
// and a backtracking matcher recurses once per character.
bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Characters that are no digit map to 99, above any base used here. An empty text is refused, so a
// lone sign or a bare "0x" does not count as a number.
bool all_digits(std::string_view s, int base) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [base](char c) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    return digit < base;
  });
}

std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_real(std::string_view s) {
  s = without_sign(s);
  const auto digits_end = [](std::string_view t, std::size_t from) {
    while (from < t.size() && t[from] >= '0' && t[from] <= '9') ++from;
    return from;
  };
  std::size_t at = digits_end(s, 0);
  const bool whole_digits = at > 0;
  // Digits are needed on at least one side of the point: "5." and ".5" pass, "." does not.
  if (at < s.size() && s[at] == '.') {
    const std::size_t fraction_end = digits_end(s, at + 1);
    if (!whole_digits && fraction_end == at + 1) return false;
    at = fraction_end;
  } else if (!whole_digits) {
    return false;
  }
  if (at == s.size()) return true;
  if (s[at] != 'e' && s[at] != 'E') return false;
  return all_digits(without_sign(s.substr(at + 1)), 10);
}

// The octal digits as hexadecimal ones, for strtod: the same bits, three to each digit.
std::string octal_as_hex(std::string_view octal) {
  // Octal 17 becomes the bits 001111, is padded on the left to 00001111 and comes out as "0f",
  // which is 15 again. The padding keeps groups of four aligned with the low end.
  std::string bits;
  for (char c : octal) bits += std::bitset<3>(static_cast<unsigned>(c - '0')).to_string();
  bits.insert(0, (4 - bits.size() % 4) % 4, '0');
  std::string hex;
  for (std::size_t i = 0; i < bits.size(); i += 4) hex += "0123456789abcdef"[std::bitset<4>(bits, i, 4).to_ulong()];
  return hex;
}

// An integer of the core schema: int64 or uint64 when it fits, else the nearest double; one
// beyond a double's range is no number this reader can hold.
Record whole_number(const std::string& s, std::string_view digits, int base) {
  // Only decimal forms can be negative here, since the octal and hexadecimal ones begin with "0".
  // The text is never empty, as the caller has already found digits in it.
  const bool negative = s[0] == '-';
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) return value;
    // The magnitude may be 2^63, which int64 cannot hold as a positive number. Subtracting 1
    // first, negating and subtracting 1 again reaches the smallest int64 without overflow; for
    // "-0" the unsigned wrap-around turns into -1 and the result is 0.
    if (value <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) return -static_cast<std::int64_t>(value - 1) - 1;
    return -static_cast<double>(value);
  }
  const std::string text = base == 10 ? s : "0x" + (base == 16 ? std::string(digits) : octal_as_hex(digits));
  errno = 0;
  const double real = std::strtod(text.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(real))
    throw ValueError("YAML integer of " + std::to_string(digits.size()) + " digits is beyond the range of a number");
  return real;
}

// The order matters: is_real also accepts "12", so integers are tried first and keep their integer
// type. The prefixes 0o and 0x are looked for at the very start, so "-0x1F" stays a string, as
// does whatever matches no form.
Record resolve_plain_scalar(const std::string& s) {
  if (is_one_of(s, {"~", "null", "Null", "NULL"})) return nullptr;
  if (is_one_of(s, {"true", "True", "TRUE"})) return true;
  if (is_one_of(s, {"false", "False", "FALSE"})) return false;
  const std::string_view unsigned_part = without_sign(s);
  if (all_digits(unsigned_part, 10)) return whole_number(s, unsigned_part, 10);
  if (s.starts_with("0o") && all_digits(std::string_view(s).substr(2), 8)) return whole_number(s, std::string_view(s).substr(2), 8);
  if (s.starts_with("0x") && all_digits(std::string_view(s).substr(2), 16)) return whole_number(s, std::string_view(s).substr(2), 16);
  if (is_real(s)) return std::strtod(s.c_str(), nullptr);
  if (is_one_of(unsigned_part, {".inf", ".Inf", ".INF"})) return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return std::nan("");
  return s;
}

void require_plain_tag(const YAML::Node& node, std::initializer_list<std::string_view> allowed) {
  const std::string& tag = node.Tag();
  // yaml-cpp gives plain nodes the tag "?" and quoted scalars "!"; neither is a tag written out
  // for an application type.
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (tag.starts_with(kYamlTag)) {
    auto name = std::string_view(tag).substr(kYamlTag.size());
    if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return;
  }
  throw ValueError("YAML tag " + tag + " is not plain data");
}

// yaml-cpp shares an aliased node where a record needs a copy, so a node that holds its own
// alias would never end and a few nested aliases could fill the memory.
constexpr std::size_t kMaxYamlValues = 1'000'000;

// One instance is shared by the whole recursion over a document. The open list works as a stack,
// and values only grows, so a node reached through several aliases is counted each time.
struct YamlReading {
  std::vector<YAML::Node> open;  // the collections being converted, outermost first
  std::size_t values = 0;
};

// A scalar under its explicit tag (!!int, !!float, !!bool, !!null): read by the core schema,
// then held to the tag, so that !!float 1 is a real and !!int 1.5 no value at all.
Record tagged_scalar(const std::string& text, std::string_view type) {
  Record value = resolve_plain_scalar(text);
  if (type == "float" && value.is_number()) return value.get<double>();
  bool fits = type == "int" ? value.is_number_integer() : type == "bool" ? value.is_boolean() : value.is_null();
  if (!fits) throw ValueError("YAML value " + quoted_literal(text) + " is not a valid !!" + std::string(type));
  return value;
}

Record from_yaml(const YAML::Node& node, YamlReading& reading);

Record from_yaml_collection(const YAML::Node& node, YamlReading& reading) {
  // Only the ancestors of the node are compared. An alias to a finished sibling is allowed and
  // gets its own copy; an alias to an enclosing collection would recurse without end.
  if (std::any_of(reading.open.begin(), reading.open.end(), [&](const YAML::Node& n) { return n.is(node); }))
    throw ValueError("YAML alias refers to a node that holds it");
  reading.open.push_back(node);
  Record out;
  if (node.IsSequence()) {
    require_plain_tag(node, {"seq"});
    out = Record::array();
    for (const auto& item : node) out.push_back(from_yaml(item, reading));
  } else {
    require_plain_tag(node, {"map"});
    out = Record::object();
    for (const auto& entry : node) {
      if (!entry.first.IsScalar() && !entry.first.IsNull()) throw ValueError("YAML map keys must be scalars");
      // Keys keep their source text, so the key 1 becomes "1". When a key stands twice, the later
      // value replaces the earlier one.
      out[entry.first.IsNull() ? "null" : entry.first.Scalar()] = from_yaml(entry.second, reading);
    }
  }
  reading.open.pop_back();
  return out;
}

Record from_yaml(const YAML::Node& node, YamlReading& reading) {
  // Counting before converting stops nested aliases early: nine levels of ten aliases each would
  // otherwise unfold into a billion values. Collections count too, map keys do not.
  if (++reading.values > kMaxYamlValues)
    throw ValueError("YAML document holds more than " + std::to_string(kMaxYamlValues) +
                     " values once its aliases are expanded");
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      require_plain_tag(node, {"str", "int", "float", "bool", "null"});
      // Quoted scalars stay text whatever they look like: "12" in quotes is a string, while a
      // plain 12 goes on to become an integer.
      if (node.Tag() == "!" || node.Tag() == std::string(kYamlTag) + "str") return node.Scalar();
      if (node.Tag().starts_with(kYamlTag)) return tagged_scalar(node.Scalar(), node.Tag().substr(kYamlTag.size()));
      return resolve_plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map:
      return from_yaml_collection(node, reading);
    default:
      return nullptr;
  }
}

Record from_yaml(const YAML::Node& node) {
  YamlReading reading;
  return from_yaml(node, reading);
}

// The result may be a view of the key passed in, so the caller has to copy it before that key goes
// away. A key outside _HINT_KEYS is no hint, even if _KEY_ALIASES names it.
std::optional<std::string_view> stored_hint_name(std::string_view key) {
  if (std::find(_HINT_KEYS.begin(), _HINT_KEYS.end(), key) == _HINT_KEYS.end()) return std::nullopt;
  for (const auto& [name, stored] : _KEY_ALIASES)
    if (name == key) return stored;
  return key;
}

}  // namespace

fs::path _expand(const std::string& path) { return resolve_path(path); }

// Takes the part from the last dot on: "a.tar.gz" gives ".gz". A leading or a trailing dot starts
// no suffix, so ".json" and "data." both give an empty string.
std::string _suffix(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

// Reads the text in one pass with a small state machine. A quote opens a quoted cell only at the
// start of a field; elsewhere, as in a"b, it is an ordinary character. Commas and line ends inside
// quotes belong to the cell, so the text x,"a ""b"", c" gives the two cells x and a "b", c.
std::vector<CsvRecord> _read_csv(std::string_view text) {
  enum class State { FieldStart, Unquoted, Quoted, QuoteInQuoted };
  std::vector<CsvRecord> records;
  CsvRecord record{1, {}};
  std::string cell;
  bool in_record = false;
  State state = State::FieldStart;
  std::size_t line = 1;

  auto end_cell = [&] {
    record.cells.push_back(std::move(cell));
    cell.clear();
    state = State::FieldStart;
  };
  auto end_record = [&] {
    // False for a blank line, which therefore yields no record. Otherwise the last cell is still
    // pending, and closing it here makes "a," a record of two cells, the second empty.
    if (in_record) {
      end_cell();
      records.push_back(std::move(record));
    }
    record = CsvRecord{line, {}};
    in_record = false;
    state = State::FieldStart;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    bool line_end = c == '\n' || c == '\r';
    if (state == State::Quoted) {
      if (c == '"') {
        state = State::QuoteInQuoted;
        continue;
      }
      cell += c;
      // A CRLF inside quotes is kept whole but counts as one line, so the line numbers of later
      // records stay right.
      if (crlf) cell += text[++i];
      if (line_end) ++line;
      continue;
    }
    if (line_end) {
      if (crlf) ++i;
      ++line;
      end_record();
      continue;
    }
    if (!in_record) {
      in_record = true;
      // The line where the record starts, not where it ends: quoted cells can carry it over
      // several lines.
      record.line = line;
    }
    if (c == ',') {
      end_cell();
    } else if (c == '"' && state == State::FieldStart) {
      state = State::Quoted;
    } else if (c == '"' && state == State::QuoteInQuoted) {  // "" inside quotes
      cell += '"';
      state = State::Quoted;
    } else {
      cell += c;
      state = State::Unquoted;
    }
  }
  end_record();  // an unclosed quote keeps the rest of the text, as the standard reader does
  return records;
}

// Fills in instruction and response from the alternative fields only when both can be found; with
// one side missing the row is returned as it came. The source fields stay in the row.
Record _normalize_row(Record row) {
  if (!row.is_object()) throw ValueError(std::string("Each dataset row must be an object, got ") + kind_name(row));
  if (has_present(row, "instruction") && has_present(row, "response")) return row;
  const Record* instruction = first_present(row, _INSTR_FIELDS);
  const Record* response = first_present(row, _RESP_FIELDS);
  if (!instruction || !response) return row;
  // Both texts are copied before the row is touched: adding a member can move the others, which
  // would leave the two pointers dangling.
  std::string instruction_text = as_text(*instruction), response_text = as_text(*response);
  if (!row.contains("instruction")) row["instruction"] = std::move(instruction_text);
  if (!row.contains("response")) row["response"] = std::move(response_text);
  return row;
}

Record load_dataset_file(const std::string& path) {
  fs::path p = _expand(path);
  if (!names_regular_file(p)) throw FileNotFoundError("Dataset not found: " + p.string());
  std::string suffix = lower_suffix(p);
  if (suffix == ".jsonl") return load_jsonl(p);
  if (suffix == ".json") return load_json(p);
  if (suffix == ".csv") return load_csv(p);
  throw ValueError("Unsupported dataset format " + quoted_literal(suffix) + " at " + p.string() +
                   " \u2014 use your pipeline's .json, .jsonl, or .csv export.");
}

// Returns nothing when the format carries no hints. Scripts leave before the file is read, so
// their bytes need not be UTF-8. Unusable JSON also gives nothing, whereas errors in YAML reach
// the caller.
std::optional<Record> _parse_structured_file(const fs::path& path) {
  std::string suffix = lower_suffix(path);
  if (suffix == ".py" || suffix == ".sh" || suffix == ".bash") return std::nullopt;
  std::string text = read_file(path);
  require_utf8(text, path);
  if (suffix == ".yaml" || suffix == ".yml") return from_yaml(YAML::Load(text));
  if (suffix == ".json") {
    try {
      return parse_document(text, path.string());
    } catch (const Record::exception&) {
      return std::nullopt;
    } catch (const ValueError&) {  // nested too deep or a number beyond a double: no hints either
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Walks depth-first in document order, and the first value found for a name stays. If k is a hint,
// {"a": {"k": 1}, "k": 2} yields 1, because a is searched before the outer k is reached. A value
// taken as a hint is not searched itself.
void _collect_hints(const Record& obj, Record& found, int depth) {
  if (depth > kHintDepth || obj.is_null()) return;
  if (obj.is_object()) {
    for (const auto& [key, value] : obj.items()) {
      auto stored = stored_hint_name(key);
      if (stored && !found.contains(*stored)) {
        found[std::string(*stored)] = value;
      } else if (value.is_object() || value.is_array()) {
        _collect_hints(value, found, depth + 1);
      }
    }
  } else if (obj.is_array()) {
    for (std::size_t i = 0; i < std::min(obj.size(), kHintListItems); ++i) _collect_hints(obj[i], found, depth + 1);
  }
}

Record _try_training_hints(const fs::path& path) {
  Record found = Record::object();
  if (auto doc = _parse_structured_file(path)) _collect_hints(*doc, found);
  return found;
}

// Works on a copy, so the caller's arguments stay as they were. A file path under algo_path or
// algo ends up resolved under algo_path, and a dataset ends up under rows.
Record prepare_simulation_args(const Record& args) {
  if (!args.is_object()) throw TypeError(std::string("args must be a map, got ") + kind_name(args));
  Record out = args;
  Record algo = out.value("algo_path", Record());
  out.erase("algo_path");
  // algo counts only when algo_path is absent or empty.
  if (is_empty(algo)) algo = out.value("algo", Record());
  if (algo.is_string()) {
    fs::path p = _expand(algo.get<std::string>());
    if (!names_regular_file(p)) throw FileNotFoundError("Algo path not found: " + p.string());
    out["algo_path"] = p.string();
    out.erase("algo");
    Record hints = _try_training_hints(p);
    for (const auto& [name, value] : hints.items())
      if (!out.contains(name)) out[name] = value;
  }

  Record dataset = out.value("dataset", Record());
  if (dataset.is_string()) {
    fs::path p = _expand(dataset.get<std::string>());
    if (!names_regular_file(p)) throw FileNotFoundError("Dataset not found: " + p.string());
    out["rows"] = load_dataset_file(p.string());
    out["dataset_path"] = p.string();
    out.erase("dataset");
  } else if (dataset.is_array()) {
    // Rows passed inline are moved over as they are, without _normalize_row, and replace any rows
    // already given. A dataset that is neither text nor an array stays under its own key.
    out["rows"] = std::move(dataset);
    out.erase("dataset");
  }
  return out;
}

}  // namespace tarnix::engine::dryrunner
