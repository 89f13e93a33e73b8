/*
 * Converts between tensors and nested records by recursing one dimension per level, with the
 * numbers held in one flat row-major buffer on the tensor side.
 */
#include "runtime/tensor_record.h"

#include <cstdint>
#include <vector>

#include "core/errors.h"

namespace tarnix::runtime {

namespace {

// The pointer is taken by reference so that all recursive calls share one cursor: shape {2, 3}
// reads values 0-2 into the first list and 3-5 into the second.
Record nested(const double*& value, const std::vector<std::int64_t>& shape, std::size_t dim) {
  if (dim == shape.size()) return *value++;
  Record list = Record::array();
  for (std::int64_t i = 0; i < shape[dim]; ++i) list.push_back(nested(value, shape, dim + 1));
  return list;
}

// The shape the first element at each depth gives; flatten() checks every other one against it.
std::vector<std::int64_t> shape_of(const Record& list) {
  std::vector<std::int64_t> shape;
  for (const Record* level = &list; level->is_array(); level = &level->front()) {
    shape.push_back(static_cast<std::int64_t>(level->size()));
    // An empty list has no front() to descend into, so [[], []] stops here with shape {2, 0}.
    if (level->empty()) break;
  }
  return shape;
}

// On false, out may hold some values already. For [[1, 2], [3]] the shape is {2, 2}, and the
// second list fails on its size.
bool flatten(const Record& value, const std::vector<std::int64_t>& shape, std::size_t dim, std::vector<float>& out) {
  if (dim == shape.size()) {
    if (!value.is_number()) return false;
    out.push_back(value.get<float>());
    return true;
  }
  if (!value.is_array() || static_cast<std::int64_t>(value.size()) != shape[dim]) return false;
  for (const Record& item : value)
    if (!flatten(item, shape, dim + 1, out)) return false;
  return true;
}

}  // namespace

Record tensor_to_list(const torch::Tensor& t) {
  // contiguous() puts a transposed or strided view into the row-major order that nested() walks.
  torch::Tensor values = t.detach().to(torch::kCPU, torch::kFloat64).contiguous();
  const double* value = values.data_ptr<double>();
  return nested(value, values.sizes().vec(), 0);
}

torch::Tensor tensor_from_list(const Record& list, const std::string& name) {
  std::vector<std::int64_t> shape = shape_of(list);
  std::vector<float> values;
  if (!flatten(list, shape, 0, values))
    throw TypeError("argument '" + name + "' must be a number or a rectangular list of numbers");
  return torch::tensor(values, torch::kFloat32).reshape(shape);
}

}  // namespace tarnix::runtime
