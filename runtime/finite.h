// The one test of a tensor for NaN and infinity: the readers that refuse non-finite values and
// the audits that report them share it.
#pragma once
#include <torch/types.h>

#include <cmath>
#include <string>

namespace tarnix::runtime {

// The largest magnitude among the tensor's values, as a double: NaN when a value is NaN,
// infinity when one is infinite, 0.0 for an empty tensor. One read of the values (two for
// float16 on the CPU) and no copy of them, on the tensor's own device.
double max_magnitude(const torch::Tensor& tensor);

// No value is NaN or infinite (integer and bool tensors always pass).
inline bool all_finite(const torch::Tensor& tensor) { return std::isfinite(max_magnitude(tensor)); }

// ValueError "WHAT holds non-finite values (NaN or Inf)" unless all_finite.
void require_finite(const torch::Tensor& tensor, const std::string& what);

}  // namespace tarnix::runtime
