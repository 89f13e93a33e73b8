// Operation signatures. Every operation declares its parameters once, next to its registration
// (TARNIX_SIGNATURE in host/module.h): name, kind, and either required or a default. The host
// checks each call's arguments against that declaration before the operation runs, the way a
// Python caller of the same function would get a TypeError:
//   - a name the operation does not take is a TypeError naming it, with the closest declared
//     name when one is near ("did you mean 'model_id'?");
//   - every missing required name is reported in the one TypeError;
//   - a value of the wrong kind is a TypeError naming the parameter and the kind it wants.
// Null counts as "not given" for an optional parameter, as the operations' own argument helpers
// read it; a required parameter needs a value of its kind (null only for kind any). Absent
// optional parameters get their declared default, so the default that help shows is the one
// that runs. Element kinds of lists (texts, integers) are checked too.
//
// A parameter may carry notes for help (the values it takes, the names it knows), and may leave
// the kind check to the operation where the operation's own conversion or error is the one its
// callers know (a count given as text, a row that must be a map): help still shows the kind.
#pragma once
#include <string>
#include <vector>

#include "core/record.h"

namespace tarnix::host {

enum class Kind { text, integer, number, boolean, list, texts, integers, map, any };

// "text", "integer", ...: the word help shows.
const char* kind_name(Kind kind);

struct Parameter {
  std::string name;
  Kind kind;
  bool required;
  Record fallback;  // the default of an optional parameter; null: nothing, the operation decides
  std::vector<std::string> notes;  // lines help prints below the parameter
  bool kind_checked_by_operation = false;

  // {"prompt", text}: required. {"top_k", integer, 5}: optional with a default.
  // {"layer", integer, nullptr}: optional, "nothing" when absent.
  Parameter(std::string name, Kind kind) : name(std::move(name)), kind(kind), required(true) {}
  Parameter(std::string name, Kind kind, Record fallback)
      : name(std::move(name)), kind(kind), required(false), fallback(std::move(fallback)) {}

  // Parameter{"mode", text, ""}.note("one of ...").checked_by_operation()
  Parameter note(std::string line) && {
    notes.push_back(std::move(line));
    return std::move(*this);
  }
  Parameter checked_by_operation() && {
    kind_checked_by_operation = true;
    return std::move(*this);
  }
};

struct Signature {
  std::string summary;  // one line, for `tarnix call MODULE --help`
  std::vector<Parameter> parameters;
};

// The arguments of a call of `op` checked against its signature, with the defaults of absent
// optional parameters filled in (in declaration order, after the given ones). TypeError as
// above; a non-object `args` is a TypeError too.
Record bind_arguments(const std::string& op, const Signature& signature, const Record& args);

// The declared name nearest to `name` by edit distance, or "" when none is near enough to be
// a likely misspelling.
std::string closest_name(const std::string& name, const std::vector<std::string>& known);

}  // namespace tarnix::host
