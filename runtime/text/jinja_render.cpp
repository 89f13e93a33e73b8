// Rendering a syntax tree: scopes, statements, expressions, macros.
#include <unordered_map>

#include "core/files.h"
#include "runtime/text/jinja.h"
#include "runtime/text/jinja_internal.h"

namespace tarnix::runtime::jinja {

namespace {

// Bounds the recursion of rendering (statements, expressions, macro calls) so that a template
// that recurses without end fails cleanly instead of exhausting the stack.
constexpr int kMaxDepth = 500;

// What the render on this thread has made so far; null when none runs.
struct Budget {
  std::uint64_t bytes = 0;
  std::uint64_t steps = 0;
  std::uint64_t turns = 0;
};
// The spend_ functions reach the budget through this pointer, so callers need not pass it along.
// While it is null they count nothing and enforce no budget limit.
thread_local Budget* current_budget = nullptr;

// Opens a budget for one render (a render inside a render gets its own).
class Spending {
 public:
  // The inner budget starts from zero, and what it spends is not added to the outer one when the
  // destructor puts that back.
  Spending() : previous_(current_budget) { current_budget = &budget_; }
  ~Spending() { current_budget = previous_; }
  // current_budget points into this object, so a copy would break the pairing of install and
  // restore.
  Spending(const Spending&) = delete;
  Spending& operator=(const Spending&) = delete;

 private:
  Budget budget_;
  Budget* previous_;
};

// A scope: the globals, the template's top level, one loop iteration, one macro call.
struct Frame {
  Frame* parent = nullptr;
  std::unordered_map<std::string, Value> vars;

  // Searches from the innermost scope outwards, so an inner name hides an outer one. The result
  // points into the owning frame's map and is valid only as long as that frame lives.
  const Value* find(const std::string& name) const {
    for (const Frame* f = this; f; f = f->parent) {
      auto it = f->vars.find(name);
      if (it != f->vars.end()) return &it->second;
    }
    return nullptr;
  }
};

// Walks the tree recursively, with statements appending to an output string and expressions
// returning a Value. Macro values keep references to this object and to the Program's nodes, so
// both must outlive every call to such a value.
class Renderer {
 public:
  // Context variables go into root_, one level above globals_, so a variable named like a global
  // function hides it.
  Renderer(const Program& program, const Record& context) : program_(program) {
    for (auto& [name, fn] : global_functions()) globals_.vars[name] = std::move(fn);
    root_.parent = &globals_;
    // The context is copied once and every variable is a view that shares this owner, which avoids
    // a separate copy per variable.
    auto owner = std::make_shared<const Record>(context);
    for (const auto& [key, item] : owner->items()) root_.vars[key] = Value::view(owner, item);
  }

  std::string run() {
    std::string out;
    render_body(program_.body, root_, out);
    return out;
  }

 private:
  // Any value but normal stops the bodies it passes through until render_for receives it; only
  // there do break_ and continue_ differ.
  enum class Flow { normal, break_, continue_ };

  const Program& program_;
  Frame globals_;
  Frame root_;
  // Number of live Deeper guards. Statements, expressions and macro calls share it, so mixed
  // recursion is bounded as a whole.
  int depth_ = 0;

  struct Deeper {
    int& depth;
    // The step is charged before depth changes, so a throw from there needs no undoing. The 501st
    // nested level is the first to be refused.
    explicit Deeper(int& d) : depth(d) {
      spend_step();
      if (++depth > kMaxDepth) {
        // A constructor that throws gets no destructor call, so the increment has to be taken back
        // here.
        --depth;
        throw ValueError("template recursion is too deep");
      }
    }
    ~Deeper() { --depth; }
  };

  template <class F>
  auto located(std::size_t pos, F&& f) -> decltype(f()) {
    // Runs f and adds a source position to any error leaving it. Nested calls mean the innermost
    // position is the one reported.
    try {
      return f();
    } catch (const Located&) {
      throw;
    } catch (const Error& e) {
      throw_located(e, "template error at " + describe_position(program_.source, pos) + ": " + e.what());
    } catch (const nlohmann::json::exception& e) {
      throw_located(TypeError(e.what()), "template error at " + describe_position(program_.source, pos) + ": " + e.what());
    }
  }

  // The first statement that returns break_ or continue_ ends the body, and the statements after
  // it are not rendered.
  Flow render_body(const Body& body, Frame& frame, std::string& out) {
    for (const auto& s : body) {
      Flow flow = located(s->pos, [&] { return render_stmt(*s, frame, out); });
      if (flow != Flow::normal) return flow;
    }
    return Flow::normal;
  }

  Flow render_stmt(const Stmt& s, Frame& frame, std::string& out) {
    Deeper deeper(depth_);
    switch (s.kind) {
      case Stmt::Kind::text: emit(out, s.text); return Flow::normal;
      case Stmt::Kind::output: emit(out, to_text(eval(*s.expr, frame))); return Flow::normal;
      // Tests run in order and stop at the first truthy one. The branch uses the same frame, so a
      // set inside it stays visible afterwards, and its Flow is returned so that a break inside an
      // if reaches the loop.
      case Stmt::Kind::if_:
        for (const auto& [test, branch] : s.branches)
          if (truthy(eval(*test, frame))) return render_body(branch, frame, out);
        return render_body(s.else_body, frame, out);
      case Stmt::Kind::for_: render_for(s, frame, out); return Flow::normal;
      case Stmt::Kind::set: render_set(s, frame); return Flow::normal;
      case Stmt::Kind::set_block: {
        // The body is rendered into its own string, not into out. Its text is charged to the
        // budget here and again if the variable is later printed.
        std::string text;
        render_body(s.body, frame, text);
        frame.vars[s.targets[0]] = Value::of(std::move(text));
        return Flow::normal;
      }
      // The macro is an ordinary variable of the current frame, so one defined in a loop body
      // disappears with that iteration.
      case Stmt::Kind::macro: frame.vars[s.text] = make_macro(s); return Flow::normal;
      case Stmt::Kind::call_block: emit(out, to_text(call_with_caller(s, frame))); return Flow::normal;
      case Stmt::Kind::break_: return Flow::break_;
      case Stmt::Kind::continue_: return Flow::continue_;
    }
    return Flow::normal;
  }

  static void emit(std::string& out, const std::string& text) {
    // Charged before appending, so a refused piece of text never enlarges the output.
    spend_bytes(text.size());
    out += text;
  }

  // A single target takes the value whole, while several unpack it. Both count checks precede the
  // first assignment, so a mismatch leaves the frame unchanged: targets a, b with [1, 2, 3] throw
  // and set neither.
  static void bind(Frame& frame, const std::vector<std::string>& targets, const Value& value) {
    if (targets.size() == 1) {
      frame.vars[targets[0]] = value;
      return;
    }
    std::vector<Value> parts = iterate(value);
    if (parts.size() < targets.size())
      throw ValueError("not enough values to unpack (expected " + std::to_string(targets.size()) + ", got " +
                       std::to_string(parts.size()) + ")");
    if (parts.size() > targets.size())
      throw ValueError("too many values to unpack (expected " + std::to_string(targets.size()) + ")");
    for (std::size_t i = 0; i < targets.size(); ++i) frame.vars[targets[i]] = parts[i];
  }

  void render_set(const Stmt& s, Frame& frame) {
    Value value = eval(*s.expr, frame);
    // A plain set writes to the current frame only. Inside a loop it is therefore lost after the
    // iteration and does not alter an outer variable of the same name.
    if (s.attribute.empty()) return bind(frame, s.targets, value);
    // The lookup climbs through outer frames and the object found is changed in place, which is
    // how a loop body can hand a result to code after the loop.
    const Value* target = frame.find(s.targets[0]);
    if (!target || target->kind() != Value::Kind::object || !target->obj().is_namespace)
      throw TypeError("cannot assign attribute on non-namespace object");
    target->obj().set(s.attribute, std::move(value));
  }

  // The filter runs over the whole list before the first iteration, so index and length count kept
  // items only: [1, 2, 3, 4] filtered for even numbers gives a loop of length 2.
  std::vector<Value> loop_items(const Stmt& s, Frame& frame) {
    Value iterable = eval(*s.expr, frame);
    std::vector<Value> items = located(s.expr->pos, [&] { return iterate(iterable); });
    if (!s.filter) return items;
    std::vector<Value> kept;
    for (auto& item : items) {
      // A fresh scope per item keeps the targets out of the surrounding frame. No loop object is
      // set here, so the name loop in a filter means that of an enclosing loop, if there is one.
      Frame scope{&frame, {}};
      bind(scope, s.targets, item);
      if (truthy(eval(*s.filter, scope))) kept.push_back(std::move(item));
    }
    return kept;
  }

  // Requires i < items.size(). With three items and i = 1, index is 2, revindex0 is 3 - 1 - 1 = 1
  // and revindex is 2.
  static std::shared_ptr<Object> loop_object(const std::vector<Value>& items, std::size_t i) {
    auto loop = std::make_shared<Object>();
    const auto n = static_cast<std::int64_t>(items.size());
    const auto k = static_cast<std::int64_t>(i);
    loop->set("index0", Value::of(k));
    loop->set("index", Value::of(k + 1));
    loop->set("revindex0", Value::of(n - k - 1));
    loop->set("revindex", Value::of(n - k));
    loop->set("first", Value::of(i == 0));
    loop->set("last", Value::of(k == n - 1));
    loop->set("length", Value::of(n));
    loop->set("depth", Value::of(1));
    loop->set("depth0", Value::of(0));
    loop->set("previtem", i > 0 ? items[i - 1] : Value::undefined("there is no previous item"));
    loop->set("nextitem", k + 1 < n ? items[i + 1] : Value::undefined("there is no next item"));
    loop->set("cycle", Value::function("loop.cycle", [k](CallArgs& args) {
      // Also keeps the modulo below from dividing by zero. With two arguments, the third iteration
      // has k = 2 and takes 2 % 2 = 0, the first argument.
      if (args.positional.empty()) throw TypeError("no items for cycling given");
      return args.positional[static_cast<std::size_t>(k) % args.positional.size()];
    }));
    return loop;
  }

  void render_for(const Stmt& s, Frame& frame, std::string& out) {
    std::vector<Value> items = loop_items(s, frame);
    for (std::size_t i = 0; i < items.size(); ++i) {
      spend_turn();
      // Each iteration gets a new frame, so nothing set in one turn is seen in the next.
      Frame scope{&frame, {}};
      scope.vars["loop"] = Value::object(loop_object(items, i));
      bind(scope, s.targets, items[i]);
      // continue_ needs no handling, as it has already cut the body short and the loop simply
      // moves on.
      if (render_body(s.body, scope, out) == Flow::break_) break;
    }
    // Depends on the filtered list, so the else body also runs when the filter rejected every
    // item, but not after a break.
    if (items.empty()) render_body(s.else_body, frame, out);
  }

  // ---- macros ----

  // Macros see the template's top level at call time, their arguments, varargs, kwargs and,
  // from a call block, caller (passed as a keyword argument, as Jinja does).
  Value make_macro(const Stmt& macro) {
    // The closure refers to this renderer and to the macro's node without owning either.
    return Value::function(macro.text, [this, &macro](CallArgs& args) { return call_macro(macro, args); });
  }

  Value call_macro(const Stmt& macro, CallArgs& args) {
    spend_turn();
    Deeper deeper(depth_);
    // The parent is root_, not the caller's frame, so loop variables at the call site are
    // invisible unless passed as arguments.
    Frame scope{&root_, {}};
    Record varargs = Record::array();
    // Positional arguments fill the parameters in order and the surplus goes to varargs: calling
    // m(a, b) as m(1, 2, 3) gives a = 1, b = 2 and varargs [3].
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
      if (i < macro.params.size()) {
        scope.vars[macro.params[i].name] = args.positional[i];
      } else {
        varargs.push_back(args.positional[i].to_record());
      }
    }
    Record kwargs = Record::object();
    for (auto& [key, value] : args.keywords) {
      const std::string& name = key;  // clang 14 cannot capture a structured binding
      auto param = std::find_if(macro.params.begin(), macro.params.end(), [&](const Param& p) { return p.name == name; });
      // Tested first, so that caller is bound as a variable even when the macro does not declare
      // it, instead of being converted into kwargs.
      if (key == "caller") {
        scope.vars["caller"] = value;
      } else if (param == macro.params.end()) {
        kwargs[key] = value.to_record();
      } else if (scope.vars.count(key)) {
        // Reached when a positional argument has already filled the parameter, as in m(1, a=2), or
        // when the same keyword comes twice.
        throw TypeError("macro '" + macro.text + "' got multiple values for argument '" + key + "'");
      } else {
        scope.vars[key] = value;
      }
    }
    // Defaults are evaluated at each call, after all given arguments are bound, so they can use
    // those and earlier defaults. A parameter with neither argument nor default becomes undefined
    // rather than an error.
    for (const auto& p : macro.params) {
      if (scope.vars.count(p.name)) continue;
      scope.vars[p.name] = p.default_value ? eval(*p.default_value, scope)
                                           : Value::undefined("parameter '" + p.name + "' was not provided");
    }
    scope.vars["varargs"] = Value::of(std::move(varargs));
    scope.vars["kwargs"] = Value::of(std::move(kwargs));
    std::string out;
    render_body(macro.body, scope, out);
    return Value::of(std::move(out));
  }

  Value call_with_caller(const Stmt& s, Frame& frame) {
    const Expr& call = *s.expr;
    Value callee = eval(*call.args[0], frame);
    // The caller function refers to frame and may be stored somewhere that outlives it. The shared
    // flag lets a late call throw instead of using a dead frame.
    auto alive = std::make_shared<bool>(true);
    Value caller = Value::function("caller", [this, &s, &frame, alive](CallArgs& args) {
      if (!*alive) throw ValueError("caller() used after its call block ended");
      spend_turn();
      // Unlike a macro body, the call block's body sees the variables around it, because its
      // parent is the frame where the block stands.
      Frame scope{&frame, {}};
      for (std::size_t i = 0; i < s.params.size(); ++i) {
        const Param& p = s.params[i];
        scope.vars[p.name] = i < args.positional.size() ? args.positional[i]
                             : p.default_value        ? eval(*p.default_value, scope)
                                                      : Value::undefined("parameter '" + p.name + "' was not provided");
      }
      // Keywords are written last and override positional values and defaults. Names that are not
      // parameters simply become variables of the body.
      for (auto& [key, value] : args.keywords) scope.vars[key] = value;
      std::string out;
      render_body(s.body, scope, out);
      return Value::of(std::move(out));
    });
    // Clears the flag on every way out, including when the macro throws.
    struct Expire {
      std::shared_ptr<bool> flag;
      ~Expire() { *flag = false; }
    } expire{alive};
    if (callee.is_undefined()) callee.fail_undefined();
    if (callee.kind() != Value::Kind::function) throw TypeError("'" + type_name(callee) + "' object is not callable");
    CallArgs args = eval_args(call, frame);
    args.keywords.emplace_back("caller", std::move(caller));
    return callee.fn()(args);
  }

  // ---- expressions ----

  CallArgs eval_args(const Expr& e, Frame& frame) {
    CallArgs args;
    // Starts at 1 because args[0] holds the callee, or the subject of a filter or test, which the
    // caller evaluates itself.
    for (std::size_t i = 1; i < e.args.size(); ++i) args.positional.push_back(eval(*e.args[i], frame));
    for (const auto& [key, value] : e.keywords) args.keywords.emplace_back(key, eval(*value, frame));
    return args;
  }

  // An omitted part and one that evaluates to none both give nullopt, so x[none:2] and x[:2] are
  // treated alike.
  std::optional<std::int64_t> slice_part(const ExprPtr& part, Frame& frame) {
    if (!part) return std::nullopt;
    Value v = eval(*part, frame);
    if (v.is_none()) return std::nullopt;
    return as_int(v, "slice indices");
  }

  Value eval(const Expr& e, Frame& frame) {
    // Stands outside located, so a depth or step error raised here is reported at the position of
    // the enclosing node.
    Deeper deeper(depth_);
    return located(e.pos, [&] { return eval_node(e, frame); });
  }

  Value eval_node(const Expr& e, Frame& frame) {
    switch (e.kind) {
      case Expr::Kind::literal: return e.value;
      case Expr::Kind::name: {
        const Value* v = frame.find(e.name);
        // An unknown name yields an undefined value carrying this message, not an immediate error,
        // so tests and filters can still receive it.
        return v ? *v : Value::undefined("'" + e.name + "' is undefined");
      }
      case Expr::Kind::list: {
        std::vector<Value> items;
        for (const auto& item : e.args) items.push_back(eval(*item, frame));
        return make_list(items);
      }
      case Expr::Kind::dict: {
        Record map = Record::object();
        // args alternates keys and values. A repeated key keeps the later value.
        for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
          Value key = eval(*e.args[i], frame);
          if (!key.is_string()) throw TypeError("map keys must be strings, not '" + type_name(key) + "'");
          map[key.data().get<std::string>()] = eval(*e.args[i + 1], frame).to_record();
        }
        return Value::of(std::move(map));
      }
      case Expr::Kind::get_attr: return get_attr(eval(*e.args[0], frame), e.name);
      case Expr::Kind::get_item: return get_item(eval(*e.args[0], frame), eval(*e.args[1], frame));
      case Expr::Kind::slice: {
        Value obj = eval(*e.args[0], frame);
        return slice(obj, slice_part(e.args[1], frame), slice_part(e.args[2], frame), slice_part(e.args[3], frame));
      }
      case Expr::Kind::call: {
        Value callee = eval(*e.args[0], frame);
        if (callee.is_undefined()) callee.fail_undefined();
        if (callee.kind() != Value::Kind::function) throw TypeError("'" + type_name(callee) + "' object is not callable");
        CallArgs args = eval_args(e, frame);
        return callee.fn()(args);
      }
      case Expr::Kind::filter: {
        Value subject = eval(*e.args[0], frame);
        CallArgs args = eval_args(e, frame);
        return find_filter(e.name)(subject, args);
      }
      case Expr::Kind::test: {
        Value subject = eval(*e.args[0], frame);
        CallArgs args = eval_args(e, frame);
        // Comparing with negated flips the result for a negated test: true != true gives false.
        return Value::of(find_test(e.name)(subject, args) != e.negated);
      }
      case Expr::Kind::unary: {
        Value v = eval(*e.args[0], frame);
        if (e.name == "not") return Value::of(!truthy(v));
        if (e.name == "-") return negate(v);
        // The remaining unary operator negates twice, which restores the number and accepts just
        // the operands that negate accepts.
        return negate(negate(v));
      }
      case Expr::Kind::binary: return binary_op(e.name, eval(*e.args[0], frame), eval(*e.args[1], frame));
      case Expr::Kind::compare: return Value::of(eval_compare(e, frame));
      // and and or return one of the operands, not a boolean, and skip the right side when the
      // left decides: 0 and 5 gives 0, 0 or 5 gives 5.
      case Expr::Kind::logic_and: {
        Value left = eval(*e.args[0], frame);
        return truthy(left) ? eval(*e.args[1], frame) : left;
      }
      case Expr::Kind::logic_or: {
        Value left = eval(*e.args[0], frame);
        return truthy(left) ? left : eval(*e.args[1], frame);
      }
      // args holds the value, the test and the optional else part, in that order. The test is
      // evaluated first, then only the chosen side.
      case Expr::Kind::condition:
        if (truthy(eval(*e.args[1], frame))) return eval(*e.args[0], frame);
        return e.args[2] ? eval(*e.args[2], frame) : Value::undefined("the condition was false and there is no else");
    }
    return Value();
  }

  // Handles chains pair by pair and stops at the first false one. In 1 < 3 < 2 the first pair
  // holds, 3 becomes the left side, and 3 < 2 fails. A middle operand is evaluated once.
  bool eval_compare(const Expr& e, Frame& frame) {
    Value left = eval(*e.args[0], frame);
    for (std::size_t i = 0; i < e.ops.size(); ++i) {
      Value right = eval(*e.args[i + 1], frame);
      const std::string& op = e.ops[i];
      bool ok;
      if (op == "==") ok = equal(left, right);
      else if (op == "!=") ok = !equal(left, right);
      else if (op == "in") ok = contains(right, left);
      else if (op == "not in") ok = !contains(right, left);
      else {
        int c = compare(left, right, op);
        // A result of 2 has to fail all four orderings; without the explicit test, > and >= would
        // accept it as greater.
        ok = c != 2 && (op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0);
      }
      if (!ok) return false;
      left = std::move(right);
    }
    return true;
  }
};

}  // namespace

// Charges bytes times count, so 10 bytes repeated 1000 times cost 10000. The checked arithmetic
// throws where a wrapped total could look small enough to pass.
void spend_bytes(std::uint64_t bytes, std::uint64_t count) {
  if (!current_budget) return;
  std::uint64_t total = checked_add(current_budget->bytes, checked_mul(bytes, count));
  if (total > kMaxRenderBytes)
    throw ValueError("the template makes more than " + std::to_string(kMaxRenderBytes >> 20) + " MiB of text and values");
  // Stored only after the limit test, so a refused charge leaves the budget as it was.
  current_budget->bytes = total;
}

void spend_step() {
  // Counts first and compares afterwards, so exactly kMaxRenderSteps steps are allowed.
  if (current_budget && ++current_budget->steps > kMaxRenderSteps)
    throw ValueError("the template takes more than " + std::to_string(kMaxRenderSteps) + " steps");
}

void spend_turn() {
  if (current_budget && ++current_budget->turns > kMaxRenderTurns)
    throw ValueError("the template takes more than " + std::to_string(kMaxRenderTurns) + " loop turns and macro calls");
}

// Estimates a deep copy as sizeof(Record) per node plus the lengths of strings and keys: {"ab":
// "xyz"} costs two nodes and 5 bytes. An explicit stack replaces recursion, so deep nesting cannot
// exhaust the call stack.
void spend_copy(const Record& record) {
  std::uint64_t bytes = 0;
  std::vector<std::pair<const Record*, int>> pending{{&record, 1}};
  while (!pending.empty()) {
    auto [r, depth] = pending.back();
    pending.pop_back();
    // The outermost value is level 1. This limit applies even when no budget is open.
    if (depth > kMaxJsonDepth)
      throw ValueError("a value is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    bytes += sizeof(Record);
    if (r->is_string()) {
      bytes += r->get_ref<const std::string&>().size();
    } else if (r->is_array()) {
      for (const auto& item : *r) pending.emplace_back(&item, depth + 1);
    } else if (r->is_object()) {
      for (const auto& item : r->items()) {
        bytes += item.key().size();
        pending.emplace_back(&item.value(), depth + 1);
      }
    }
  }
  spend_bytes(bytes);
}

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw ValueError("size overflow");
  return r;
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw ValueError("size overflow");
  return r;
}

// The caller knows only the base type Error, so the kind string selects the concrete type to throw
// and handlers for that type still match. A kind not listed becomes a ValueError.
void throw_located(const Error& error, const std::string& message) {
  std::string_view kind = error.kind();
  if (kind == "TypeError") throw LocatedError<TypeError>(message);
  if (kind == "ZeroDivisionError") throw LocatedError<ZeroDivisionError>(message);
  if (kind == "KeyError") throw LocatedError<KeyError>(message);
  if (kind == "IndexError") throw LocatedError<IndexError>(message);
  if (kind == "RuntimeError") throw LocatedError<RuntimeError>(message);
  throw LocatedError<ValueError>(message);
}

std::string render(const Program& program, const Record& context) {
  if (!context.is_object()) throw TypeError("template variables must be a map");
  // Opened before the Renderer is built, so whatever its constructor spends counts too. The
  // previous budget returns even if rendering throws.
  Spending spending;
  return Renderer(program, context).run();
}

// Parsing happens once, here, so syntax errors surface at construction and not at render time.
Template::Template(const std::string& template_text) : program_(std::make_unique<Program>(parse(template_text))) {}
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

// Every call builds a new Renderer, so variables set in one render do not carry over to the next.
// A moved-from Template has a null program_ and must not be rendered.
std::string Template::render(const Record& context) const { return jinja::render(*program_, context); }

}  // namespace tarnix::runtime::jinja
