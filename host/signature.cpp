/*
 * Checks a call's JSON arguments against a declared signature and returns a copy with the defaults
 * filled in. bind_arguments goes in a fixed order: the arguments must be an object, then hold no
 * undeclared name, then lack no required one, and last each value's kind is checked. The first
 * failure throws a TypeError, so an unknown name is reported ahead of a missing one. For an
 * unknown name, closest_name ranks the declared names by edit distance to find a suggestion.
 */
#include "host/signature.h"

#include <algorithm>

#include "core/errors.h"

namespace tarnix::host {

namespace {

// The kind as TypeErrors say it: "argument 'top_k' must be an integer".
const char* kind_phrase(Kind kind) {
  // There is no default case, so a compiler's switch warning can point out a Kind that was added
  // without a phrase. The same holds for the switches in fits and kind_name.
  switch (kind) {
    case Kind::text: return "a text";
    case Kind::integer: return "an integer";
    case Kind::number: return "a number";
    case Kind::boolean: return "true or false";
    case Kind::list: return "a list";
    case Kind::texts: return "a list of texts";
    case Kind::integers: return "a list of integers";
    case Kind::map: return "a map";
    case Kind::any: return "any value";
  }
  return "";
}

// Takes the test as a pointer to a member function, so that both list kinds share one loop. An
// empty list passes any test.
bool all_of_items(const Record& list, bool (Record::*test)() const noexcept) {
  return std::all_of(list.begin(), list.end(), [test](const Record& item) { return (item.*test)(); });
}

bool fits(Kind kind, const Record& value) {
  switch (kind) {
    case Kind::text: return value.is_string();
    // A real is refused even when whole, such as 5.0, while the number kind below takes integers
    // as well.
    case Kind::integer: return value.is_number_integer();
    case Kind::number: return value.is_number();
    case Kind::boolean: return value.is_boolean();
    case Kind::list: return value.is_array();
    case Kind::texts: return value.is_array() && all_of_items(value, &Record::is_string);
    case Kind::integers: return value.is_array() && all_of_items(value, &Record::is_number_integer);
    case Kind::map: return value.is_object();
    case Kind::any: return true;
  }
  return false;
}

// Levenshtein distance with one row of the table in memory: after pass i, row[j] is the distance
// between the first i bytes of a and the first j bytes of b. It counts bytes, so one non-ASCII
// letter can cost more than 1.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the previous pass's value and is about to be overwritten. It is saved
      // because the next j needs it as its diagonal, the cost before a substitution or a match.
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// The pointer leads into signature.parameters and is valid only as long as that vector is
// unchanged.
const Parameter* find(const Signature& signature, const std::string& name) {
  for (const auto& p : signature.parameters)
    if (p.name == name) return &p;
  return nullptr;
}

void reject_unknown(const std::string& op, const Signature& signature, const Record& args) {
  std::vector<std::string> known;
  for (const auto& p : signature.parameters) known.push_back(p.name);
  for (const auto& [name, value] : args.items()) {
    if (find(signature, name)) continue;
    std::string message = op + "() got an unexpected argument '" + name + "'";
    if (auto near = closest_name(name, known); !near.empty()) message += " (did you mean '" + near + "'?)";
    else if (known.empty()) message += " (it takes no arguments)";
    else message += " (it takes " + quoted_list(known) + ")";
    throw TypeError(message);
  }
}

void require_present(const std::string& op, const Signature& signature, const Record& args) {
  std::vector<std::string> missing;
  // Only absence counts here. A required argument given as null gets through and is left to the
  // kind check, which accepts null only for kind any.
  for (const auto& p : signature.parameters)
    if (p.required && !args.contains(p.name)) missing.push_back(p.name);
  if (missing.empty()) return;
  throw TypeError(op + "() missing " + std::to_string(missing.size()) + " required argument" +
                  (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::text: return "text";
    case Kind::integer: return "integer";
    case Kind::number: return "number";
    case Kind::boolean: return "boolean";
    case Kind::list: return "list";
    case Kind::texts: return "list of texts";
    case Kind::integers: return "list of integers";
    case Kind::map: return "map";
    case Kind::any: return "any";
  }
  return "";
}

std::string closest_name(const std::string& name, const std::vector<std::string>& known) {
  std::string best;
  std::size_t best_distance = 0;
  for (const auto& candidate : known) {
    std::size_t d = edit_distance(name, candidate);
    // The strict comparison keeps the earlier declared name on a tie; an empty best means that no
    // candidate was taken yet.
    if (best.empty() || d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  // A third of the name's letters may be wrong, at least one: "modelid", "top-k", "promt".
  std::size_t allowed = std::max<std::size_t>(1, std::max(name.size(), best.size()) / 3);
  // "modelid" against "model_id" allows 8 / 3 = 2 and differs by 1, so it is suggested. "x"
  // against "top_k" allows 1 but differs by 5, so nothing is.
  return !best.empty() && best_distance <= allowed ? best : "";
}

Record bind_arguments(const std::string& op, const Signature& signature, const Record& args) {
  if (!args.is_object()) throw TypeError(op + "() takes its arguments as a JSON object");
  reject_unknown(op, signature, args);
  require_present(op, signature, args);
  // The loop looks up in args and writes to bound, so added defaults cannot disturb the iterator
  // it holds.
  Record bound = args;
  for (const auto& p : signature.parameters) {
    auto given = args.find(p.name);
    if (given == args.end()) {
      // With a null fallback the key stays absent; it is not added as null.
      if (!p.fallback.is_null()) bound[p.name] = p.fallback;
      continue;
    }
    // A null for an optional parameter skips the kind check and stays null in the result; the
    // declared default does not replace it.
    bool nothing = given->is_null() && !p.required;
    if (!nothing && !p.kind_checked_by_operation && !fits(p.kind, *given))
      throw TypeError(op + "() argument '" + p.name + "' must be " + kind_phrase(p.kind));
  }
  return bound;
}

}  // namespace tarnix::host
