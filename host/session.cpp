/*
 * Reads the process environment into a map, and takes typed values out of a JSON argument object.
 * Readers without a fallback go through required, which throws on an absent key. The others go
 * through present, which turns a non-object, an absent key and a null alike into a null pointer,
 * so that the fallback or nullopt applies. Typed readers check the JSON kind before they convert,
 * and integers must then fit their C++ type, so a bad value ends in an exception and not in a
 * changed number.
 */
#include "host/session.h"

#include <limits>
#include <type_traits>

#include "core/errors.h"
#include "core/files.h"

extern char** environ;

namespace tarnix::host {

Settings Settings::from_environment() {
  Settings s;
  // environ itself may be null, for instance after clearenv, so e is tested before *e.
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    // Splits at the first '=' only, so a value may hold more of them: "A=b=c" gives A the value
    // "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) s.values_[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return s;
}

std::optional<std::string> Settings::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// A null value counts as present here, unlike in present, and is left for the caller's kind check
// to refuse. The reference points into args, so args must outlive it.
const Record& required(const Record& args, const std::string& name) {
  if (!args.is_object() || !args.contains(name)) throw KeyError("missing argument '" + name + "'");
  return args.at(name);
}

namespace {

const Record* present(const Record& args, const std::string& name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void wrong_kind(const std::string& name, const char* expected) {
  throw TypeError("argument '" + name + "' must be " + expected);
}

// An integer argument in full width, refused when it does not fit the parameter's C++ type:
// a narrowing conversion would run with another value (2^32 + 1 as 1).
template <typename T>
T integer_of(const Record& value, const std::string& name) {
  return static_cast<T>(json_integer(value, "argument '" + name + "'", std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max()));
}

template <typename T>
std::vector<T> list_of(const Record& value, const std::string& name) {
  constexpr bool texts = std::is_same_v<T, std::string>;
  bool fits = value.is_array();
  // fits starts from is_array and can only turn false, so an object whose values are all texts is
  // still refused. An empty list passes.
  for (const Record& item : value) fits = fits && (texts ? item.is_string() : item.is_number_integer());
  if (!fits) wrong_kind(name, texts ? "a list of texts" : "a list of integers");
  if constexpr (texts) {
    return value.get<std::vector<T>>();
  } else {
    std::vector<T> items;
    // Kinds were checked over the whole list above, so a wrong kind anywhere is reported before a
    // number out of range, whatever their order.
    for (const Record& item : value) items.push_back(integer_of<T>(item, name));
    return items;
  }
}

template <typename T>
std::optional<std::vector<T>> optional_list(const Record& args, const std::string& name) {
  const Record* v = present(args, name);
  if (!v) return std::nullopt;
  return list_of<T>(*v, name);
}

}  // namespace

std::vector<std::string> texts_arg(const Record& args, const std::string& name) {
  return list_of<std::string>(required(args, name), name);
}

std::optional<std::vector<std::string>> optional_texts(const Record& args, const std::string& name) {
  return optional_list<std::string>(args, name);
}

std::vector<std::int64_t> integers_arg(const Record& args, const std::string& name) {
  return list_of<std::int64_t>(required(args, name), name);
}

std::optional<std::vector<std::int64_t>> optional_integers(const Record& args, const std::string& name) {
  return optional_list<std::int64_t>(args, name);
}

std::string string_arg(const Record& args, const std::string& name) {
  const Record& v = required(args, name);
  if (!v.is_string()) wrong_kind(name, "a text");
  return v.get<std::string>();
}

std::string string_arg(const Record& args, const std::string& name, const std::string& fallback) {
  const Record* v = present(args, name);
  if (!v) return fallback;
  if (!v->is_string()) wrong_kind(name, "a text");
  return v->get<std::string>();
}

std::optional<int> optional_int(const Record& args, const std::string& name) {
  const Record* v = present(args, name);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) wrong_kind(name, "an integer");
  return integer_of<int>(*v, name);
}

int int_arg(const Record& args, const std::string& name, int fallback) {
  // Only an absent or null argument gives the fallback; a given 0 is kept, and a wrong kind still
  // throws.
  return optional_int(args, name).value_or(fallback);
}

double double_arg(const Record& args, const std::string& name, double fallback) {
  const Record* v = present(args, name);
  if (!v) return fallback;
  // is_number takes integers too, so 2 is read as 2.0.
  if (!v->is_number()) wrong_kind(name, "a number");
  return v->get<double>();
}

bool bool_arg(const Record& args, const std::string& name, bool fallback) {
  const Record* v = present(args, name);
  if (!v) return fallback;
  if (!v->is_boolean()) wrong_kind(name, "true or false");
  return v->get<bool>();
}

}  // namespace tarnix::host
