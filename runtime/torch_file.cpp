/*
 * Reads and writes PyTorch's zip-based files without Python. Loading checks the zip signature,
 * takes record sizes from the archive's directory, runs data.pkl through a small stack machine
 * that builds shared nodes and pulls in storages on demand, then copies the node graph into a
 * TorchValue under a depth limit and a budget. Saving goes the other way: a pickler writes the
 * value as opcodes and collects its tensors, whose bytes follow as records named by their position
 * in that collection. The storage class table and the opcode constants serve both directions, and
 * the public functions add the path to the errors raised below them.
 */
#include "runtime/torch_file.h"

#include <caffe2/serialize/inline_container.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/errors.h"
#include "core/files.h"

namespace tarnix::runtime {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// TorchValue

TorchValue::TorchValue(const TensorMap& tensors) : value_(std::in_place_index<8>) {
  // Alternative 8 is the dict, the same position that dict() and kind_name() use. The entries are
  // tensor handles, so building the value copies no tensor data.
  auto& items = std::get<8>(value_);
  items.reserve(tensors.size());
  for (const auto& item : tensors) items.emplace_back(item.key(), item.value());
}

// Indexes the names by the variant's alternative, so this list must keep the order of value_'s
// alternatives. Index 7, for instance, is a tuple, which has the same C++ type as the list at
// index 6.
const char* TorchValue::kind_name() const {
  static constexpr const char* names[] = {"None", "bool",   "int",  "float", "str",
                                          "tensor", "list", "tuple", "dict"};
  return names[value_.index()];
}

namespace {

// Being noreturn lets the accessors below check the kind in one line and then read the variant by
// index.
[[noreturn]] void wrong_kind(const TorchValue& value, const char* wanted) {
  throw TypeError(std::string("expected ") + wanted + ", found " + value.kind_name());
}

}  // namespace

bool TorchValue::to_bool() const {
  if (kind() != Kind::Bool) wrong_kind(*this, "bool");
  return std::get<1>(value_);
}

std::int64_t TorchValue::to_int() const {
  if (kind() != Kind::Int) wrong_kind(*this, "int");
  return std::get<2>(value_);
}

// An int is accepted too, since Python code often saves 1 where a float is meant. Integers beyond
// 2^53 may be rounded. The reverse does not hold: to_int refuses a float, and a bool is refused by
// both.
double TorchValue::to_double() const {
  if (kind() == Kind::Int) return static_cast<double>(std::get<2>(value_));
  if (kind() != Kind::Float) wrong_kind(*this, "float");
  return std::get<3>(value_);
}

const std::string& TorchValue::to_string() const {
  if (kind() != Kind::String) wrong_kind(*this, "str");
  return std::get<4>(value_);
}

const torch::Tensor& TorchValue::tensor() const {
  if (kind() != Kind::Tensor) wrong_kind(*this, "tensor");
  return std::get<5>(value_);
}

// Lists and tuples are read through the same accessor because callers seldom care which one was
// saved. They share a C++ type, so std::get has to go by index here; a get by type would not
// compile.
const TorchValue::List& TorchValue::items() const {
  if (kind() == Kind::List) return std::get<6>(value_);
  if (kind() != Kind::Tuple) wrong_kind(*this, "list or tuple");
  return std::get<7>(value_);
}

const TorchValue::Dict& TorchValue::dict() const {
  if (kind() != Kind::Dict) wrong_kind(*this, "dict");
  return std::get<8>(value_);
}

// Keys of other kinds are skipped, not refused, so a dict with mixed keys can be searched. A value
// that is not a dict raises TypeError through dict(). The pointer refers into this value and is
// good only as long as it is neither changed nor destroyed.
const TorchValue* TorchValue::find(std::string_view key) const {
  for (const auto& [k, v] : dict())
    if (k.kind() == Kind::String && k.to_string() == key) return &v;
  return nullptr;
}

const TorchValue& TorchValue::at(std::string_view key) const {
  const TorchValue* value = find(key);
  if (!value) throw KeyError("'" + std::string(key) + "'");
  return *value;
}

// All or nothing: the first entry that is not a str key with a tensor raises, and no partial map
// is returned. The tensors are handles to the same memory as those in value.
TensorMap as_tensor_map(const TorchValue& value) {
  if (!value.is_dict()) throw TypeError(std::string("expected a dict of tensors, found ") + value.kind_name());
  TensorMap tensors;
  tensors.reserve(value.dict().size());
  for (const auto& [key, entry] : value.dict()) {
    if (key.kind() != TorchValue::Kind::String)
      throw TypeError(std::string("a key of the tensor map is ") + key.kind_name() + ", not str");
    const std::string& name = key.to_string();
    if (!entry.is_tensor()) throw TypeError("entry '" + name + "' holds " + entry.kind_name() + ", not a tensor");
    // A Dict is a sequence of pairs, so a value assembled by hand can carry the same key twice.
    // Raising here keeps one tensor from silently taking the other's place.
    if (tensors.contains(name)) throw ValueError("entry '" + name + "' appears twice");
    tensors.insert(name, entry.tensor());
  }
  return tensors;
}

namespace {

// ---------------------------------------------------------------------------------------------
// What both directions agree on

// Storage classes as pickles name them (module "torch").
struct StorageClass {
  const char* name;
  at::ScalarType dtype;
};
// Unpickler::global searches this by name and storage_class by dtype, so a row added here makes a
// dtype both loadable and savable. A dtype without a row is refused with an error in either
// direction.
constexpr StorageClass kStorageClasses[] = {
    {"FloatStorage", at::kFloat},         {"DoubleStorage", at::kDouble},
    {"HalfStorage", at::kHalf},           {"BFloat16Storage", at::kBFloat16},
    {"LongStorage", at::kLong},           {"IntStorage", at::kInt},
    {"ShortStorage", at::kShort},         {"CharStorage", at::kChar},
    {"ByteStorage", at::kByte},           {"BoolStorage", at::kBool},
    {"ComplexFloatStorage", at::kComplexFloat}, {"ComplexDoubleStorage", at::kComplexDouble},
};

namespace op {
constexpr char MARK = '(', STOP = '.', BINFLOAT = 'G', BININT = 'J', BININT1 = 'K', BININT2 = 'M',
               NONE = 'N', BINPERSID = 'Q', REDUCE = 'R', BINUNICODE = 'X', APPEND = 'a', BUILD = 'b',
               GLOBAL = 'c', APPENDS = 'e', BINGET = 'h', LONG_BINGET = 'j', EMPTY_LIST = ']',
               BINPUT = 'q', LONG_BINPUT = 'r', SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')',
               SETITEMS = 'u', EMPTY_DICT = '}';
// These lie above 0x7F and are negative where char is signed. Unpickler::load casts each byte to
// char before its switch, so both sides of the comparison have the same sign; comparing with an
// unsigned byte would miss them.
constexpr char PROTO = '\x80', TUPLE1 = '\x85', TUPLE2 = '\x86', TUPLE3 = '\x87', NEWTRUE = '\x88',
               NEWFALSE = '\x89', LONG1 = '\x8a', LONG4 = '\x8b', SHORT_BINUNICODE = '\x8c',
               BINUNICODE8 = '\x8d', STACK_GLOBAL = '\x93', MEMOIZE = '\x94', FRAME = '\x95';
}  // namespace op

constexpr const char* kAllowed =
    "only tensors and plain containers (dict, OrderedDict, list, tuple, str, int, float, bool, None) "
    "are read";

// ---------------------------------------------------------------------------------------------
// Reading

// The unpickler's objects: the values of TorchValue (same alternative order, so that the
// conversion is by index), and the objects that live only while a tensor is rebuilt.
enum class Function { OrderedDict, RebuildTensor, RebuildTensorV2, RebuildParameter };
// What a global such as torch.FloatStorage becomes: only its element type matters, which
// persistent_load takes from it.
struct StorageType {
  at::ScalarType dtype;
};
// The bytes are a shared handle, so several tensors can be views of one storage. The dtype comes
// from the pickle's reference and not from the record, which holds raw bytes.
struct Storage {
  c10::Storage bytes;
  at::ScalarType dtype;
};
struct Node;
using NodePtr = std::shared_ptr<Node>;
using NodeList = std::vector<NodePtr>;
// Items keep insertion order, as Python dicts do. Entries are appended or overwritten in place and
// not erased, so the positions in by_string stay right; the index spares str keys, the usual case
// in a state dict, a scan of all items.
struct NodeDict {
  std::vector<std::pair<NodePtr, NodePtr>> items;
  std::unordered_map<std::string, std::size_t> by_string;  // position of each str key
};
// Containers are shared like Python objects: the memo refers to the one being filled.
struct Node {
  // NodeList appears twice, first for lists and then for tuples, so these alternatives can be told
  // apart only by index. The constants below name the indices and must follow this order; index 0
  // is None and has no constant.
  std::variant<std::monostate, bool, std::int64_t, double, std::string, torch::Tensor, NodeList, NodeList,
               NodeDict, Function, StorageType, Storage>
      value;
};
enum : std::size_t { kBool = 1, kInt, kFloat, kString, kTensor, kList, kTuple, kDict, kFunction, kStorageType, kStorage };

// Python dict semantics: assigning an existing key replaces its value in place.
void set_item(NodeDict& dict, NodePtr key, NodePtr value) {
  const Node& k = *key;
  // Keys of different kinds count as different, so the int 1 and the bool True make two entries.
  // Kinds without a comparison here, such as tuples, match only when both are the very same node,
  // as a memo reference gives.
  auto same = [&](const Node& other) {
    if (other.value.index() != k.value.index()) return false;
    switch (k.value.index()) {
      case 0: return true;
      case kBool: return std::get<kBool>(other.value) == std::get<kBool>(k.value);
      case kInt: return std::get<kInt>(other.value) == std::get<kInt>(k.value);
      case kFloat: return std::get<kFloat>(other.value) == std::get<kFloat>(k.value);
      default: return &other == &k;
    }
  };
  if (k.value.index() == kString) {
    // The position offered is the current item count, which is exactly where the append at the end
    // puts a new key. For a known key try_emplace changes nothing and returns the old position,
    // whose value is then replaced while the key keeps its place.
    auto [it, fresh] = dict.by_string.try_emplace(std::get<kString>(k.value), dict.items.size());
    if (!fresh) {
      dict.items[it->second].second = std::move(value);
      return;
    }
  } else {
    for (auto& item : dict.items)
      if (same(*item.first)) {
        item.second = std::move(value);
        return;
      }
  }
  dict.items.emplace_back(std::move(key), std::move(value));
}

// Reads the storage record KEY as `numel` elements of `dtype`.
using StorageLoader = std::function<Storage(const std::string& key, at::ScalarType dtype, std::int64_t numel)>;

// The pickle machine for the opcodes that torch.save writes (protocols 2 to 5), with the
// weights-only set of globals. Malformed input raises ValueError; nothing reads outside `data`.
class Unpickler {
 public:
  // Keeps a view of the pickle's bytes, so the buffer behind data must outlive this object. The
  // device, when given, is where each rebuilt tensor is moved.
  Unpickler(std::string_view data, StorageLoader load_storage, std::optional<torch::Device> device)
      : data_(data), load_storage_(std::move(load_storage)), device_(device) {}
  Unpickler(const Unpickler&) = delete;
  Unpickler& operator=(const Unpickler&) = delete;
  // Every node is also held in nodes_ and emptied here, so freeing never recurses: a hostile
  // pickle may nest containers a million deep or make one hold itself.
  ~Unpickler() {
    // Emptying a node drops its references to children, but nodes_ still holds every child, so no
    // destructor runs inside another. A node returned by load() therefore loses its content here
    // and must be converted before the Unpickler goes away.
    for (auto& node : nodes_) node->value = {};
  }

  // Runs opcodes until STOP and returns the node on top of the stack. There is no separate check
  // for the end of data: byte() raises once the input is used up, so a pickle without STOP ends in
  // a ValueError.
  NodePtr load() {
    while (true) {
      // The opcode's own position, taken before its operands move pos_, so that errors point at
      // the instruction that failed.
      std::size_t at = pos_;
      char code = static_cast<char>(byte());
      switch (code) {
        case op::PROTO: byte(); break;
        case op::FRAME: take(8); break;
        case op::STOP: return pop();
        // A mark is the stack height at this moment. For '(' followed by three pushes on a stack
        // of 2, the mark is 2 and pop_mark takes elements 2, 3 and 4.
        case op::MARK: marks_.push_back(stack_.size()); break;
        case op::EMPTY_DICT: push(make<kDict>()); break;
        case op::EMPTY_LIST: push(make<kList>()); break;
        case op::EMPTY_TUPLE: push(make<kTuple>()); break;
        case op::TUPLE: push(make<kTuple>(pop_mark())); break;
        case op::TUPLE1: push_tuple(1); break;
        case op::TUPLE2: push_tuple(2); break;
        case op::TUPLE3: push_tuple(3); break;
        case op::APPEND: {
          NodePtr item = pop();
          list_at_top().push_back(std::move(item));
          break;
        }
        case op::APPENDS: {
          // The items have to come off first: until pop_mark removes them and the mark, the top of
          // the stack is the last item and not the list.
          NodeList items = pop_mark();
          NodeList& list = list_at_top();
          list.insert(list.end(), items.begin(), items.end());
          break;
        }
        case op::SETITEM: {
          NodePtr value = pop();
          NodePtr key = pop();
          set_item(dict_at_top(), std::move(key), std::move(value));
          break;
        }
        case op::SETITEMS: {
          NodeList items = pop_mark();
          // Items alternate key, value, key, value. An odd count would make the loop below read
          // one element past the end.
          if (items.size() % 2 != 0) fail("SETITEMS with an odd number of items", at);
          NodeDict& dict = dict_at_top();
          for (std::size_t i = 0; i < items.size(); i += 2) set_item(dict, items[i], items[i + 1]);
          break;
        }
        // The cast through int32_t restores the sign: the bytes FF FF FF FF read as 4294967295 and
        // become -1. BININT1 and BININT2 are unsigned in the format, so they need no such step.
        case op::BININT: push(make<kInt>(static_cast<std::int32_t>(little(4)))); break;
        case op::BININT1: push(make<kInt>(static_cast<std::int64_t>(byte()))); break;
        case op::BININT2: push(make<kInt>(static_cast<std::int64_t>(little(2)))); break;
        case op::LONG1: push(make<kInt>(long_integer(byte(), at))); break;
        case op::LONG4: push(make<kInt>(long_integer(little(4), at))); break;
        case op::BINFLOAT: {
          std::uint64_t bits = 0;
          for (unsigned char c : take(8)) bits = bits << 8 | c;  // big-endian
          // The eight bytes are the IEEE 754 double itself: 3F F0 followed by six zero bytes gives
          // 1.0.
          push(make<kFloat>(std::bit_cast<double>(bits)));
          break;
        }
        case op::BINUNICODE: push(make<kString>(take(little(4)))); break;
        case op::SHORT_BINUNICODE: push(make<kString>(take(byte()))); break;
        case op::BINUNICODE8: push(make<kString>(take(little(8)))); break;
        case op::NONE: push(make<0>()); break;
        case op::NEWTRUE: push(make<kBool>(true)); break;
        case op::NEWFALSE: push(make<kBool>(false)); break;
        // The memo stores the handle, not a copy. Picklers memoize a container while it is still
        // empty, and later appends to the node are seen through every reference to it.
        case op::BINPUT: memo_[byte()] = top(); break;
        case op::LONG_BINPUT: memo_[little(4)] = top(); break;
        // The new entry's index is the number of entries so far, as protocol 4 defines it. The
        // size is read before operator[] inserts, so the first MEMOIZE fills entry 0.
        case op::MEMOIZE: memo_[memo_.size()] = top(); break;
        case op::BINGET: push(memo(byte(), at)); break;
        case op::LONG_BINGET: push(memo(little(4), at)); break;
        case op::GLOBAL: {
          std::string module = line();
          std::string name = line();
          push(global(module, name));
          break;
        }
        case op::STACK_GLOBAL: {
          // The module was pushed before the name, so the name comes off first.
          std::string name = string_of(pop(), "STACK_GLOBAL name");
          std::string module = string_of(pop(), "STACK_GLOBAL module");
          push(global(module, name));
          break;
        }
        case op::REDUCE: {
          NodePtr args = pop();
          NodePtr function = pop();
          push(call(*function, *args, at));
          break;
        }
        case op::BUILD: {
          // The state is dropped from the stack and does not reach to_value. What stays on top is
          // the dict itself, which is the result BUILD leaves in Python as well.
          pop();  // the object's state: an OrderedDict's attributes (a state dict's _metadata)
          if (top()->value.index() != kDict) fail("BUILD of an object other than a dict", at);
          break;
        }
        case op::BINPERSID: push(persistent_load(*pop(), at)); break;
        default: {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(code));
          fail(std::string("unsupported pickle opcode ") + hex, at);
        }
      }
    }
  }

 private:
  template <std::size_t I, typename... Args>
  NodePtr make(Args&&... args) {
    auto node = std::make_shared<Node>();
    node->value.emplace<I>(std::forward<Args>(args)...);
    nodes_.push_back(node);
    return node;
  }

  [[noreturn]] static void fail(const std::string& what, std::size_t at) {
    throw ValueError("damaged or unsupported pickle: " + what + " at byte " + std::to_string(at));
  }

  unsigned char byte() { return static_cast<unsigned char>(take(1)[0]); }
  std::string_view take(std::uint64_t n) {
    // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could for a
    // length near 2^64. All reads of operands go through here except line(), which searches for
    // its own end.
    if (n > data_.size() - pos_) fail("data ends early", pos_);
    std::string_view piece = data_.substr(pos_, n);
    pos_ += n;
    return piece;
  }
  std::uint64_t little(int n) {
    std::uint64_t value = 0;
    std::string_view piece = take(n);
    for (int i = n - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(piece[i]);
    return value;
  }
  // GLOBAL has two operands, each ended by a newline, such as "torch", newline, "FloatStorage",
  // newline. The newline is skipped but not returned.
  std::string line() {
    std::size_t end = data_.find('\n', pos_);
    if (end == std::string_view::npos) fail("unterminated GLOBAL", pos_);
    std::string text(data_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return text;
  }
  // Little-endian two's complement of n bytes, as LONG1 and LONG4 store it.
  std::int64_t long_integer(std::uint64_t n, std::size_t at) {
    if (n > 8) fail("integer wider than 64 bits", at);
    std::string_view piece = take(n);
    std::uint64_t value = 0;
    for (std::size_t i = n; i-- > 0;) value = value << 8 | static_cast<unsigned char>(piece[i]);
    // Copies the sign bit of the last byte into the missing upper bytes. The single byte 80 gives
    // 0x80, then 0xFFFFFFFFFFFFFF80, which is -128. With n = 8 the sign is already in place, and a
    // shift by 64 would be undefined; n = 0 stands for the integer 0.
    if (n > 0 && n < 8 && (static_cast<unsigned char>(piece[n - 1]) & 0x80)) value |= ~std::uint64_t{0} << (8 * n);
    return static_cast<std::int64_t>(value);
  }

  void push(NodePtr node) { stack_.push_back(std::move(node)); }
  NodePtr pop() {
    // Elements below the latest mark belong to an outer construct and may not be taken while that
    // mark is open. This keeps the stack at least as high as marks_.back(), which pop_mark needs
    // for its iterator range to be valid.
    if (stack_.empty() || (!marks_.empty() && stack_.size() == marks_.back())) fail("stack underflow", pos_ - 1);
    NodePtr node = std::move(stack_.back());
    stack_.pop_back();
    return node;
  }
  const NodePtr& top() {
    if (stack_.empty() || (!marks_.empty() && stack_.size() == marks_.back())) fail("stack underflow", pos_ - 1);
    return stack_.back();
  }
  NodeList pop_mark() {
    if (marks_.empty()) fail("no MARK", pos_ - 1);
    NodeList items(std::make_move_iterator(stack_.begin() + marks_.back()), std::make_move_iterator(stack_.end()));
    // The elements above the mark were moved from and are null by now; shrinking to the mark
    // removes them before anything can reach them.
    stack_.resize(marks_.back());
    marks_.pop_back();
    return items;
  }
  void push_tuple(std::size_t n) {
    NodeList items(n);
    // Filled from the back because the last element is on top of the stack. Pushing 1, 2, 3 before
    // TUPLE3 thus yields (1, 2, 3).
    for (std::size_t i = n; i-- > 0;) items[i] = pop();
    push(make<kTuple>(std::move(items)));
  }
  NodeList& list_at_top() {
    if (top()->value.index() != kList) fail("APPEND to something other than a list", pos_ - 1);
    return std::get<kList>(top()->value);
  }
  NodeDict& dict_at_top() {
    if (top()->value.index() != kDict) fail("SETITEM on something other than a dict", pos_ - 1);
    return std::get<kDict>(top()->value);
  }
  NodePtr memo(std::uint64_t index, std::size_t at) {
    auto it = memo_.find(index);
    if (it == memo_.end()) fail("unknown memo entry " + std::to_string(index), at);
    return it->second;
  }
  std::string string_of(const NodePtr& node, const char* what) {
    if (node->value.index() != kString) fail(std::string(what) + " is not a str", pos_ - 1);
    return std::get<kString>(node->value);
  }

  // The weights-only rule: a global outside this set is refused here, before anything uses it.
  NodePtr global(const std::string& module, const std::string& name) {
    // Maps a name to a marker or a dtype; nothing is imported or run. To support another global,
    // add it here and, when it is a function, also give call() a case for it.
    std::string full = module + "." + name;
    if (full == "collections.OrderedDict") return make<kFunction>(Function::OrderedDict);
    if (full == "torch._utils._rebuild_tensor_v2") return make<kFunction>(Function::RebuildTensorV2);
    if (full == "torch._utils._rebuild_tensor") return make<kFunction>(Function::RebuildTensor);
    if (full == "torch._utils._rebuild_parameter") return make<kFunction>(Function::RebuildParameter);
    // An untyped storage counts bytes, so it is given a one-byte dtype and its element count
    // equals its size in bytes.
    if (full == "torch.storage.UntypedStorage" || full == "torch.UntypedStorage")
      return make<kStorageType>(StorageType{at::kByte});
    if (module == "torch")
      for (const auto& storage : kStorageClasses)
        if (name == storage.name) return make<kStorageType>(StorageType{storage.dtype});
    throw ValueError("refused to load the global '" + full + "': " + kAllowed + " (weights-only)");
  }

  // Each case checks the argument count before anything indexes args, and rebuild_tensor depends
  // on that: it reads args[0] to args[3] unconditionally. Arguments beyond requires_grad, the
  // hooks and metadata, are accepted but not used.
  NodePtr call(const Node& function, const Node& args_node, std::size_t at) {
    if (function.value.index() != kFunction) fail("REDUCE of something that is not an allowed function", at);
    if (args_node.value.index() != kTuple) fail("REDUCE arguments are not a tuple", at);
    const NodeList& args = std::get<kTuple>(args_node.value);
    switch (std::get<kFunction>(function.value)) {
      case Function::OrderedDict:
        // torch.save writes an OrderedDict as an empty call followed by SETITEMS, so arguments are
        // not expected. The result is a plain dict node, which already keeps insertion order.
        if (!args.empty()) fail("OrderedDict built from arguments", at);
        return make<kDict>();
      case Function::RebuildTensorV2:
        // (storage, offset, size, stride, requires_grad, backward_hooks[, metadata])
        if (args.size() != 6 && args.size() != 7) fail("_rebuild_tensor_v2 with " + std::to_string(args.size()) + " arguments", at);
        return rebuild_tensor(args, at);
      case Function::RebuildTensor:
        if (args.size() != 4) fail("_rebuild_tensor with " + std::to_string(args.size()) + " arguments", at);
        return rebuild_tensor(args, at);
      case Function::RebuildParameter: {
        // (data, requires_grad, backward_hooks)
        if (args.size() != 3 || args[0]->value.index() != kTensor || args[1]->value.index() != kBool)
          fail("malformed _rebuild_parameter", at);
        // A Parameter comes back as a plain tensor that carries its requires_grad flag. The handle
        // shares the tensor built earlier, so no data is copied.
        torch::Tensor data = std::get<kTensor>(args[0]->value);
        return make<kTensor>(data.requires_grad_(std::get<kBool>(args[1]->value)));
      }
    }
    fail("unknown function", at);
  }

  std::vector<std::int64_t> int_tuple(const Node& node, const char* what, std::size_t at) {
    if (node.value.index() != kTuple) fail(std::string("tensor ") + what + " is not a tuple", at);
    std::vector<std::int64_t> values;
    for (const NodePtr& item : std::get<kTuple>(node.value)) {
      if (item->value.index() != kInt) fail(std::string("tensor ") + what + " holds a non-integer", at);
      values.push_back(std::get<kInt>(item->value));
    }
    return values;
  }

  NodePtr rebuild_tensor(const NodeList& args, std::size_t at) {
    if (args[0]->value.index() != kStorage) fail("tensor without a storage", at);
    if (args[1]->value.index() != kInt) fail("tensor offset is not an integer", at);
    const Storage& storage = std::get<kStorage>(args[0]->value);
    std::int64_t offset = std::get<kInt>(args[1]->value);
    std::vector<std::int64_t> size = int_tuple(*args[2], "size", at);
    std::vector<std::int64_t> stride = int_tuple(*args[3], "stride", at);
    if (size.size() != stride.size()) fail("tensor size and stride differ in length", at);
    bool requires_grad = false;
    if (args.size() > 4) {
      if (args[4]->value.index() != kBool) fail("tensor requires_grad is not a bool", at);
      requires_grad = std::get<kBool>(args[4]->value);
    }
    // Must come before set_, which is handed the offset, sizes and strides as they stand in the
    // pickle.
    check_extent(storage, offset, size, stride, at);
    torch::Tensor tensor = at::empty({0}, at::TensorOptions().dtype(storage.dtype)).set_(storage.bytes, offset, size, stride);
    // The device move comes before requires_grad_. Done the other way round, the moved tensor
    // would be the result of a recorded copy and no longer a leaf that collects gradients.
    if (device_) tensor = tensor.to(*device_);
    return make<kTensor>(tensor.requires_grad_(requires_grad));
  }

  // Every element the view can reach lies inside its storage.
  static void check_extent(const Storage& storage, std::int64_t offset, const std::vector<std::int64_t>& size,
                           const std::vector<std::int64_t>& stride, std::size_t at) {
    // Whole elements only: 10 bytes of a float storage hold 2 elements.
    std::int64_t elements = static_cast<std::int64_t>(storage.bytes.nbytes() / c10::elementSize(storage.dtype));
    if (offset < 0) fail("negative storage offset", at);
    for (std::size_t d = 0; d < size.size(); ++d)
      if (size[d] < 0 || stride[d] < 0) fail("negative tensor size or stride", at);
    // LibTorch counts elements, and the elements of any slice, in int64 (a size of 0 paired with
    // a huge one still makes huge slices).
    __int128 count = 1;
    // A size of 0 counts as 1, so the product covers the other dimensions even when the tensor is
    // empty. The check runs after each factor, so count enters a multiplication below 2^63 and the
    // 128-bit product cannot overflow.
    for (std::int64_t n : size)
      if ((count *= std::max<std::int64_t>(n, 1)) > std::numeric_limits<std::int64_t>::max())
        fail("tensor sizes whose product exceeds a 64-bit count", at);
    if (std::find(size.begin(), size.end(), 0) != size.end()) return;  // no element at all
    // The highest reachable index is the offset plus (size - 1) * stride over all dimensions.
    // Sizes {2, 3} with strides {3, 1} and offset 0 give 0 + 1*3 + 2*1 = 5, which fits a storage
    // of 6 elements; offset 1 gives 6 and is refused.
    __int128 last = offset;  // each step adds below 2^126 and stops once past the storage
    for (std::size_t d = 0; d < size.size() && last < elements; ++d)
      last += static_cast<__int128>(size[d] - 1) * stride[d];
    if (last >= elements) fail("tensor reaches beyond its storage", at);
  }

  // ('storage', storage type, key, location, numel), as torch.save writes it.
  NodePtr persistent_load(const Node& pid, std::size_t at) {
    if (pid.value.index() != kTuple) fail("persistent id is not a tuple", at);
    const NodeList& parts = std::get<kTuple>(pid.value);
    if (parts.size() != 5 || parts[0]->value.index() != kString || std::get<kString>(parts[0]->value) != "storage")
      fail("persistent id other than a storage", at);
    if (parts[1]->value.index() != kStorageType || parts[2]->value.index() != kString || parts[4]->value.index() != kInt)
      fail("malformed storage reference", at);
    // The type comes from the reference's second part and the element count from its fifth. The
    // fourth, the device the tensor was saved from, is not consulted: storages are read into host
    // memory and map_location decides about a move.
    at::ScalarType dtype = std::get<kStorageType>(parts[1]->value).dtype;
    std::int64_t numel = std::get<kInt>(parts[4]->value);
    if (numel < 0) fail("negative storage size", at);
    return make<kStorage>(load_storage_(std::get<kString>(parts[2]->value), dtype, numel));
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  StorageLoader load_storage_;
  std::optional<torch::Device> device_;
  NodeList stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::uint64_t, NodePtr> memo_;
  NodeList nodes_;
};

constexpr int kMaxDepth = 1000;
// What the values made from a pickle may cost. A value is copied wherever the memo refers to it,
// so a few hundred hostile bytes could otherwise ask for 2^60 values, or a large text memoized
// once could be copied a thousand times: both are counted, values and bytes of text.
constexpr std::size_t kValuesPerByte = 64;
constexpr std::size_t kTextBytesPerByte = 4;
struct Budget {
  std::size_t values;
  std::size_t text_bytes;
};

// A pickle of 100 bytes may become 64 * 100 + 2000 = 8400 values, with 400 bytes of text on top of
// 1 MiB. A list that holds itself uses one value per level and so meets the depth limit of 1000
// first.
Budget budget_for(std::size_t pickle_size) {
  // Above the depth limit, so that a container holding itself is reported as that.
  return {kValuesPerByte * pickle_size + 2 * kMaxDepth, kTextBytesPerByte * pickle_size + (1u << 20)};
}

[[noreturn]] void runaway_sharing(const char* what) {
  throw ValueError(std::string("the saved object expands to too ") + what +
                   " (it refers to its own parts over and over)");
}

// Copies the node graph into a tree: a node reached by two paths is converted twice and charged
// twice. Tensors are the exception, since both copies are handles to the same tensor. One budget
// is passed by reference through the whole conversion, while depth is counted per path.
TorchValue to_value(const Node& node, int depth, Budget& budget) {
  if (depth > kMaxDepth) throw ValueError("the saved object is nested more than " + std::to_string(kMaxDepth) + " levels deep (or refers to itself)");
  if (budget.values-- == 0) runaway_sharing("many values");
  auto items = [&](const NodeList& list) {
    TorchValue::List values;
    values.reserve(list.size());
    for (const NodePtr& item : list) values.push_back(to_value(*item, depth + 1, budget));
    return values;
  };
  switch (node.value.index()) {
    case 0: return TorchValue();
    case kBool: return TorchValue(std::get<kBool>(node.value));
    case kInt: return TorchValue(std::get<kInt>(node.value));
    case kFloat: return TorchValue(std::get<kFloat>(node.value));
    case kString: {
      const std::string& text = std::get<kString>(node.value);
      // Compared before subtracting, because text_bytes is unsigned and would wrap to a huge
      // allowance.
      if (text.size() > budget.text_bytes) runaway_sharing("much text");
      budget.text_bytes -= text.size();
      return TorchValue(text);
    }
    case kTensor: return TorchValue(std::get<kTensor>(node.value));
    case kList: return TorchValue::list(items(std::get<kList>(node.value)));
    case kTuple: return TorchValue::tuple(items(std::get<kTuple>(node.value)));
    case kDict: {
      TorchValue::Dict dict;
      for (const auto& [key, value] : std::get<kDict>(node.value).items)
        dict.emplace_back(to_value(*key, depth + 1, budget), to_value(*value, depth + 1, budget));
      return TorchValue::dict(std::move(dict));
    }
    case kStorage: throw ValueError("the file holds a storage outside a tensor, which is not read");
    default: throw ValueError("the file holds a bare type or function, which is not read");
  }
}

// The zip archive's first bytes tell a current file from a legacy one.
void check_is_zip(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  if (in.gcount() == 4 && std::memcmp(head, "PK\x03\x04", 4) == 0) return;
  // 0x80 is the PROTO opcode: the legacy format starts directly with a pickle. An empty file
  // matches neither test and gets the general message below.
  if (in.gcount() > 0 && static_cast<unsigned char>(head[0]) == 0x80)
    throw ValueError(path.string() +
                     ": the legacy PyTorch file format (before PyTorch 1.6, or saved with "
                     "_use_new_zipfile_serialization=False) is not supported; load it in Python and "
                     "save it again with torch.save");
  throw ValueError(path.string() + ": not a PyTorch file (a zip archive was expected)");
}

// A state dict's pickle is kilobytes; more than this is no saved object of ours to read.
constexpr std::uint64_t kMaxPickleBytes = 256u << 20;

// Little-endian integer of n bytes at `at` of `bytes`; ValueError past the end.
std::uint64_t zip_field(std::string_view bytes, std::uint64_t at, int n) {
  // The position is tested first, so the subtraction cannot wrap. Callers may thus pass offsets
  // computed from the file's own fields without checking them.
  if (at > bytes.size() || static_cast<std::uint64_t>(n) > bytes.size() - at)
    throw ValueError("the archive's zip directory is damaged");
  std::uint64_t value = 0;
  for (int i = n - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The buffer is allocated before anything is read, so a size taken from the file has to be
// compared with the file's length by the caller, as record_sizes does for the directory.
std::string read_range(std::ifstream& in, std::uint64_t offset, std::uint64_t size) {
  std::string bytes(size, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uint64_t>(in.gcount()) != size) throw ValueError("the archive's zip directory is damaged");
  return bytes;
}

// The inflated size of every record, by its name below the archive's top folder ("data.pkl",
// "data/0"), from the zip's central directory (zip64 included). LibTorch inflates a record whole
// into a buffer of that size, so checking it first bounds what a record can cost.
std::unordered_map<std::string, std::uint64_t> record_sizes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<std::uint64_t>(in.tellg());
  // The end record is 22 bytes, followed by a comment of at most 65535, and preceded by the
  // 20-byte zip64 locator when there is one. Reading that much from the end therefore covers all
  // three; a shorter file is read whole.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535 + 20);
  std::string tail = read_range(in, file_size - tail_size, tail_size);
  // Searched from the back, since the end record is the last structure in the archive.
  std::size_t end = tail.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string::npos) throw ValueError("the archive's zip directory is damaged");
  std::uint64_t count = zip_field(tail, end + 10, 2), directory_size = zip_field(tail, end + 12, 4),
                directory_at = zip_field(tail, end + 16, 4);
  // A field filled with ones means that the value did not fit and stands in the zip64 end record.
  // The locator just before the end record gives that record's offset, and all three values are
  // then taken from its 64-bit fields.
  if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_at == 0xFFFFFFFF) {
    if (end < 20 || tail.compare(end - 20, 4, std::string_view("PK\x06\x07", 4)) != 0)
      throw ValueError("the archive's zip directory is damaged");
    std::string record = read_range(in, zip_field(tail, end - 20 + 8, 8), 56);
    if (record.compare(0, 4, std::string_view("PK\x06\x06", 4)) != 0) throw ValueError("the archive's zip directory is damaged");
    count = zip_field(record, 32, 8);
    directory_size = zip_field(record, 40, 8);
    directory_at = zip_field(record, 48, 8);
  }
  // Written as a subtraction because directory_at + directory_size could wrap. It also bounds the
  // allocation in read_range by the file's length.
  if (directory_at > file_size || directory_size > file_size - directory_at)
    throw ValueError("the archive's zip directory is damaged");
  std::string directory = read_range(in, directory_at, directory_size);
  std::unordered_map<std::string, std::uint64_t> sizes;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (zip_field(directory, at, 4) != 0x02014b50) throw ValueError("the archive's zip directory is damaged");
    std::uint64_t size = zip_field(directory, at + 24, 4);
    std::uint64_t name_length = zip_field(directory, at + 28, 2), extra_length = zip_field(directory, at + 30, 2),
                  comment_length = zip_field(directory, at + 32, 2);
    // The fixed part of an entry is 46 bytes, followed by name, extra field and comment. This
    // guards the two substr calls below; a comment that runs too far is caught by zip_field when
    // the next entry is read.
    if (directory.size() - at < 46 || name_length + extra_length > directory.size() - at - 46)
      throw ValueError("the archive's zip directory is damaged");
    std::string name = directory.substr(at + 46, name_length);
    if (size == 0xFFFFFFFF) {  // the zip64 extra field holds the real size, first
      std::string_view extra = std::string_view(directory).substr(at + 46 + name_length, extra_length);
      std::uint64_t e = 0;
      while (e + 4 <= extra.size() && zip_field(extra, e, 2) != 1) e += 4 + zip_field(extra, e + 2, 2);
      // Extra fields are an id, a length and data, and id 1 is the zip64 one. When none is found
      // the loop ends with e + 4 beyond the field, and zip_field raises, so the placeholder
      // 0xFFFFFFFF is not taken for a real size.
      size = zip_field(extra, e + 4, 8);
    }
    std::size_t slash = name.find('/');
    // "archive/data/0" is stored as "data/0", the form of name the reader's getRecord is called
    // with, as the top folder differs from file to file.
    sizes[slash == std::string::npos ? name : name.substr(slash + 1)] = size;
    at += 46 + name_length + extra_length + comment_length;
  }
  return sizes;
}

std::string record_text(caffe2::serialize::PyTorchStreamReader& reader, const std::string& name) {
  auto [data, size] = reader.getRecord(name);
  return std::string(static_cast<const char*>(data.get()), size);
}

TorchValue read_archive(const fs::path& path, std::optional<torch::Device> map_location) {
  caffe2::serialize::PyTorchStreamReader reader(path.string());
  // Tested by name before any record is read, so that other zip archives get a clear message.
  if (!reader.hasRecord("data.pkl"))
    throw ValueError("the archive has no data.pkl (a TorchScript module is not a saved object)");
  if (reader.hasRecord("byteorder") && record_text(reader, "byteorder") != "little")
    throw ValueError("big-endian files are not supported");
  const std::unordered_map<std::string, std::uint64_t> sizes = record_sizes(path);
  auto stored_size = [&](const std::string& name) {
    auto it = sizes.find(name);
    if (it == sizes.end()) throw ValueError("the archive's directory does not list " + name);
    return it->second;
  };
  if (stored_size("data.pkl") > kMaxPickleBytes)
    throw ValueError("data.pkl holds " + std::to_string(stored_size("data.pkl")) + " bytes, more than the " +
                     std::to_string(kMaxPickleBytes) + " a saved object's pickle may have");
  std::unordered_map<std::string, c10::Storage> storages;
  // Called by the Unpickler for each storage reference. A key is read once and then served from
  // storages, so tensors that shared memory when saved share it again after loading, as tied
  // weights need.
  auto load_storage = [&](const std::string& key, at::ScalarType dtype, std::int64_t numel) {
    auto it = storages.find(key);
    if (it == storages.end()) {
      std::string name = "data/" + key;
      if (!reader.hasRecord(name)) throw ValueError("the archive lacks the storage record " + name);
      // Refused by the directory's size, before a record that deflates to gigabytes is inflated.
      __int128 needed = static_cast<__int128>(numel) * c10::elementSize(dtype);
      // With the length check after the read, a record must match its first reference exactly: 6
      // floats need 24 bytes, and neither 23 nor 25 pass. The product is 128 bits wide because
      // numel comes from the pickle and may be close to 2^63.
      if (static_cast<__int128>(stored_size(name)) > needed)
        throw ValueError("the storage record " + name + " holds " + std::to_string(stored_size(name)) +
                         " bytes, more than its " + std::to_string(numel) + " elements need");
      auto [data, size] = reader.getRecord(name);
      // The storage takes ownership of the record's buffer without a copy, which lets it outlive
      // the reader. It has no allocator and is marked as not resizable.
      it = storages.emplace(key, c10::Storage(c10::Storage::use_byte_size_t(), size, std::move(data), nullptr, false)).first;
    }
    // Repeated for a cached storage as well, because a later reference may name the same key with
    // a larger element count or a wider dtype.
    __int128 wanted = static_cast<__int128>(numel) * c10::elementSize(dtype);
    if (wanted > static_cast<__int128>(it->second.nbytes()))
      throw ValueError("the storage record data/" + key + " is shorter than its " + std::to_string(numel) + " elements");
    return Storage{it->second, dtype};
  };
  // The buffer is declared before the Unpickler, which only views it, and so is destroyed after
  // it.
  auto [pickle, pickle_size] = reader.getRecord("data.pkl");
  Unpickler unpickler(std::string_view(static_cast<const char*>(pickle.get()), pickle_size), load_storage, map_location);
  Budget budget = budget_for(pickle_size);
  // The conversion happens while unpickler is still alive; its destructor empties the nodes that
  // this result is built from.
  return to_value(*unpickler.load(), 0, budget);
}

// ---------------------------------------------------------------------------------------------
// Writing

const char* storage_class(const torch::Tensor& tensor) {
  for (const auto& storage : kStorageClasses)
    if (storage.dtype == tensor.scalar_type()) return storage.name;
  throw TypeError(std::string("cannot save a tensor of dtype ") + c10::toString(tensor.scalar_type()));
}

// Protocol 2, as torch.save writes it, using only opcodes that every weights-only loader knows.
class Pickler {
 public:
  // The header is the PROTO opcode with version 2. No memo opcodes are written, so a value that
  // occurs twice is written out twice.
  Pickler() { out_ = {op::PROTO, '\x02'}; }

  void value(const TorchValue& value) {
    using Kind = TorchValue::Kind;
    switch (value.kind()) {
      case Kind::None: out_ += op::NONE; break;
      case Kind::Bool: out_ += value.to_bool() ? op::NEWTRUE : op::NEWFALSE; break;
      case Kind::Int: integer(value.to_int()); break;
      case Kind::Float: {
        out_ += op::BINFLOAT;
        auto bits = std::bit_cast<std::uint64_t>(value.to_double());
        // Most significant byte first, the order that BINFLOAT is defined with, unlike the
        // little-endian integers.
        for (int shift = 56; shift >= 0; shift -= 8) out_ += static_cast<char>(bits >> shift);
        break;
      }
      case Kind::String: text(value.to_string()); break;
      case Kind::Tensor: tensor(value.tensor()); break;
      case Kind::List:
        out_ += op::EMPTY_LIST;
        // An empty list is complete after its one opcode; otherwise the items go between a MARK
        // and APPENDS, which adds them in one step. Dicts below follow the same pattern with
        // SETITEMS.
        if (!value.items().empty()) {
          out_ += op::MARK;
          for (const auto& item : value.items()) this->value(item);
          out_ += op::APPENDS;
        }
        break;
      case Kind::Tuple: tuple(value.items(), [this](const TorchValue& item) { this->value(item); }); break;
      case Kind::Dict:
        out_ += op::EMPTY_DICT;
        if (!value.dict().empty()) {
          out_ += op::MARK;
          for (const auto& [key, item] : value.dict()) {
            // Python cannot hash these, so a file with such a key could be written but not loaded
            // there.
            if (key.kind() == Kind::List || key.kind() == Kind::Dict)
              throw TypeError(std::string("a dict key cannot be a ") + key.kind_name());
            this->value(key);
            this->value(item);
          }
          out_ += op::SETITEMS;
        }
        break;
    }
  }

  std::string finish() { return out_ + op::STOP; }
  // The tensors whose storages the pickle names "0", "1", ... in that order.
  const std::vector<torch::Tensor>& tensors() const { return tensors_; }

 private:
  // Picks the shortest opcode that holds v: 200 takes BININT1 with one byte, 300 takes BININT2
  // with 2C 01, and -1 takes BININT, since the two short forms are unsigned.
  void integer(std::int64_t v) {
    if (v >= 0 && v < 256) {
      out_ += op::BININT1;
      out_ += static_cast<char>(v);
    } else if (v >= 0 && v < 65536) {
      out_ += op::BININT2;
      little(static_cast<std::uint64_t>(v), 2);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      out_ += op::BININT;
      little(static_cast<std::uint64_t>(v), 4);
    } else {
      // Shortest two's complement that keeps the sign, as Python's encode_long.
      int n = 8;
      while (n > 1) {
        // Cuts v to n - 1 bytes and extends the sign again; if that changes v, the byte is needed.
        // 2^31 stops at n = 5, because in four bytes its top bit would read as a minus sign, and
        // is written as 00 00 00 80 00.
        std::int64_t shorter = (v << (64 - 8 * (n - 1))) >> (64 - 8 * (n - 1));
        if (shorter != v) break;
        --n;
      }
      out_ += op::LONG1;
      out_ += static_cast<char>(n);
      little(static_cast<std::uint64_t>(v), n);
    }
  }
  void little(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_ += static_cast<char>(v >> (8 * i));
  }
  void text(std::string_view s) {
    out_ += op::BINUNICODE;
    little(s.size(), 4);
    out_ += s;
  }
  void global(std::string_view module, std::string_view name) {
    ((((out_ += op::GLOBAL) += module) += '\n') += name) += '\n';
  }
  template <typename Items, typename Write>
  void tuple(const Items& items, Write write) {
    static constexpr char sized[] = {op::EMPTY_TUPLE, op::TUPLE1, op::TUPLE2, op::TUPLE3};
    // Up to three items have their own opcode, which takes them straight off the stack; TUPLE
    // instead collects everything above a mark, so the MARK has to be written before the items.
    if (items.size() > 3) out_ += op::MARK;
    for (const auto& item : items) write(item);
    out_ += items.size() > 3 ? op::TUPLE : sized[items.size()];
  }
  void tensor(const torch::Tensor& t) {
    if (t.layout() != torch::kStrided) throw TypeError("cannot save a sparse or other non-strided tensor");
    const char* storage = storage_class(t);
    std::vector<std::int64_t> size = t.sizes().vec();
    std::vector<std::int64_t> stride(size.size());
    // Row-major strides, computed from the last dimension: sizes {2, 3, 4} give {12, 4, 1}. They
    // describe the contiguous copy that save_torch_file writes, not the layout t has in memory. A
    // size of 0 counts as 1, so {2, 0, 3} gives {3, 3, 1}.
    for (std::int64_t d = static_cast<std::int64_t>(size.size()) - 1, step = 1; d >= 0; --d) {
      stride[d] = step;
      step *= std::max<std::int64_t>(size[d], 1);
    }
    auto write_int = [this](std::int64_t v) { integer(v); };
    global("torch._utils", "_rebuild_tensor_v2");
    // Two marks in a row: the outer opens the arguments of _rebuild_tensor_v2, the inner the
    // storage reference. The first TUPLE below closes the inner one, and BINPERSID replaces that
    // tuple with the storage, which becomes the first argument.
    out_ += op::MARK;
    out_ += op::MARK;
    text("storage");
    global("torch", storage);
    // The key is this tensor's index in tensors_, so it must be written before the push_back at
    // the end. save_torch_file names the records by the same index.
    text(std::to_string(tensors_.size()));
    text("cpu");
    // The storage holds exactly the tensor's own elements, so a small slice of a large tensor is
    // saved small. Tensors that share memory are written as separate storages and do not share it
    // after loading.
    integer(t.numel());
    out_ += op::TUPLE;
    out_ += op::BINPERSID;
    integer(0);
    tuple(size, write_int);
    tuple(stride, write_int);
    out_ += t.requires_grad() ? op::NEWTRUE : op::NEWFALSE;
    // An empty OrderedDict, built by calling it with (), stands for the backward hooks. The TUPLE
    // after it closes the outer mark, and the last REDUCE makes the tensor.
    global("collections", "OrderedDict");
    out_ += op::EMPTY_TUPLE;
    out_ += op::REDUCE;
    out_ += op::TUPLE;
    out_ += op::REDUCE;
    // Keeps a handle, so the data stays where it is until its record is written.
    tensors_.push_back(t);
  }

  std::string out_;
  std::vector<torch::Tensor> tensors_;
};

}  // namespace

TorchValue load_torch_file(const fs::path& path, std::optional<torch::Device> map_location) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("No such file: " + path.string());
  // Outside the try block because its messages already start with the path; inside, the path would
  // be added twice.
  check_is_zip(path);
  try {
    return read_archive(path, map_location);
  } catch (const ValueError& e) {
    throw ValueError(path.string() + ": " + e.what());
  } catch (const c10::Error& e) {
    throw ValueError(path.string() + ": damaged PyTorch file: " + e.what_without_backtrace());
  }
}

TensorMap load_tensor_map(const fs::path& path, std::optional<torch::Device> map_location) {
  TorchValue value = load_torch_file(path, map_location);
  // Training checkpoints often wrap the weights in a dict with this key. It is followed only when
  // it holds a dict; otherwise the whole value is taken as the map, and as_tensor_map reports what
  // does not fit. The pointer refers into value, which has to live until the conversion is done.
  const TorchValue* state = value.is_dict() ? value.find("model_state_dict") : nullptr;
  try {
    return as_tensor_map(state && state->is_dict() ? *state : value);
  } catch (const TypeError& e) {
    throw TypeError(path.string() + ": " + e.what());
  } catch (const ValueError& e) {
    throw ValueError(path.string() + ": " + e.what());
  }
}

torch::Tensor load_tensor(const fs::path& path, std::optional<torch::Device> map_location) {
  TorchValue value = load_torch_file(path, map_location);
  if (!value.is_tensor()) throw TypeError(path.string() + ": holds " + value.kind_name() + ", not a single tensor");
  return value.tensor();
}

void save_torch_file(const fs::path& path, const TorchValue& value) {
  Pickler pickler;
  pickler.value(value);
  // The pickle is finished before the file is opened for writing, so a value that cannot be saved
  // raises without touching path.
  const std::string pickle = pickler.finish();
  atomic_write_stream(path, [&](const ByteSink& write) {
    // From the first failed write on, the rest is discarded but reported as written: a short
    // write would make the archive writer fail its own position checks in its destructor, which
    // ends the process. The first error is raised once the archive is closed.
    std::exception_ptr write_error;
    caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, std::size_t n) -> std::size_t {
      if (write_error) return n;
      try {
        write(std::string_view(static_cast<const char*>(data), n));
      } catch (...) {
        // Kept instead of thrown, as the exception must not pass through the archive writer, which
        // calls this function.
        write_error = std::current_exception();
      }
      return n;
    });
    try {
      writer.writeRecord("data.pkl", pickle.data(), pickle.size());
      for (std::size_t i = 0; i < pickler.tensors().size(); ++i) {
        // One tensor in host memory at a time.
        torch::Tensor host = pickler.tensors()[i].detach().to(torch::kCPU).contiguous();
        writer.writeRecord("data/" + std::to_string(i), host.data_ptr(), host.nbytes());
      }
      // Writes the zip directory, so the archive is complete before a stored error is raised on
      // the next line. That error leaves the callback, which tells atomic_write_stream that the
      // write failed.
      writer.writeEndOfFile();
      if (write_error) std::rethrow_exception(write_error);
    } catch (const c10::Error& e) {
      // A failed write is the cause and the archive error its consequence, so the first is the one
      // reported.
      if (write_error) std::rethrow_exception(write_error);
      throw RuntimeError("Cannot write " + path.string() + ": " + e.what_without_backtrace());
    }
  });
}

void save_tensor_map(const fs::path& path, const TensorMap& tensors) { save_torch_file(path, TorchValue(tensors)); }

void save_tensor(const fs::path& path, const torch::Tensor& tensor) { save_torch_file(path, TorchValue(tensor)); }

}  // namespace tarnix::runtime
