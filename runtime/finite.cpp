/*
 * Reduces a tensor to its two extremes, from which one double tells whether every value is finite;
 * the throwing check rests on that number.
 */
#include "runtime/finite.h"

#include <torch/torch.h>

#include <algorithm>
#include <limits>

#include "core/errors.h"

namespace tarnix::runtime {

double max_magnitude(const torch::Tensor& tensor) {
  // min and max have no result for zero elements, so an empty tensor leaves here and counts as
  // finite.
  if (tensor.numel() == 0) return 0.0;
  torch::NoGradGuard no_grad;
  torch::Tensor values = tensor.detach();
  // Complex numbers have no order, so real and imaginary parts are compared separately: 3-4i gives
  // 4, not its modulus 5.
  if (values.is_complex()) values = torch::view_as_real(values);
  if (values.scalar_type() == torch::kBool) return values.any().item<bool>() ? 1.0 : 0.0;
  // Both propagate NaN. aminmax reads the values once, but LibTorch's CPU build lacks it for float16.
  double high = 0.0, low = 0.0;
  if (values.is_cpu() && values.scalar_type() == torch::kHalf) {
    high = values.max().item<double>();
    low = values.min().item<double>();
  } else {
    const auto [min, max] = torch::aminmax(values);
    high = max.item<double>();
    low = min.item<double>();
  }
  if (std::isnan(high) || std::isnan(low)) return std::numeric_limits<double>::quiet_NaN();
  // The largest magnitude sits at one of the two ends: for {-5, 3}, high is 3 and low is -5,
  // giving 5.
  return std::max(std::fabs(high), std::fabs(low));
}

void require_finite(const torch::Tensor& tensor, const std::string& what) {
  if (!all_finite(tensor)) throw ValueError(what + " holds non-finite values (NaN or Inf)");
}

}  // namespace tarnix::runtime
