// PyTorch's file format (what torch.save writes and torch.load reads), restricted to weights.
//
// A file is a zip archive holding ARCHIVE/data.pkl, a pickle of the saved object, and one
// record ARCHIVE/data/KEY per tensor storage that the pickle refers to.
//
// A tensor is read only when its view fits its storage: every element it reaches lies inside,
// and its sizes multiply to a 64-bit count. A view may hold more elements than its storage
// (stride 0, as PyTorch saves an expanded tensor) and is read as such, without copying; a
// caller that expects a shape checks it before the view is copied or computed on.
//
// Reading keeps the weights-only rule: the pickle may hold tensors and plain containers
// (dict, OrderedDict, list, tuple, str, int, float, bool, None) and nothing else. Any other
// global that it names (a class, a function such as os.system) is refused with a ValueError
// naming it, before anything is built; nothing in a file is ever executed. Tensors keep their
// storage offsets and strides, and tensors that share a storage in the file share it after
// loading (unless map_location moves them). They are read into CPU memory whatever device
// they were saved from, then moved to map_location when one is given; a tensor saved with
// requires_grad (a parameter) loads with it, as in Python. The legacy (pre-zip, PyTorch < 1.6) format is not
// read: it is refused with a ValueError that says so.
//
// Writing produces what torch.save writes (pickle protocol 2, one storage per tensor), which
// torch.load(path, weights_only=True) accepts. Each tensor is written as its own compact,
// contiguous storage: views are saved as their elements only, and storages are not shared in
// the written file. Files are written atomically (a temporary file beside, then a rename).
// Note: PyTorch 1.13's weights-only loader refuses a Python float (it lacks the BINFLOAT
// opcode; later versions accept it); tensors, ints, strings, bools and None load everywhere.
//
// Errors: FileNotFoundError for a missing file; ValueError for a file that is not a PyTorch
// zip archive, is damaged, or holds anything the weights-only rule refuses; TypeError for a
// value of the wrong kind (a non-tensor entry where a tensor map is asked for, a dtype that
// the format cannot store).
#pragma once
#include <torch/types.h>
// after types.h: it relies on its TORCH_CHECK
#include <torch/ordered_dict.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnix::runtime {

// Name -> tensor in insertion order (a state dict).
using TensorMap = torch::OrderedDict<std::string, torch::Tensor>;

// One value of a saved object: None, bool, int, float, str, tensor, list, tuple or dict.
// Dicts keep their insertion order; their keys are usually strings, but may be other values
// (an optimizer state has integer keys).
class TorchValue {
 public:
  using List = std::vector<TorchValue>;
  using Dict = std::vector<std::pair<TorchValue, TorchValue>>;
  // In the order of the alternatives below.
  enum class Kind { None, Bool, Int, Float, String, Tensor, List, Tuple, Dict };

  TorchValue() = default;
  TorchValue(std::nullptr_t) {}
  TorchValue(bool value) : value_(std::in_place_index<1>, value) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  TorchValue(T value) : value_(std::in_place_index<2>, static_cast<std::int64_t>(value)) {}
  TorchValue(double value) : value_(std::in_place_index<3>, value) {}
  TorchValue(std::string value) : value_(std::in_place_index<4>, std::move(value)) {}
  TorchValue(const char* value) : value_(std::in_place_index<4>, value) {}
  TorchValue(torch::Tensor value) : value_(std::in_place_index<5>, std::move(value)) {}
  TorchValue(const TensorMap& tensors);  // a dict of str -> tensor
  static TorchValue list(List items) { return TorchValue(std::in_place_index<6>, std::move(items)); }
  static TorchValue tuple(List items) { return TorchValue(std::in_place_index<7>, std::move(items)); }
  static TorchValue dict(Dict items) { return TorchValue(std::in_place_index<8>, std::move(items)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // "None", "bool", "int", "float", "str", "tensor", "list", "tuple", "dict": for messages.
  const char* kind_name() const;
  bool is_none() const { return kind() == Kind::None; }
  bool is_tensor() const { return kind() == Kind::Tensor; }
  bool is_dict() const { return kind() == Kind::Dict; }

  // Each raises TypeError when the value is of another kind.
  bool to_bool() const;
  std::int64_t to_int() const;
  double to_double() const;  // a float, or an int converted
  const std::string& to_string() const;
  const torch::Tensor& tensor() const;
  const List& items() const;  // a list or a tuple
  const Dict& dict() const;

  // The dict entry under a string key: nullptr when absent; TypeError when not a dict.
  const TorchValue* find(std::string_view key) const;
  // Likewise, with KeyError naming the key when absent.
  const TorchValue& at(std::string_view key) const;

 private:
  template <std::size_t I, typename T>
  TorchValue(std::in_place_index_t<I> index, T&& value) : value_(index, std::forward<T>(value)) {}

  std::variant<std::monostate, bool, std::int64_t, double, std::string, torch::Tensor, List, List, Dict>
      value_;
};

// The object saved in a file.
TorchValue load_torch_file(const std::filesystem::path& path,
                           std::optional<torch::Device> map_location = std::nullopt);

// A saved map of tensors: the file's dict itself, or the dict under its "model_state_dict"
// entry when it has one (the other entries of such a checkpoint are ignored). TypeError when
// the file holds no dict, or an entry of the map is not a str -> tensor pair.
TensorMap load_tensor_map(const std::filesystem::path& path,
                          std::optional<torch::Device> map_location = std::nullopt);

// A file that holds a single tensor; TypeError when it holds anything else.
torch::Tensor load_tensor(const std::filesystem::path& path,
                          std::optional<torch::Device> map_location = std::nullopt);

// A dict of str -> tensor as a TensorMap; TypeError naming the first entry that is not.
TensorMap as_tensor_map(const TorchValue& value);

void save_torch_file(const std::filesystem::path& path, const TorchValue& value);
void save_tensor_map(const std::filesystem::path& path, const TensorMap& tensors);
void save_tensor(const std::filesystem::path& path, const torch::Tensor& tensor);

}  // namespace tarnix::runtime
