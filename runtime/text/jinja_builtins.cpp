// Built-ins: attribute and item access with the methods of texts, maps and lists; the
// filters, tests and global functions that chat templates use.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <unordered_map>

#include "core/files.h"
#include "core/unicode.h"
#include "runtime/text/jinja_internal.h"

namespace tarnix::runtime::jinja {

namespace {

using Method = Value (*)(const Value& self, CallArgs& args);

// Borrows the text without copying it, so the reference must not outlive the value. The value has
// to be a text already: argument readers check is_string() first, and the m_ methods are reached
// only through the text table chosen in bound_method.
const std::string& str(const Value& v) { return v.data().get_ref<const std::string&>(); }

bool is_list(const Value& v) { return v.is_data() && v.data().is_array(); }
bool is_map(const Value& v) { return v.is_data() && v.data().is_object(); }
// Booleans count as numbers, as in Python, where bool is a kind of int. Callers that must keep
// floats out, such as get_item for an index, test is_number_float() as well.
bool is_number(const Value& v) { return v.is_data() && (v.data().is_number() || v.data().is_boolean()); }

// The returned reference points into args and is valid only while args is. None is refused just
// like an absent argument, unlike in optional_text.
const std::string& text_argument(CallArgs& args, std::size_t index, std::string_view keyword, const char* what) {
  const Value* v = argument(args, index, keyword);
  if (!v || !v->is_string()) throw TypeError(std::string(what) + " must be a text");
  return str(*v);
}

// The text argument, or nullopt when absent or None.
std::optional<std::string> optional_text(CallArgs& args, std::size_t index, std::string_view keyword, const char* what) {
  const Value* v = argument(args, index, keyword);
  if (!v || v->is_none()) return std::nullopt;
  if (!v->is_string()) throw TypeError(std::string(what) + " must be a text or None");
  return str(*v);
}

// Absent and None both give the fallback, so replace with count=None replaces without limit (-1).
// The keyword is copied into a std::string because a string_view need not end in a null character,
// which a C string needs.
std::int64_t int_argument(CallArgs& args, std::size_t index, std::string_view keyword, std::int64_t fallback) {
  const Value* v = argument(args, index, keyword);
  if (!v || v->is_none()) return fallback;
  return as_int(*v, std::string(keyword).c_str());
}

// ---- case mapping ----

std::string upper_text(std::string_view text) { return unicode::upper(text); }
std::string lower_text(std::string_view text) { return unicode::lower(text); }

// Jinja's title filter: the first character after a blank, "-", or an opening bracket upper,
// the others lower.
std::string title_filter_text(std::string_view text) {
  std::u32string cps = unicode::decode(text);
  std::string out;
  std::size_t word = 0;
  // Apostrophes and digits are not separators, so "it's ok" becomes "It's Ok" and not "It'S Ok".
  auto is_separator = [](char32_t c) { return unicode::is_space(c) || c == U'-' || c == U'(' || c == U'{' || c == U'[' || c == U'<'; };
  // Runs one step past the last character so that a word ending the text is also written. For
  // "ab-cd", i = 2 writes "Ab" and then "-", word moves to 3, and i = 5, the end, writes "Cd".
  for (std::size_t i = 0; i <= cps.size(); ++i) {
    if (i < cps.size() && !is_separator(cps[i])) continue;
    // Two separators in a row leave word == i. Skipping that case keeps cps[word] from being taken
    // for a word's first letter when it is a separator or lies past the end.
    if (word < i) {
      out += unicode::upper(unicode::encode(cps[word]));
      out += unicode::lower(unicode::encode(std::u32string_view(cps).substr(word + 1, i - word - 1)));
    }
    if (i < cps.size()) out += unicode::encode(cps[i]);
    word = i + 1;
  }
  return out;
}

// ---- text methods (Python's str) ----

std::string strip_text(const std::string& text, CallArgs& args, bool left, bool right) {
  check_arity(args, 1, "strip");
  auto chars = optional_text(args, 0, "chars", "strip characters");
  // The characters form a set, not a prefix: stripping "ab" from "abcab" leaves "c". An absent or
  // None argument strips blanks, while an empty text is a set without members and strips nothing.
  std::u32string set = chars ? unicode::decode(*chars) : std::u32string();
  auto strip_it = [&](char32_t c) { return chars ? set.find(c) != std::u32string::npos : unicode::is_space(c); };
  std::u32string cps = unicode::decode(text);
  std::size_t begin = 0, end = cps.size();
  if (left)
    while (begin < end && strip_it(cps[begin])) ++begin;
  // The right end stops at begin, not at 0. A text made up of strippable characters therefore ends
  // as an empty range, and end - begin below cannot wrap.
  if (right)
    while (end > begin && strip_it(cps[end - 1])) --end;
  return unicode::encode(std::u32string_view(cps).substr(begin, end - begin));
}

Value m_strip(const Value& self, CallArgs& args) { return Value::of(strip_text(str(self), args, true, true)); }
Value m_lstrip(const Value& self, CallArgs& args) { return Value::of(strip_text(str(self), args, true, false)); }
Value m_rstrip(const Value& self, CallArgs& args) { return Value::of(strip_text(str(self), args, false, true)); }

bool affix_matches(const Value& self, CallArgs& args, bool prefix) {
  check_arity(args, 1, prefix ? "startswith" : "endswith");
  // The empty keyword makes this argument positional only, because keyword_argument finds nothing
  // under an empty name.
  const Value* affix = argument(args, 0, "");
  if (!affix) throw TypeError(std::string(prefix ? "startswith" : "endswith") + "() takes exactly one argument");
  const std::string& s = str(self);
  auto matches = [&](const Value& a) {
    if (!a.is_string()) throw TypeError("the affix must be a text or a list of texts");
    const std::string& x = str(a);
    // Must come before the comparison: s.size() - x.size() is unsigned and would wrap for an affix
    // longer than the text.
    if (x.size() > s.size()) return false;
    return prefix ? s.compare(0, x.size(), x) == 0 : s.compare(s.size() - x.size(), x.size(), x) == 0;
  };
  // A list stands in for the tuple that Python accepts here: one matching entry is enough and an
  // empty list gives false. The search stops at the first match, so a non-text entry after it
  // raises no error.
  if (is_list(*affix)) {
    for (const Value& a : iterate(*affix))
      if (matches(a)) return true;
    return false;
  }
  return matches(*affix);
}

Value m_startswith(const Value& self, CallArgs& args) { return Value::of(affix_matches(self, args, true)); }
Value m_endswith(const Value& self, CallArgs& args) { return Value::of(affix_matches(self, args, false)); }

// Splits at runs of blanks, so no part is ever empty and a blank text gives an empty list. When
// maxsplit is reached, the rest is kept as it stands, inner and trailing blanks included: " a b  c
// " with maxsplit 1 gives "a" and "b  c ".
Record split_blanks(const std::string& text, std::int64_t maxsplit) {
  std::u32string cps = unicode::decode(text);
  Record parts = Record::array();
  std::size_t i = 0;
  while (true) {
    while (i < cps.size() && unicode::is_space(cps[i])) ++i;
    if (i == cps.size()) break;
    // Tested after the leading blanks are skipped, so maxsplit 0 returns the whole text without
    // its leading blanks, as one part. A negative maxsplit means no limit.
    if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxsplit) {
      parts.push_back(unicode::encode(std::u32string_view(cps).substr(i)));
      break;
    }
    std::size_t begin = i;
    while (i < cps.size() && !unicode::is_space(cps[i])) ++i;
    parts.push_back(unicode::encode(std::u32string_view(cps).substr(begin, i - begin)));
  }
  return parts;
}

// Without a separator, blanks are merged by split_blanks. With one, each occurrence cuts, so empty
// parts stay: "a,,b" split at "," gives "a", "" and "b", and an empty text gives one empty part.
Value m_split(const Value& self, CallArgs& args) {
  check_arity(args, 2, "split");
  auto sep = optional_text(args, 0, "sep", "split separator");
  std::int64_t maxsplit = int_argument(args, 1, "maxsplit", -1);
  if (!sep) return Value::of(split_blanks(str(self), maxsplit));
  // An empty separator would be found at begin again and again without moving forward, so the loop
  // below would not end.
  if (sep->empty()) throw ValueError("empty separator");
  const std::string& s = str(self);
  Record parts = Record::array();
  std::size_t begin = 0;
  // Searching bytes is enough here: in valid UTF-8 a whole character cannot match in the middle of
  // another one. The number of parts so far equals the number of cuts made, which is why it is
  // compared with maxsplit.
  for (std::size_t at = s.find(*sep); at != std::string::npos && (maxsplit < 0 || static_cast<std::int64_t>(parts.size()) < maxsplit);
       at = s.find(*sep, begin)) {
    parts.push_back(s.substr(begin, at - begin));
    begin = at + sep->size();
  }
  parts.push_back(s.substr(begin));
  return Value::of(std::move(parts));
}

// Text that grows piece by piece, charged before each piece.
void append_made(std::string& out, std::string_view piece) {
  // The charge comes first so that a refusal happens before the text grows, not after the memory
  // has been taken.
  spend_bytes(piece.size());
  out += piece;
}

// Only the replacements are charged, since the pieces copied from s are together no longer than s.
// A negative count means no limit, and a count of 0 gives s back unchanged.
std::string replace_text(const std::string& s, const std::string& old, const std::string& replacement, std::int64_t count) {
  std::string out;
  // As in Python, an empty old text matches before each character and once at the end: "ab" with
  // "-" becomes "-a-b-", and with count 2 "-a-b". The walk goes by code points so that nothing is
  // inserted inside a multi-byte character.
  if (old.empty()) {
    std::u32string cps = unicode::decode(s);
    std::int64_t done = 0;
    for (std::size_t i = 0; i <= cps.size(); ++i) {
      if (count < 0 || done < count) {
        append_made(out, replacement);
        ++done;
      }
      if (i < cps.size()) out += unicode::encode(cps[i]);
    }
    return out;
  }
  std::size_t begin = 0;
  std::int64_t done = 0;
  // The search goes on behind the matched text in s and never looks at what was inserted.
  // Replacing "aa" by "a" in "aaa" therefore gives "aa", and a replacement that contains old
  // cannot loop.
  for (std::size_t at = s.find(old); at != std::string::npos && (count < 0 || done < count); at = s.find(old, begin)) {
    out.append(s, begin, at - begin);
    append_made(out, replacement);
    begin = at + old.size();
    ++done;
  }
  out.append(s, begin, std::string::npos);
  return out;
}

Value m_replace(const Value& self, CallArgs& args) {
  check_arity(args, 3, "replace");
  return Value::of(replace_text(str(self), text_argument(args, 0, "old", "replace's old"),
                                text_argument(args, 1, "new", "replace's new"), int_argument(args, 2, "count", -1)));
}

Value m_upper(const Value& self, CallArgs& args) {
  check_arity(args, 0, "upper");
  return Value::of(upper_text(str(self)));
}
Value m_lower(const Value& self, CallArgs& args) {
  check_arity(args, 0, "lower");
  return Value::of(lower_text(str(self)));
}
Value m_title(const Value& self, CallArgs& args) {
  check_arity(args, 0, "title");
  // The method and the filter of the same name use different functions: this one calls
  // unicode::title, while f_title uses title_filter_text with its own separators. They are not
  // interchangeable.
  return Value::of(unicode::title(str(self)));
}
Value m_capitalize(const Value& self, CallArgs& args) {
  check_arity(args, 0, "capitalize");
  return Value::of(unicode::capitalize(str(self)));
}

Value m_find(const Value& self, CallArgs& args) {
  check_arity(args, 1, "find");
  const std::string& s = str(self);
  std::size_t at = s.find(text_argument(args, 0, "sub", "find's argument"));
  if (at == std::string::npos) return Value::of(-1);
  // find works in bytes but templates count characters, so the part before the match is measured
  // again. In "é=1" the "=" is at byte 2, and the result is 1.
  return Value::of(static_cast<std::int64_t>(unicode::length(std::string_view(s).substr(0, at))));
}

Value m_count(const Value& self, CallArgs& args) {
  check_arity(args, 1, "count");
  const std::string& s = str(self);
  const std::string& sub = text_argument(args, 0, "sub", "count's argument");
  // An empty text fits before each character and at the end, so "abc" gives 4. It is answered here
  // because the loop below would never advance with a length of 0.
  if (sub.empty()) return Value::of(static_cast<std::int64_t>(unicode::length(s) + 1));
  std::int64_t n = 0;
  // Moving on by the whole length counts matches that do not overlap: "aa" occurs twice in "aaaa",
  // not three times.
  for (std::size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
  return Value::of(n);
}

// Shared by the join method and the join filter. With convert off, an item that is not a text
// raises a TypeError, as str.join does; with convert on, each item goes through to_text.
// Separators and items are both charged, since a long separator can outweigh the items.
std::string join_texts(const std::vector<Value>& items, const std::string& separator, bool convert) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) append_made(out, separator);
    if (!convert && !items[i].is_string())
      throw TypeError("sequence item " + std::to_string(i) + ": expected str instance, " + type_name(items[i]) + " found");
    append_made(out, to_text(items[i]));
  }
  return out;
}

Value m_join(const Value& self, CallArgs& args) {
  check_arity(args, 1, "join");
  const Value* items = argument(args, 0, "iterable");
  if (!items) throw TypeError("join() takes exactly one argument");
  return Value::of(join_texts(iterate(*items), str(self), false));
}

// ---- map methods (Python's dict) ----

Record item_pairs(const Record& map) {
  Record pairs = Record::array();
  // Each pair is a list of two, key first, which is what a loop over two variables unpacks. The
  // items are copied, so the result does not follow later changes to the map.
  for (const auto& [key, item] : map.items()) pairs.push_back(Record::array({key, item}));
  return pairs;
}

Value m_items(const Value& self, CallArgs& args) {
  check_arity(args, 0, "items");
  return Value::of(item_pairs(self.data()));
}
Value m_keys(const Value& self, CallArgs& args) {
  check_arity(args, 0, "keys");
  Record keys = Record::array();
  for (const auto& [key, item] : self.data().items()) keys.push_back(key);
  return Value::of(std::move(keys));
}
Value m_values(const Value& self, CallArgs& args) {
  check_arity(args, 0, "values");
  Record values = Record::array();
  for (const auto& [key, item] : self.data().items()) values.push_back(item);
  return Value::of(std::move(values));
}
Value m_get(const Value& self, CallArgs& args) {
  check_arity(args, 2, "get");
  const Value* key = argument(args, 0, "key");
  if (!key) throw TypeError("get expected at least 1 argument, got 0");
  // Map keys are texts, so any other key cannot be present and goes straight to the fallback. A
  // key that is present with the value None returns None, not the fallback.
  if (key->is_string()) {
    auto it = self.data().find(str(*key));
    if (it != self.data().end()) return self.child(*it);
  }
  const Value* fallback = argument(args, 1, "default");
  return fallback ? *fallback : Value::of(nullptr);
}

const std::unordered_map<std::string_view, Method>& text_methods() {
  // Built once, on the first call, and shared afterwards. The keys are views of string literals,
  // which live as long as the program; a view of a temporary string would dangle here.
  static const std::unordered_map<std::string_view, Method> methods = {
      {"strip", m_strip},   {"lstrip", m_lstrip}, {"rstrip", m_rstrip},   {"startswith", m_startswith},
      {"endswith", m_endswith}, {"split", m_split}, {"replace", m_replace}, {"upper", m_upper},
      {"lower", m_lower},   {"title", m_title},   {"capitalize", m_capitalize}, {"find", m_find},
      {"count", m_count},   {"join", m_join}};
  return methods;
}

const std::unordered_map<std::string_view, Method>& map_methods() {
  static const std::unordered_map<std::string_view, Method> methods = {
      {"items", m_items}, {"keys", m_keys}, {"values", m_values}, {"get", m_get}};
  return methods;
}

// Looks a method up by the kind of the value and returns it as a callable. Only texts and maps
// have a table, so a name looked up on a list finds no method and ends as a missing attribute.
std::optional<Value> bound_method(const Value& obj, const std::string& name) {
  const auto* table = obj.is_string() ? &text_methods() : is_map(obj) ? &map_methods() : nullptr;
  if (!table) return std::nullopt;
  auto it = table->find(name);
  if (it == table->end()) return std::nullopt;
  Method method = it->second;
  // The value is captured by copy, so the callable can be kept in a variable and called after obj
  // itself is gone.
  return Value::function(name, [obj, method](CallArgs& args) { return method(obj, args); });
}

Value missing_attr(const Value& obj, const std::string& name) {
  // Returns an undefined value instead of throwing, so that "is defined" and the default filter
  // can still deal with it. The message is carried along for the moment the value is used where
  // undefined is an error.
  return Value::undefined("'" + type_name(obj) + " object' has no attribute '" + name + "'");
}

// Python's index normalisation: negative from the end; nullopt when outside.
std::optional<std::size_t> normalise_index(std::int64_t i, std::size_t n) {
  // Made signed before the addition, so that a negative index stays negative when it is out of
  // range. With n = 3, -1 becomes 2, -3 becomes 0, and -4 becomes -1, which is outside.
  auto size = static_cast<std::int64_t>(n);
  if (i < 0) i += size;
  if (i < 0 || i >= size) return std::nullopt;
  return static_cast<std::size_t>(i);
}

std::uint64_t magnitude_of(std::int64_t step) {
  // Negating in unsigned arithmetic also works for the smallest int64, whose positive counterpart
  // does not fit an int64: it gives 2^63. Both callers refuse a step of 0 beforehand, as they
  // divide by the result.
  return step > 0 ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
}

std::vector<std::int64_t> slice_indices(std::size_t n, std::optional<std::int64_t> start,
                                        std::optional<std::int64_t> stop, std::optional<std::int64_t> step) {
  std::int64_t s = step.value_or(1);
  if (s == 0) throw ValueError("slice step cannot be zero");
  auto size = static_cast<std::int64_t>(n);
  // Bounds outside the sequence are pulled to its ends instead of failing. For a negative step the
  // range is -1 to size - 1, where -1 means one before the first item. An explicit bound of -1 has
  // already become size - 1 by then, so the two do not mix.
  auto clamp = [&](std::optional<std::int64_t> v, std::int64_t fallback) {
    if (!v) return fallback;
    std::int64_t x = *v < 0 ? *v + size : *v;
    if (s > 0) return std::clamp<std::int64_t>(x, 0, size);
    return std::clamp<std::int64_t>(x, -1, size - 1);
  };
  std::int64_t lo = clamp(start, s > 0 ? 0 : size - 1);
  std::int64_t hi = clamp(stop, s > 0 ? size : -1);
  // Counted, not stepped, so that a step near the int64 limits cannot overflow the index.
  std::vector<std::int64_t> indices;
  // The distance in the direction of the step. Zero or less means nothing is selected, and
  // returning at once also keeps span - 1 from wrapping below.
  std::int64_t span = s > 0 ? hi - lo : lo - hi;
  if (span <= 0) return indices;
  std::uint64_t magnitude = magnitude_of(s);
  // Division rounded up. For five items and step -2 without bounds, lo = 4 and hi = -1, so span =
  // 5 and count = 4 / 2 + 1 = 3, giving 4, 2 and 0.
  std::uint64_t count = (static_cast<std::uint64_t>(span) - 1) / magnitude + 1;
  for (std::uint64_t k = 0; k < count; ++k) {
    // Fits an int64, because k * magnitude is at most span - 1 for every k below count.
    auto offset = static_cast<std::int64_t>(k * magnitude);
    indices.push_back(s > 0 ? lo + offset : lo - offset);
  }
  return indices;
}

// ---- filters ----

Value f_trim(const Value& v, CallArgs& args) { return Value::of(strip_text(to_text(v), args, true, true)); }

// Texts are measured in characters, not bytes. Undefined counts as 0, and an object gives the
// number of its attributes; a callable has no length and raises a TypeError.
Value f_length(const Value& v, CallArgs& args) {
  check_arity(args, 0, "length");
  if (v.is_undefined()) return Value::of(0);
  if (v.is_string()) return Value::of(static_cast<std::int64_t>(unicode::length(str(v))));
  if (is_list(v) || is_map(v)) return Value::of(static_cast<std::int64_t>(v.data().size()));
  if (v.kind() == Value::Kind::object) return Value::of(static_cast<std::int64_t>(v.obj().attrs.size()));
  throw TypeError("object of type '" + type_name(v) + "' has no len()");
}

// Sorts the keys at every depth, including maps inside lists, while the lists keep their own
// order. Anything that is neither a list nor a map ends the recursion and is returned as it is.
Record sorted_keys(const Record& value) {
  if (value.is_array()) {
    Record out = Record::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [key, item] : value.items()) keys.push_back(key);
  // std::string compares bytes as unsigned, which for UTF-8 is the order of the code points and so
  // the order in which Python sorts texts.
  std::sort(keys.begin(), keys.end());
  Record out = Record::object();
  for (const auto& key : keys) out[key] = sorted_keys(value.at(key));
  return out;
}

// json.dumps with an indent, charged before it is made: every line holds its depth times the
// indent in blanks, so the text with indent n is as long as with 0 plus n times the blanks that
// indent 1 adds. A negative indent indents by nothing, as in Python.
std::string indented_json(const Record& record, std::int64_t indent) {
  std::string flat = dumps(record, 0);
  if (indent <= 0) return flat;
  std::string single = dumps(record, 1);
  // For {"a": 1} indent 0 gives 10 characters on three lines and indent 1 gives 11, so blanks = 1.
  // Indent 4 is then charged as 10 + 4 * 1 = 14 before the text is made.
  std::uint64_t blanks = single.size() - flat.size();
  // No line is indented, as for a plain number, so every indent gives the same text and nothing
  // more has to be made.
  if (blanks == 0) return flat;
  // The indent comes from the template and can be huge. Plain multiplication could wrap to a small
  // number and charge too little, so the sum goes through the checked helpers.
  spend_bytes(checked_add(flat.size(), checked_mul(blanks, static_cast<std::uint64_t>(indent))));
  return indent == 1 ? single : dumps(record, static_cast<int>(indent));
}

// Hugging Face's tojson: json.dumps with ensure_ascii off and the default separators.
Value f_tojson(const Value& v, CallArgs& args) {
  check_arity(args, 1, "tojson");
  // Other keywords are refused aloud, since an option such as separators would otherwise be
  // dropped without a sign. sort_keys is read by keyword only, while indent may also be the one
  // positional argument.
  for (const auto& [key, value] : args.keywords)
    if (key != "indent" && key != "sort_keys") throw TypeError("tojson() got an unexpected keyword argument '" + key + "'");
  if (v.is_undefined()) throw TypeError("Object of type Undefined is not JSON serializable");
  const Value* sort = keyword_argument(args, "sort_keys");
  Record record = v.to_record();
  if (sort && truthy(*sort)) record = sorted_keys(record);
  const Value* indent = argument(args, 0, "indent");
  // Absent or None is not the same as 0: without an indent the call is dumps(record), whereas
  // indent 0 goes through indented_json and uses dumps(record, 0).
  if (!indent || indent->is_none()) return Value::of(dumps(record));
  return Value::of(indented_json(record, as_int(*indent, "indent")));
}

Value f_default(const Value& v, CallArgs& args) {
  check_arity(args, 2, "default");
  const Value* fallback = argument(args, 0, "default_value");
  const Value* boolean = argument(args, 1, "boolean");
  // Only undefined takes the fallback unless the second argument is true; then every falsy value
  // does. So ""|default("x") stays empty, and ""|default("x", true) gives "x". Without a fallback
  // the result is an empty text.
  bool use_fallback = v.is_undefined() || (boolean && truthy(*boolean) && !truthy(v));
  if (!use_fallback) return v;
  return fallback ? *fallback : Value::of("");
}

Value f_upper(const Value& v, CallArgs& args) {
  check_arity(args, 0, "upper");
  // The filter takes any value and converts it with to_text first, whereas the method of the same
  // name exists on texts only. The other case filters do the same.
  return Value::of(upper_text(to_text(v)));
}
Value f_lower(const Value& v, CallArgs& args) {
  check_arity(args, 0, "lower");
  return Value::of(lower_text(to_text(v)));
}
Value f_capitalize(const Value& v, CallArgs& args) {
  check_arity(args, 0, "capitalize");
  return Value::of(unicode::capitalize(to_text(v)));
}
Value f_title(const Value& v, CallArgs& args) {
  check_arity(args, 0, "title");
  return Value::of(title_filter_text(to_text(v)));
}

Value f_string(const Value& v, CallArgs& args) {
  check_arity(args, 0, "string");
  return Value::of(to_text(v));
}

Value f_safe(const Value& v, CallArgs& args) {
  check_arity(args, 0, "safe");
  // The value passes through with its type unchanged, so a number stays a number for the filters
  // that follow.
  return v;
}

// Follows a dotted path one part at a time: "a.0.b" takes a, then its element 0, then b. A missing
// last part gives undefined; a missing earlier one fails, because get_item refuses to look inside
// undefined.
Value attribute_of(const Value& item, const std::string& path) {
  Value v = item;
  std::size_t begin = 0;
  while (true) {
    std::size_t dot = path.find('.', begin);
    std::string part = path.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
    // A part made of digits becomes an integer index for lists and texts. On a map it finds
    // nothing, as get_item looks up map entries by text keys only.
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    v = digits ? get_item(v, Value::of(std::stoll(part))) : get_item(v, Value::of(part));
    if (dot == std::string::npos) return v;
    begin = dot + 1;
  }
}

Value f_join(const Value& v, CallArgs& args) {
  check_arity(args, 2, "join");
  std::string separator;
  if (const Value* d = argument(args, 0, "d")) separator = to_text(*d);
  std::vector<Value> items = iterate(v);
  if (auto attribute = optional_text(args, 1, "attribute", "join's attribute"))
    for (auto& item : items) item = attribute_of(item, *attribute);
  // Conversion is on here, so [1, 2]|join(",") gives "1,2", while ",".join([1, 2]) raises a
  // TypeError.
  return Value::of(join_texts(items, separator, true));
}

// An empty input gives undefined and not an error, so a default filter can follow. f_last does the
// same.
Value f_first(const Value& v, CallArgs& args) {
  check_arity(args, 0, "first");
  std::vector<Value> items = iterate(v);
  return items.empty() ? Value::undefined("no first item, sequence was empty") : items.front();
}

Value f_last(const Value& v, CallArgs& args) {
  check_arity(args, 0, "last");
  std::vector<Value> items = iterate(v);
  return items.empty() ? Value::undefined("no last item, sequence was empty") : items.back();
}

Value f_replace(const Value& v, CallArgs& args) {
  check_arity(args, 3, "replace");
  const Value* old = argument(args, 0, "old");
  const Value* replacement = argument(args, 1, "new");
  if (!old || !replacement) throw TypeError("replace needs the old and the new text");
  // All three texts go through to_text, so numbers are accepted as old or new. The replace method
  // insists on texts instead.
  return Value::of(replace_text(to_text(v), to_text(*old), to_text(*replacement), int_argument(args, 2, "count", -1)));
}

Value f_list(const Value& v, CallArgs& args) {
  check_arity(args, 0, "list");
  return make_list(iterate(v));
}

std::optional<double> parse_float(const std::string& text) {
  std::string s = unicode::strip(text);
  // Python allows underscores between digits, as in "1_000.5", but strtod stops at them, so they
  // are removed first.
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must have been read, which turns away "12abc". strtod also reads hexadecimal
  // floats, which Python's float() refuses, hence the search for x and p. "inf" and "nan" do pass,
  // so callers that need a finite number must check.
  if (end != s.c_str() + s.size() || s.find_first_of("xXpP") != std::string::npos) return std::nullopt;
  return d;
}

Value f_int(const Value& v, CallArgs& args) {
  check_arity(args, 2, "int");
  const Value* fallback_arg = argument(args, 0, "default");
  Value fallback = fallback_arg ? *fallback_arg : Value::of(0);
  std::int64_t base = int_argument(args, 1, "base", 10);
  // Undefined is an error here, not a case for the fallback, which serves only values that are
  // present but do not convert.
  if (v.is_undefined()) v.fail_undefined();
  if (is_number(v)) {
    if (!v.data().is_number_float()) return Value::of(as_int(v, "value"));
    double d = v.data().get<double>();
    // Converting a double outside the int64 range, or NaN, is undefined behaviour in C++. The
    // bound lies a little below 2^63, about 9.22e18, so whatever gets past it can be cast.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fallback;
    return Value::of(static_cast<std::int64_t>(std::trunc(d)));
  }
  if (!v.is_string()) return fallback;
  std::string s = unicode::strip(str(v));
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  if (!s.empty() && base >= 2 && base <= 36) {
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, static_cast<int>(base));
    // Accepted only if the number fits and the whole text was used. With base 16, "0x1F" gives 31,
    // since strtoll takes the prefix; "12.7" stops at the dot and moves on to the float reading.
    if (errno == 0 && end == s.c_str() + s.size()) return Value::of(static_cast<std::int64_t>(n));
  }
  // Second attempt, as a decimal float cut towards zero: "12.7" gives 12 and "1e3" gives 1000.
  // This is also tried when another base was asked for or the integer was too large.
  auto d = parse_float(str(v));
  if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return fallback;
  return Value::of(static_cast<std::int64_t>(std::trunc(*d)));
}

Value f_float(const Value& v, CallArgs& args) {
  check_arity(args, 1, "float");
  const Value* fallback_arg = argument(args, 0, "default");
  Value fallback = fallback_arg ? *fallback_arg : Value::of(0.0);
  if (v.is_undefined()) v.fail_undefined();
  if (is_number(v)) {
    const Record& r = v.data();
    // Booleans become 1.0 and 0.0. Integers beyond 2^53 are rounded to the nearest double, as not
    // all of them can be represented.
    return Value::of(r.is_number_float() ? r.get<double>() : r.is_boolean() ? (r.get<bool>() ? 1.0 : 0.0)
                                                                         : static_cast<double>(r.get<std::int64_t>()));
  }
  if (!v.is_string()) return fallback;
  auto d = parse_float(str(v));
  return d ? Value::of(*d) : fallback;
}

Value f_items(const Value& v, CallArgs& args) {
  check_arity(args, 0, "items");
  // Undefined gives no pairs, so a loop over it simply runs zero times. Any other value that is
  // not a map, None included, is a TypeError.
  if (v.is_undefined()) return Value::of(Record::array());
  if (!is_map(v)) throw TypeError("can only get item pairs from a mapping");
  return Value::of(item_pairs(v.data()));
}

Value f_abs(const Value& v, CallArgs& args) {
  check_arity(args, 0, "abs");
  if (!is_number(v)) throw TypeError("bad operand type for abs(): '" + type_name(v) + "'");
  if (v.data().is_number_float()) return Value::of(std::fabs(v.data().get<double>()));
  std::int64_t n = as_int(v, "value");
  // The smallest int64 has no positive counterpart, so writing -n would overflow. negate takes
  // over that case, and the other negative values go the same way.
  return n < 0 ? negate(v) : Value::of(n);
}

// select / reject / selectattr / rejectattr: keep the items whose test (or, without one,
// whose truth) gives keep.
Value select_items(const Value& v, CallArgs& args, bool by_attribute, bool keep) {
  // The position of the test name. select("equalto", 3) has it at 0, while selectattr("role",
  // "equalto", "user") has the attribute at 0, the test at 1 and the test's own argument from 2
  // on.
  std::size_t first = 0;
  std::string attribute;
  if (by_attribute) {
    const Value* a = argument(args, 0, "");
    if (!a || !a->is_string()) throw TypeError("selectattr and rejectattr need an attribute name");
    attribute = str(*a);
    first = 1;
  }
  Test test = nullptr;
  CallArgs test_args;
  if (args.positional.size() > first) {
    const Value& name = args.positional[first];
    // The assignment inside the condition is intended: a name that is not a text and a name that
    // find_test does not know end in the same error. After this line test is never null.
    if (!name.is_string() || !(test = find_test(str(name)))) throw ValueError("unknown test '" + to_text(name) + "'");
    test_args.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(first + 1), args.positional.end());
  }
  Record kept = Record::array();
  // A falsy input, such as an empty list, returns here and is never passed to iterate. The test
  // name has been checked by then, so a misspelt one fails even with nothing to filter.
  if (!truthy(v)) return Value::of(std::move(kept));
  for (const Value& item : iterate(v)) {
    // The attribute is only what gets tested; the whole item is what gets kept. selectattr("role",
    // "equalto", "user") thus returns complete messages, not roles.
    Value subject = by_attribute ? attribute_of(item, attribute) : item;
    bool passes = test ? test(subject, test_args) : truthy(subject);
    if (passes == keep) kept.push_back(item.to_record());
  }
  return Value::of(std::move(kept));
}

Value f_select(const Value& v, CallArgs& args) { return select_items(v, args, false, true); }
Value f_reject(const Value& v, CallArgs& args) { return select_items(v, args, false, false); }
Value f_selectattr(const Value& v, CallArgs& args) { return select_items(v, args, true, true); }
Value f_rejectattr(const Value& v, CallArgs& args) { return select_items(v, args, true, false); }

Value f_map(const Value& v, CallArgs& args) {
  std::vector<Value> items = truthy(v) ? iterate(v) : std::vector<Value>();
  // attribute= decides the mode: when it is given, a filter name among the positional arguments is
  // not looked at.
  if (const Value* attribute = keyword_argument(args, "attribute")) {
    if (!attribute->is_string()) throw TypeError("map's attribute must be a text");
    const Value* fallback = keyword_argument(args, "default");
    for (auto& item : items) {
      item = attribute_of(item, str(*attribute));
      // Only an undefined attribute takes the default; one that is present with the value None
      // stays None.
      if (item.is_undefined() && fallback) item = *fallback;
    }
    return make_list(items);
  }
  const Value* name = argument(args, 0, "");
  Filter filter = name && name->is_string() ? find_filter(str(*name)) : nullptr;
  // Raised before any item is handled, so an unknown filter name fails for an empty list too.
  if (!filter) throw ValueError("map needs a filter name or attribute=");
  CallArgs filter_args;
  // begin() + 1 is valid because a filter was found, which means that the first positional
  // argument exists. The rest, with all keywords, goes to the filter.
  filter_args.positional.assign(args.positional.begin() + 1, args.positional.end());
  filter_args.keywords = args.keywords;
  for (auto& item : items) {
    // Filters receive their arguments by non-const reference, so each item gets a fresh copy and
    // cannot be affected by the call before it.
    CallArgs each = filter_args;
    item = filter(item, each);
  }
  return make_list(items);
}

// ---- tests ----

bool t_defined(const Value& v, CallArgs&) { return !v.is_undefined(); }
bool t_undefined(const Value& v, CallArgs&) { return v.is_undefined(); }
bool t_none(const Value& v, CallArgs&) { return v.is_none(); }
bool t_string(const Value& v, CallArgs&) { return v.is_string(); }
bool t_mapping(const Value& v, CallArgs&) { return is_map(v); }
// Undefined counts as iterable and as a sequence, matching Jinja, where it behaves like an empty
// one. Namespaces, loops and callables do not count.
bool t_iterable(const Value& v, CallArgs&) { return v.is_undefined() || v.is_string() || is_list(v) || is_map(v); }
bool t_sequence(const Value& v, CallArgs&) { return v.is_undefined() || v.is_string() || is_list(v) || is_map(v); }
bool t_number(const Value& v, CallArgs&) { return is_number(v); }
bool t_boolean(const Value& v, CallArgs&) { return v.is_data() && v.data().is_boolean(); }
// A boolean is not an integer here although it passes the number test, so a template can tell true
// from 1.
bool t_integer(const Value& v, CallArgs&) { return v.is_data() && v.data().is_number_integer(); }
bool t_float(const Value& v, CallArgs&) { return v.is_data() && v.data().is_number_float(); }
bool t_true(const Value& v, CallArgs&) { return v.is_data() && v.data().is_boolean() && v.data().get<bool>(); }
bool t_false(const Value& v, CallArgs&) { return v.is_data() && v.data().is_boolean() && !v.data().get<bool>(); }
bool t_callable(const Value& v, CallArgs&) { return v.kind() == Value::Kind::function; }

const Value& test_operand(CallArgs& args, const char* name) {
  const Value* other = argument(args, 0, "");
  // Exactly one positional argument is required, so extra ones are refused too and not ignored.
  // The reference returned points into args.
  if (!other || args.positional.size() != 1) throw TypeError(std::string("the test '") + name + "' takes one argument");
  return *other;
}

bool t_eq(const Value& v, CallArgs& args) { return equal(v, test_operand(args, "eq")); }
bool t_ne(const Value& v, CallArgs& args) { return !equal(v, test_operand(args, "ne")); }
bool t_lt(const Value& v, CallArgs& args) { int c = compare(v, test_operand(args, "lt"), "<"); return c == -1; }
// Compares with -1 and 0 one by one instead of using c <= 0. A result of compare outside -1, 0 and
// 1 therefore makes all four ordering tests false.
bool t_le(const Value& v, CallArgs& args) { int c = compare(v, test_operand(args, "le"), "<="); return c == -1 || c == 0; }
bool t_gt(const Value& v, CallArgs& args) { return compare(v, test_operand(args, "gt"), ">") == 1; }
bool t_ge(const Value& v, CallArgs& args) { int c = compare(v, test_operand(args, "ge"), ">="); return c == 1 || c == 0; }
// The sides are swapped: the tested value is the item, and the argument is the container to
// search.
bool t_in(const Value& v, CallArgs& args) { return contains(test_operand(args, "in"), v); }
bool remainder_is(const Value& v, const Value& divisor, std::int64_t remainder) {
  if (!is_number(v)) throw TypeError("'" + type_name(v) + "' is not a number");
  // Uses the template's own % operator, so these tests agree with what an expression gives. t_odd
  // compares with 1, so it needs the remainder to take the sign of the divisor as in Python, where
  // -3 % 2 is 1 and not -1.
  return equal(binary_op("%", v, divisor), Value::of(remainder));
}
bool t_odd(const Value& v, CallArgs&) { return remainder_is(v, Value::of(2), 1); }
bool t_even(const Value& v, CallArgs&) { return remainder_is(v, Value::of(2), 0); }
bool t_divisibleby(const Value& v, CallArgs& args) { return remainder_is(v, test_operand(args, "divisibleby"), 0); }
// The second condition asks for at least one letter that has a case: "a1" is lower, while "123"
// and an empty text are neither lower nor upper.
bool t_lower(const Value& v, CallArgs&) { return v.is_string() && unicode::lower(str(v)) == str(v) && unicode::upper(str(v)) != str(v); }
bool t_upper(const Value& v, CallArgs&) { return v.is_string() && unicode::upper(str(v)) == str(v) && unicode::lower(str(v)) != str(v); }

// ---- globals ----

Value g_range(CallArgs& args) {
  check_arity(args, 3, "range");
  if (args.positional.empty()) throw TypeError("range expected at least 1 argument, got 0");
  std::int64_t start = 0, stop = 0, step = 1;
  // A single argument is the stop, with start 0, as in Python. Keywords are not read.
  if (args.positional.size() == 1) {
    stop = as_int(args.positional[0], "range's stop");
  } else {
    start = as_int(args.positional[0], "range's start");
    stop = as_int(args.positional[1], "range's stop");
    if (args.positional.size() == 3) step = as_int(args.positional[2], "range's step");
  }
  if (step == 0) throw ValueError("range() arg 3 must not be zero");
  constexpr std::int64_t kMaxRange = 100000;  // the limit of Jinja's sandbox
  // In unsigned arithmetic, which wraps where the int64 bounds would overflow; every item made
  // lies between start and stop, so it comes back exact.
  std::uint64_t count = 0;
  // An empty range, or a step that points away from stop, leaves count at 0. It also guarantees a
  // distance of at least 1, so distance - 1 cannot wrap.
  if (step > 0 ? start < stop : start > stop) {
    auto [low, high] = step > 0 ? std::pair(start, stop) : std::pair(stop, start);
    std::uint64_t distance = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    // Division rounded up: range(0, 10, 3) has distance 10, so 9 / 3 + 1 = 4 items, namely 0, 3, 6
    // and 9.
    count = (distance - 1) / magnitude_of(step) + 1;
  }
  // Tested on the computed count, before the charge and before a single item exists, so a huge
  // range costs nothing.
  if (count > static_cast<std::uint64_t>(kMaxRange)) throw ValueError("range too big: the limit is 100000 items");
  spend_bytes(sizeof(Record), count);
  Record items = Record::array();
  // A negative step works through wrapping: in range(5, 0, -2) the step is 2^64 - 2, and 5 plus
  // that wraps to 3.
  for (std::uint64_t k = 0; k < count; ++k)
    items.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + k * static_cast<std::uint64_t>(step)));
  return Value::of(std::move(items));
}

Value g_dict(CallArgs& args) {
  check_arity(args, 0, "dict");
  Record map = Record::object();
  // Entries come from keywords only, and check_arity has refused positional ones. A value that
  // cannot be stored in a record makes to_record fail.
  for (const auto& [key, value] : args.keywords) map[key] = value.to_record();
  return Value::of(std::move(map));
}

Value g_namespace(CallArgs& args) {
  check_arity(args, 1, "namespace");
  // Held by a shared pointer, so that a change made inside a loop body or a macro reaches the same
  // object that the outer code sees.
  auto ns = std::make_shared<Object>();
  ns->is_namespace = true;
  if (!args.positional.empty()) {
    const Value& initial = args.positional[0];
    if (!is_map(initial)) throw TypeError("namespace() takes a map");
    for (const auto& [key, item] : initial.data().items()) ns->set(key, initial.child(item));
  }
  // Keywords are applied after the initial map, so a name given in both is set a second time from
  // its keyword.
  for (const auto& [key, value] : args.keywords) ns->set(key, value);
  return Value::object(std::move(ns));
}

Value g_raise_exception(CallArgs& args) {
  const Value* message = argument(args, 0, "message");
  // This error type sets the message apart from other rendering errors: it reaches the caller as
  // the template wrote it, without a position in front. Without an argument the message is empty.
  throw LocatedError<ValueError>(message ? to_text(*message) : std::string());
}

Value g_strftime_now(CallArgs& args) {
  check_arity(args, 1, "strftime_now");
  const std::string& format = text_argument(args, 0, "format", "strftime_now's format");
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Writes into a local struct. localtime would use one shared buffer, which renders on several
  // threads could overwrite for each other.
  localtime_r(&now, &local);
  // An empty format always makes strftime return 0, so without this line the loop below would go
  // through every buffer size for nothing.
  if (format.empty()) return Value::of("");
  // strftime gives 0 both for "too small" and for an empty result: grow up to a bound.
  for (std::size_t size = 64 + format.size() * 4; size <= (1u << 20); size *= 4) {
    std::string buf(size, '\0');
    std::size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &local);
    if (n > 0) return Value::of(buf.substr(0, n));
  }
  return Value::of("");
}

}  // namespace

// A positional argument wins over a keyword of the same meaning. The pointer refers to an entry of
// args, so it is valid only while args is left unchanged; nullptr means the argument was not
// given.
const Value* argument(CallArgs& args, std::size_t index, std::string_view keyword) {
  if (index < args.positional.size()) return &args.positional[index];
  return keyword_argument(args, keyword);
}

const Value* keyword_argument(CallArgs& args, std::string_view keyword) {
  if (keyword.empty()) return nullptr;
  for (const auto& [key, value] : args.keywords)
    if (key == keyword) return &value;
  return nullptr;
}

// Checks only the upper bound of positional arguments. Missing ones show up as nullptr from
// argument() and are handled by each built-in, and keywords that a built-in does not know are not
// noticed here.
void check_arity(const CallArgs& args, std::size_t max_positional, const char* name) {
  if (args.positional.size() > max_positional)
    throw TypeError(std::string(name) + "() takes at most " + std::to_string(max_positional) + " argument(s), got " +
                    std::to_string(args.positional.size()));
}

Value get_attr(const Value& obj, const std::string& name) {
  switch (obj.kind()) {
    // There is no break because fail_undefined does not return; the switch relies on that to keep
    // undefined out of the object case, where obj() would be read.
    case Value::Kind::undefined: obj.fail_undefined();
    case Value::Kind::object: {
      const Value* v = obj.obj().find(name);
      return v ? *v : missing_attr(obj, name);
    }
    case Value::Kind::function: return missing_attr(obj, name);
    case Value::Kind::data: break;
  }
  // Methods come before keys: for a map with a key "items", map.items is still the method, and
  // map["items"] is the way to the entry.
  if (auto method = bound_method(obj, name)) return *method;
  if (is_map(obj)) {
    auto it = obj.data().find(name);
    if (it != obj.data().end()) return obj.child(*it);
  }
  return missing_attr(obj, name);
}

Value get_item(const Value& obj, const Value& key) {
  if (obj.is_undefined()) obj.fail_undefined();
  // The reverse order of get_attr: the entry comes first, and only a missing key goes on to
  // get_attr below, which may then find a method of that name.
  if (is_map(obj) && key.is_string()) {
    auto it = obj.data().find(str(key));
    if (it != obj.data().end()) return obj.child(*it);
  }
  if ((is_list(obj) || obj.is_string()) && is_number(key) && !key.data().is_number_float()) {
    std::int64_t i = as_int(key, "index");
    if (is_list(obj)) {
      auto at = normalise_index(i, obj.data().size());
      if (at) return obj.child(obj.data()[*at]);
    } else {
      // Texts are indexed by character, which needs the whole text decoded. Each access therefore
      // costs time in proportion to its length.
      std::u32string cps = unicode::decode(str(obj));
      auto at = normalise_index(i, cps.size());
      if (at) return Value::of(unicode::encode(cps[*at]));
    }
    // An index out of range is undefined and not an error, so messages[5] can be tested with "is
    // defined".
    return Value::undefined("'" + type_name(obj) + " object' has no element " + std::to_string(i));
  }
  if (key.is_string()) return get_attr(obj, str(key));
  return Value::undefined("'" + type_name(obj) + " object' has no element " + to_text(key));
}

// Unlike get_item, which gives undefined for what it cannot find, slicing anything but a list or a
// text is a TypeError. Bounds may be absent or out of range, and texts are cut between characters,
// never inside one.
Value slice(const Value& obj, const std::optional<std::int64_t>& start, const std::optional<std::int64_t>& stop,
            const std::optional<std::int64_t>& step) {
  if (obj.is_undefined()) obj.fail_undefined();
  if (is_list(obj)) {
    Record out = Record::array();
    for (std::int64_t i : slice_indices(obj.data().size(), start, stop, step))
      out.push_back(obj.data()[static_cast<std::size_t>(i)]);
    return Value::of(std::move(out));
  }
  if (obj.is_string()) {
    std::u32string cps = unicode::decode(str(obj));
    std::u32string out;
    for (std::int64_t i : slice_indices(cps.size(), start, stop, step)) out.push_back(cps[static_cast<std::size_t>(i)]);
    return Value::of(unicode::encode(out));
  }
  throw TypeError("'" + type_name(obj) + "' object is not subscriptable");
}

Filter find_filter(std::string_view name) {
  static const std::unordered_map<std::string_view, Filter> filters = {
      {"trim", f_trim},       {"length", f_length},         {"count", f_length},     {"tojson", f_tojson},
      {"default", f_default}, {"d", f_default},             {"upper", f_upper},      {"lower", f_lower},
      {"capitalize", f_capitalize}, {"title", f_title},     {"join", f_join},        {"first", f_first},
      {"last", f_last},       {"replace", f_replace},       {"string", f_string},    {"list", f_list},
      {"int", f_int},         {"float", f_float},           {"items", f_items},      {"abs", f_abs},
      {"safe", f_safe},       {"select", f_select},         {"reject", f_reject},    {"selectattr", f_selectattr},
      {"rejectattr", f_rejectattr}, {"map", f_map}};
  auto it = filters.find(name);
  // An unknown name gives nullptr and no error, so each caller has to check before calling, as
  // f_map does.
  return it == filters.end() ? nullptr : it->second;
}

Test find_test(std::string_view name) {
  // Operators are listed under their symbols as well as their names, so selectattr("n", ">", 3)
  // works like selectattr("n", "gt", 3).
  static const std::unordered_map<std::string_view, Test> tests = {
      {"defined", t_defined}, {"undefined", t_undefined}, {"none", t_none},         {"string", t_string},
      {"mapping", t_mapping}, {"iterable", t_iterable},   {"sequence", t_sequence}, {"number", t_number},
      {"boolean", t_boolean}, {"integer", t_integer},     {"float", t_float},       {"true", t_true},
      {"false", t_false},     {"callable", t_callable},   {"eq", t_eq},             {"equalto", t_eq},
      {"==", t_eq},           {"ne", t_ne},               {"!=", t_ne},             {"lt", t_lt},
      {"lessthan", t_lt},     {"<", t_lt},                {"le", t_le},             {"<=", t_le},
      {"gt", t_gt},           {"greaterthan", t_gt},      {">", t_gt},              {"ge", t_ge},
      {">=", t_ge},           {"in", t_in},               {"odd", t_odd},           {"even", t_even},
      {"divisibleby", t_divisibleby}, {"lower", t_lower}, {"upper", t_upper}};
  auto it = tests.find(name);
  return it == tests.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, Value>> global_functions() {
  // Each name appears twice for a reason: the first is the variable that templates look up, the
  // second belongs to the callable itself. The list is built anew on each call, so the caller owns
  // it.
  return {{"range", Value::function("range", g_range)},
          {"dict", Value::function("dict", g_dict)},
          {"namespace", Value::function("namespace", g_namespace)},
          {"raise_exception", Value::function("raise_exception", g_raise_exception)},
          {"strftime_now", Value::function("strftime_now", g_strftime_now)}};
}

}  // namespace tarnix::runtime::jinja
