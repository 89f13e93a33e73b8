// Tensors as JSON lists and back, for the operations that take or give one (a residual row,
// normalisation statistics).
#pragma once
#include <torch/types.h>

#include <string>

#include "core/record.h"

namespace tarnix::runtime {

// The tensor's values as doubles, nested one list per dimension (a 0-d tensor: one number);
// read on the CPU, whatever its device.
Record tensor_to_list(const torch::Tensor& t);

// A rectangular nested list of numbers (a number alone: a 0-d tensor) as a float32 tensor on
// the CPU. TypeError naming the argument for anything else: a ragged list, a non-number.
torch::Tensor tensor_from_list(const Record& list, const std::string& name);

}  // namespace tarnix::runtime
