// Internals of the Jinja interpreter: values, syntax tree, and the pieces the lexer, parser,
// renderer and built-ins share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/record.h"

namespace tarnix::runtime::jinja {

class Value;

struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;
};

using Function = std::function<Value(CallArgs&)>;

struct Object;  // a namespace() or a loop variable

// A template value. Data values are views into a shared, immutable record, so that reading
// messages[0]['content'] copies nothing.
class Value {
 public:
  enum class Kind { undefined, data, object, function };

  Value() = default;  // undefined
  static Value undefined(std::string hint);
  static Value of(Record record);
  static Value view(std::shared_ptr<const Record> owner, const Record& item);
  static Value object(std::shared_ptr<Object> object);
  static Value function(std::string name, Function fn);

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::undefined; }
  bool is_data() const { return kind_ == Kind::data; }
  bool is_string() const { return is_data() && data_->is_string(); }
  bool is_none() const { return is_data() && data_->is_null(); }
  const Record& data() const { return *data_; }
  // A view of an element of this data value.
  Value child(const Record& item) const { return view(owner_, item); }
  Object& obj() const { return *object_; }
  const std::shared_ptr<Object>& object_ptr() const { return object_; }
  const Function& fn() const { return *fn_; }
  const std::string& name() const { return name_; }  // undefined: what is missing

  // The record form, for lists, maps and JSON; TypeError for objects and functions,
  // ValueError naming what is missing for undefined.
  Record to_record() const;
  // Raises the error Jinja raises when an undefined value is used.
  [[noreturn]] void fail_undefined() const;

 private:
  Kind kind_ = Kind::undefined;
  std::shared_ptr<const Record> owner_;
  const Record* data_ = nullptr;
  std::shared_ptr<Object> object_;
  std::shared_ptr<const Function> fn_;
  std::string name_;
};

// Attributes of a namespace() or of a loop variable, in insertion order.
struct Object {
  bool is_namespace = false;
  std::vector<std::pair<std::string, Value>> attrs;

  const Value* find(std::string_view name) const;
  void set(const std::string& name, Value value);
};

// Python's semantics over values.
bool truthy(const Value& v);
std::string to_text(const Value& v);          // str()
std::string type_name(const Value& v);        // 'str', 'int', 'dict', ...
bool equal(const Value& a, const Value& b);   // ==
// -1, 0, 1, or 2 when unordered (nan); TypeError for types without an order (op names it).
int compare(const Value& a, const Value& b, std::string_view op);
bool contains(const Value& container, const Value& item);  // item in container
// The items that a for loop or list() gives: elements, keys of a map, characters of a text.
std::vector<Value> iterate(const Value& v);
Value make_list(const std::vector<Value>& items);
std::int64_t as_int(const Value& v, const char* what);

// Arithmetic and concatenation: + - * / // % ** and ~.
Value binary_op(std::string_view op, const Value& a, const Value& b);
Value negate(const Value& v);

// Attribute and item access with Jinja's fallbacks (attribute then item, or item then
// attribute); undefined when absent.
Value get_attr(const Value& obj, const std::string& name);
Value get_item(const Value& obj, const Value& key);
Value slice(const Value& obj, const std::optional<std::int64_t>& start,
            const std::optional<std::int64_t>& stop, const std::optional<std::int64_t>& step);

// ---- what one render may make ----
// Past either figure the render stops with a ValueError, so that a hostile template ends in
// bounded time and memory. A real chat template renders in microseconds, far below both.
constexpr std::uint64_t kMaxRenderBytes = 64u << 20;  // text, output and copied values made
constexpr std::uint64_t kMaxRenderSteps = 1'000'000;  // statements and expressions
constexpr std::uint64_t kMaxRenderTurns = 100'000;    // loop iterations and macro calls

// Charges the render that runs on this thread for what an operation is about to make, before it
// makes it (nothing when no render runs). `count` times `bytes`, checked.
void spend_bytes(std::uint64_t bytes, std::uint64_t count = 1);
void spend_step();
void spend_turn();
// What copying a record costs (its text and one Record per value), charged; ValueError when it
// is nested deeper than a parsed document may be, as copying, printing and freeing it recurse.
void spend_copy(const Record& record);
// a * b and a + b as sizes; ValueError on overflow.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b);

// Built-ins by name; nullptr when unknown.
using Filter = Value (*)(const Value& subject, CallArgs& args);
using Test = bool (*)(const Value& subject, CallArgs& args);
Filter find_filter(std::string_view name);
Test find_test(std::string_view name);
// The global functions (range, dict, namespace, raise_exception, strftime_now).
std::vector<std::pair<std::string, Value>> global_functions();

// Argument helpers for built-ins: the n-th positional argument or the keyword of that name
// (nullptr when absent), and a keyword-only argument.
const Value* argument(CallArgs& args, std::size_t index, std::string_view keyword);
const Value* keyword_argument(CallArgs& args, std::string_view keyword);
void check_arity(const CallArgs& args, std::size_t max_positional, const char* name);

// An error that already names its position (or needs none, as raise_exception's); the
// renderer leaves it unchanged.
struct Located {
  virtual ~Located() = default;
};
template <class Kind>
struct LocatedError : Kind, Located {
  using Kind::Kind;
};
[[noreturn]] void throw_located(const Error& error, const std::string& message);

// ---- syntax tree ----

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind {
    literal,     // value
    name,        // name
    list,        // args
    dict,        // args: key, value, key, value, ...
    get_attr,    // args[0] . name
    get_item,    // args[0] [ args[1] ]
    slice,       // args[0] [ args[1] : args[2] : args[3] ] (null parts absent)
    call,        // args[0] ( args[1..], keywords )
    filter,      // args[0] | name ( args[1..], keywords )
    test,        // args[0] is [not] name ( args[1..], keywords )
    unary,       // name ("-", "+", "not") args[0]
    binary,      // args[0] name args[1]
    compare,     // args[0] ops[i] args[i + 1], chained
    logic_and,   // args[0] and args[1]
    logic_or,    // args[0] or args[1]
    condition,   // args[0] if args[1] else args[2] (args[2] may be null)
  };
  Kind kind;
  std::size_t pos = 0;
  std::string name;
  Value value;
  bool negated = false;
  std::vector<ExprPtr> args;
  std::vector<std::pair<std::string, ExprPtr>> keywords;
  std::vector<std::string> ops;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Param {
  std::string name;
  ExprPtr default_value;  // null when required
};

struct Stmt {
  enum class Kind {
    text,        // text
    output,      // {{ expr }}
    if_,         // branches, else_body
    for_,        // targets in expr [if filter] body [else else_body]
    set,         // targets = expr; or targets[0].attribute = expr
    set_block,   // {% set targets[0] %} body {% endset %}
    macro,       // name(params) body
    call_block,  // {% call(params) expr %} body
    break_,
    continue_,
  };
  Kind kind;
  std::size_t pos = 0;
  std::string text;
  std::vector<std::string> targets;
  std::string attribute;
  ExprPtr expr;
  ExprPtr filter;
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body body;
  Body else_body;
  std::vector<Param> params;
};

struct Program {
  std::string source;  // newlines normalised, as the positions count
  Body body;
};

// Line and column (1-based, columns in characters) of a byte offset of source.
std::string describe_position(const std::string& source, std::size_t pos);

// Source with "\r\n" and "\r" as "\n" and without one trailing newline, as Jinja reads it.
std::string normalise_source(const std::string& text);
Program parse(const std::string& template_text);
std::string render(const Program& program, const Record& context);

}  // namespace tarnix::runtime::jinja
