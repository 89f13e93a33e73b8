// Values and Python's semantics over them: truth, str(), ==, ordering, arithmetic.
#include <cmath>
#include <limits>

#include "core/literal.h"
#include "core/unicode.h"
#include "runtime/text/jinja_internal.h"

namespace tarnix::runtime::jinja {

// Linear scan over attrs; a missing name gives nullptr, which stays distinct from a name that is
// present but holds an undefined Value.
const Value* Object::find(std::string_view name) const {
  for (const auto& [key, value] : attrs)
    if (key == name) return &value;
  return nullptr;
}

// Overwriting keeps the name at its old position and a new name goes last, so attrs holds no
// duplicate names and to_text() prints them in order of first assignment.
void Object::set(const std::string& name, Value value) {
  for (auto& [key, slot] : attrs) {
    if (key == name) {
      slot = std::move(value);
      return;
    }
  }
  attrs.emplace_back(name, std::move(value));
}

// The kind is not set here, so this relies on a default-built Value being undefined. The hint goes
// into name_, the field that holds the name of a function value, and becomes the whole error
// message in fail_undefined().
Value Value::undefined(std::string hint) {
  Value v;
  v.name_ = std::move(hint);
  return v;
}

Value Value::of(Record record) {
  auto owner = std::make_shared<const Record>(std::move(record));
  // The reference is taken before owner is moved from. It stays valid because moving a shared_ptr
  // leaves the Record at the same heap address.
  const Record& item = *owner;
  return view(std::move(owner), item);
}

// Only a raw pointer to item is stored, so item must be the Record that owner keeps alive or a
// part nested inside it. That lets a Value refer to one element of a large document without
// copying it.
Value Value::view(std::shared_ptr<const Record> owner, const Record& item) {
  Value v;
  v.kind_ = Kind::data;
  v.owner_ = std::move(owner);
  v.data_ = &item;
  return v;
}

Value Value::object(std::shared_ptr<Object> object) {
  Value v;
  v.kind_ = Kind::object;
  v.object_ = std::move(object);
  return v;
}

Value Value::function(std::string name, Function fn) {
  Value v;
  v.kind_ = Kind::function;
  v.name_ = std::move(name);
  // Each call allocates its own callable. equal() compares functions by address, so two values
  // built separately from the same code are not equal.
  v.fn_ = std::make_shared<const Function>(std::move(fn));
  return v;
}

Record Value::to_record() const {
  switch (kind_) {
    // The charge comes before the copy, so if spend_copy throws, nothing has been duplicated yet.
    case Kind::data: spend_copy(*data_); return *data_;
    case Kind::undefined: fail_undefined();
    default: throw TypeError("a " + type_name(*this) + " cannot be stored in a list, a map or JSON");
  }
}

void Value::fail_undefined() const {
  throw ValueError(name_.empty() ? std::string("value is undefined") : name_);
}

namespace {

// Exactly one of i and d is meaningful, chosen by floating. Check the flag before reading i,
// because it stays 0 for a floating number.
struct Number {
  bool floating = false;
  std::int64_t i = 0;
  double d = 0;
  double as_double() const { return floating ? d : static_cast<double>(i); }
};

// Booleans count as numbers, as in Python, so true + true gives 2 and true == 1 holds.
bool is_number(const Value& v) {
  return v.is_data() && (v.data().is_number() || v.data().is_boolean());
}

Number number(const Value& v) {
  const Record& r = v.data();
  Number n;
  if (r.is_boolean()) {
    n.i = r.get<bool>() ? 1 : 0;
  } else if (r.is_number_float()) {
    n.floating = true;
    // Unsigned values above the int64 maximum cannot fit in i, so the next branch turns them into
    // doubles. They then follow the floating rules everywhere, at the price of exactness: 2^63 + 1
    // becomes 2^63.
    n.d = r.get<double>();
  } else if (r.is_number_unsigned() && r.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    n.floating = true;
    n.d = static_cast<double>(r.get<std::uint64_t>());
  } else {
    n.i = r.get<std::int64_t>();
  }
  return n;
}

// op follows the convention of the compiler's overflow builtins: it stores the result through the
// pointer and returns true on overflow. Python's integers grow without limit; here an overflow
// becomes a ValueError instead of a wrapped result.
template <class Op>
std::int64_t checked(Op op, std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (op(a, b, &r)) throw ValueError("integer overflow");
  return r;
}
constexpr auto add = [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_add_overflow(a, b, r); };
constexpr auto sub = [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_sub_overflow(a, b, r); };
constexpr auto mul = [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_mul_overflow(a, b, r); };

// C++ division truncates toward zero while Python floors, so an inexact quotient of operands with
// different signs is lowered by one: -7 / 2 gives -3, then -4. The minimum divided by -1 is
// refused first because its quotient does not fit. b must not be zero; arithmetic() checks that.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1) throw ValueError("integer overflow");
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Squares the base once per bit of exp and multiplies in the powers whose bit is set. For 3 ** 5
// the result goes 1, 3, 3, 243 while the base goes 3, 9, 81. A negative exp would return 1, so the
// caller sends those to std::pow.
std::int64_t int_pow(std::int64_t base, std::int64_t exp) {
  std::int64_t result = 1;
  while (exp > 0) {
    if (exp & 1) result = checked(mul, result, base);
    exp >>= 1;
    // The last squaring is skipped because nothing would use it, yet it could overflow. For 2 **
    // 32 the base has reached 2^32 when the final bit is consumed; one more squaring would throw
    // although the answer fits.
    if (exp > 0) base = checked(mul, base, base);
  }
  return result;
}

// op must be one of / + - * ** // %. The last return of each half handles whatever was not matched
// earlier, so an operator added to the callers needs its own branch here or it is computed as a
// remainder.
Value arithmetic(std::string_view op, const Number& a, const Number& b) {
  if (op == "/") {
    // True division works in doubles even for two integers, so 6 / 3 is 2.0. This one test also
    // catches a zero given as false or -0.0.
    if (b.as_double() == 0) throw ZeroDivisionError("division by zero");
    return Value::of(a.as_double() / b.as_double());
  }
  if (!a.floating && !b.floating) {
    if (op == "+") return Value::of(checked(add, a.i, b.i));
    if (op == "-") return Value::of(checked(sub, a.i, b.i));
    if (op == "*") return Value::of(checked(mul, a.i, b.i));
    // A negative exponent leaves the integers: 2 ** -1 gives the double 0.5.
    if (op == "**") return b.i >= 0 ? Value::of(int_pow(a.i, b.i)) : Value::of(std::pow(a.as_double(), b.as_double()));
    if (b.i == 0) throw ZeroDivisionError("integer division or modulo by zero");
    std::int64_t q = floor_div(a.i, b.i);
    if (op == "//") return Value::of(q);
    // With the floored quotient, -7 % 3 has q = -3 and gives -7 + 9 = 2.
    return Value::of(a.i - q * b.i);  // "%": the sign of the divisor, as Python
  }
  double x = a.as_double(), y = b.as_double();
  if (op == "+") return Value::of(x + y);
  if (op == "-") return Value::of(x - y);
  if (op == "*") return Value::of(x * y);
  if (op == "**") return Value::of(std::pow(x, y));
  if (y == 0) throw ZeroDivisionError("float division by zero");
  if (op == "//") return Value::of(std::floor(x / y));
  double m = std::fmod(x, y);
  // fmod takes the sign of x, so a nonzero remainder whose sign differs from the divisor's is
  // shifted by y: for -7.5 % 2 it is -1.5, then 0.5.
  if (m != 0 && ((m < 0) != (y < 0))) m += y;
  return Value::of(m);
}

Value repeat(const Value& sequence, const Value& count) {
  // A zero or negative count gives an empty result, as in Python. Reading .i directly is valid
  // because binary_op() has checked that count is integral.
  std::int64_t n = std::max<std::int64_t>(0, number(count).i);
  if (sequence.is_string()) {
    const std::string& s = sequence.data().get_ref<const std::string&>();
    // Charged before reserve(), so a refused size never reaches the allocator.
    spend_bytes(s.size(), static_cast<std::uint64_t>(n));
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) out += s;
    return Value::of(out);
  }
  const Record& list = sequence.data();
  if (!list.empty()) {
    // The slots of the whole result are charged in one call, and the list once more per
    // repetition: [1, 2, 3] * 4 charges 12 records, then the list four times. Both come before the
    // first element is copied.
    spend_bytes(sizeof(Record), checked_mul(list.size(), static_cast<std::uint64_t>(n)));
    for (std::int64_t k = 0; k < n; ++k) spend_copy(list);
  }
  Record out = Record::array();
  for (std::int64_t k = 0; k < n; ++k)
    for (const auto& item : list) out.push_back(item);
  return Value::of(std::move(out));
}

Value concatenate(const std::string& a, const std::string& b) {
  spend_bytes(checked_add(a.size(), b.size()));
  return Value::of(a + b);
}

bool is_integral_number(const Value& v) { return is_number(v) && !number(v).floating; }

[[noreturn]] void unsupported(std::string_view op, const Value& a, const Value& b) {
  throw TypeError("unsupported operand type(s) for " + std::string(op) + ": '" + type_name(a) + "' and '" +
                  type_name(b) + "'");
}

}  // namespace

bool truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::undefined: return false;
    case Value::Kind::object:
    case Value::Kind::function: return true;
    case Value::Kind::data: break;
  }
  const Record& r = v.data();
  switch (r.type()) {
    case Record::value_t::null: return false;
    case Record::value_t::boolean: return r.get<bool>();
    case Record::value_t::string: return !r.get_ref<const std::string&>().empty();
    case Record::value_t::array:
    case Record::value_t::object: return !r.empty();
    case Record::value_t::number_float: return r.get<double>() != 0;
    case Record::value_t::number_integer:
    // An unsigned value above the int64 maximum changes sign in this conversion but cannot become
    // zero, so the test still holds.
    case Record::value_t::number_unsigned: return r.get<std::int64_t>() != 0;
    default: return true;
  }
}

std::string type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::undefined: return "Undefined";
    case Value::Kind::object: return v.obj().is_namespace ? "Namespace" : "LoopContext";
    case Value::Kind::function: return "function";
    case Value::Kind::data: break;
  }
  switch (v.data().type()) {
    case Record::value_t::null: return "NoneType";
    case Record::value_t::boolean: return "bool";
    case Record::value_t::string: return "str";
    case Record::value_t::array: return "list";
    case Record::value_t::object: return "dict";
    case Record::value_t::number_float: return "float";
    // Signed and unsigned integers are both "int", so the storage type never shows in error
    // messages.
    default: return "int";
  }
}

// An undefined value prints as nothing rather than failing, which is also what lets "~" accept it
// in binary_op().
std::string to_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::undefined: return "";
    case Value::Kind::data: return as_text(v.data());
    case Value::Kind::function: return "<function " + v.name() + ">";
    case Value::Kind::object: break;
  }
  std::string out = v.obj().is_namespace ? "<Namespace {" : "<LoopContext {";
  bool first = true;
  for (const auto& [key, value] : v.obj().attrs) {
    if (!first) out += ", ";
    first = false;
    out += quoted_literal(key) + ": " + (value.is_data() ? repr_value(value.data()) : to_text(value));
  }
  return out + "}>";
}

// Values of different kinds are unequal, never an error, and all undefined values are equal
// whatever their hint. Objects and functions compare by identity, not by content.
bool equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::undefined: return true;
    case Value::Kind::object: return a.object_ptr() == b.object_ptr();
    case Value::Kind::function: return &a.fn() == &b.fn();
    case Value::Kind::data: break;
  }
  // Numbers are handled before the type check below, which would otherwise separate 1, 1.0 and
  // true. Two integers compare exactly; a mixed pair compares as doubles.
  if (is_number(a) && is_number(b)) {
    Number x = number(a), y = number(b);
    if (!x.floating && !y.floating) return x.i == y.i;
    return x.as_double() == y.as_double();
  }
  const Record& x = a.data();
  const Record& y = b.data();
  if (x.type() != y.type()) return false;
  if (x.is_array()) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!equal(a.child(x[i]), b.child(y[i]))) return false;
    return true;
  }
  if (x.is_object()) {
    if (x.size() != y.size()) return false;
    for (const auto& [key, item] : x.items()) {
      // The sizes match, so finding every key of x in y proves that both have the same keys; no
      // second pass over y is needed.
      auto it = y.find(key);
      if (it == y.end() || !equal(a.child(item), b.child(*it))) return false;
    }
    return true;
  }
  return x == y;
}

// Returns -1, 0 or 1 for less, equal or greater, and 2 when a NaN makes the pair unordered, so a
// caller must test for exact values and not just the sign. op only serves the error message.
int compare(const Value& a, const Value& b, std::string_view op) {
  if (is_number(a) && is_number(b)) {
    Number x = number(a), y = number(b);
    if (!x.floating && !y.floating) return x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
    double p = x.as_double(), q = y.as_double();
    if (std::isnan(p) || std::isnan(q)) return 2;  // unordered: every comparison is false
    return p < q ? -1 : p > q ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    // Compares bytes as unsigned values, which for UTF-8 is the same order as by code point, not
    // an alphabetical order of any language.
    int c = a.data().get_ref<const std::string&>().compare(b.data().get_ref<const std::string&>());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_data() && b.is_data() && a.data().is_array() && b.data().is_array()) {
    const Record& x = a.data();
    const Record& y = b.data();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      Value p = a.child(x[i]), q = b.child(y[i]);
      // The first unequal pair decides: [1, 5] against [2, 0] gives -1 from 1 and 2 alone. If that
      // pair has no order, its element types appear in the TypeError.
      if (!equal(p, q)) return compare(p, q, op);
    }
    // One list is a prefix of the other here, so the shorter one is less and equal lengths mean
    // equality.
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  if (a.is_undefined()) a.fail_undefined();
  if (b.is_undefined()) b.fail_undefined();
  throw TypeError("'" + std::string(op) + "' not supported between instances of '" + type_name(a) + "' and '" +
                  type_name(b) + "'");
}

// An undefined container holds nothing, so the answer is false before item is looked at. A string
// tests for a substring, which makes the empty string a member of every string; a dict tests its
// keys, and a key that is not a string is simply absent.
bool contains(const Value& container, const Value& item) {
  if (container.is_undefined()) return false;
  if (container.is_string()) {
    if (!item.is_string())
      throw TypeError("'in <string>' requires string as left operand, not " + type_name(item));
    return container.data().get_ref<const std::string&>().find(item.data().get_ref<const std::string&>()) !=
           std::string::npos;
  }
  if (container.is_data() && container.data().is_object())
    return item.is_string() && container.data().contains(item.data().get_ref<const std::string&>());
  if (container.is_data() && container.data().is_array()) {
    // Membership follows equal(), so 1.0 is found in [1].
    for (const auto& element : container.data())
      if (equal(container.child(element), item)) return true;
    return false;
  }
  throw TypeError("argument of type '" + type_name(container) + "' is not iterable");
}

// An undefined value yields no items, so a loop over it is skipped, whereas null or a number
// throws. A dict yields its keys, not its values.
std::vector<Value> iterate(const Value& v) {
  std::vector<Value> items;
  if (v.is_undefined()) return items;
  if (v.is_data()) {
    const Record& r = v.data();
    if (r.is_array()) {
      items.reserve(r.size());
      for (const auto& item : r) items.push_back(v.child(item));
      return items;
    }
    if (r.is_object()) {
      for (const auto& [key, item] : r.items()) items.push_back(Value::of(key));
      return items;
    }
    if (r.is_string()) {
      // Splits by code point, not by byte, so a two-byte character comes out as one whole item.
      for (char32_t cp : unicode::decode(r.get_ref<const std::string&>())) items.push_back(Value::of(unicode::encode(cp)));
      return items;
    }
  }
  throw TypeError("'" + type_name(v) + "' object is not iterable");
}

Value make_list(const std::vector<Value>& items) {
  Record list = Record::array();
  // to_record() throws for undefined values, objects and functions, so one such item fails the
  // whole list.
  for (const auto& item : items) list.push_back(item.to_record());
  return Value::of(std::move(list));
}

// Booleans pass as 1 or 0. Floats are refused even when whole, and so are integers above the int64
// maximum, which number() represents as floating.
std::int64_t as_int(const Value& v, const char* what) {
  if (!is_integral_number(v))
    throw TypeError(std::string(what) + " must be an integer, not '" + type_name(v) + "'");
  return number(v).i;
}

Value binary_op(std::string_view op, const Value& a, const Value& b) {
  // Must stay ahead of the undefined checks: "a" ~ undefined gives "a", while the other operators
  // raise an error for an undefined operand.
  if (op == "~") return concatenate(to_text(a), to_text(b));
  if (a.is_undefined()) a.fail_undefined();
  if (b.is_undefined()) b.fail_undefined();
  if (is_number(a) && is_number(b)) return arithmetic(op, number(a), number(b));
  if (op == "+" && a.is_data() && b.is_data()) {
    if (a.is_string() && b.is_string())
      return concatenate(a.data().get_ref<const std::string&>(), b.data().get_ref<const std::string&>());
    if (a.data().is_array() && b.data().is_array()) {
      spend_copy(a.data());
      spend_copy(b.data());
      Record out = a.data();
      for (const auto& item : b.data()) out.push_back(item);
      return Value::of(std::move(out));
    }
    // A string or list on the left gets Python's concatenation message; other mismatches fall
    // through to the general error at the end.
    if (a.is_string() || a.data().is_array())
      throw TypeError("can only concatenate " + type_name(a) + " (not \"" + type_name(b) + "\") to " + type_name(a));
  }
  if (op == "*") {
    auto repeatable = [](const Value& v) { return v.is_string() || (v.is_data() && v.data().is_array()); };
    // The count may stand on either side and may be a boolean, but 2.0 is refused, as in Python.
    if (repeatable(a) && is_integral_number(b)) return repeat(a, b);
    if (repeatable(b) && is_integral_number(a)) return repeat(b, a);
  }
  if (op == "%" && a.is_string()) throw ValueError("'%' string formatting is not supported");
  unsupported(op, a, b);
}

Value negate(const Value& v) {
  if (!is_number(v)) {
    if (v.is_undefined()) v.fail_undefined();
    throw TypeError("bad operand type for unary -: '" + type_name(v) + "'");
  }
  Number n = number(v);
  if (n.floating) return Value::of(-n.d);
  // The minimum has no positive counterpart in int64, so negating it would overflow.
  if (n.i == std::numeric_limits<std::int64_t>::min()) throw ValueError("integer overflow");
  return Value::of(-n.i);
}

}  // namespace tarnix::runtime::jinja
