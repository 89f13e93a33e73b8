#include "runtime/finite.h"

#include <torch/torch.h>

#include <algorithm>
#include <limits>

#include "core/errors.h"

namespace tarnix::runtime {

double max_magnitude(const torch::Tensor& tensor) {
  if (tensor.numel() == 0) return 0.0;
  torch::NoGradGuard no_grad;
  torch::Tensor values = tensor.detach();
  if (values.is_complex()) values = torch::view_as_real(values);
  if (values.scalar_type() == torch::kBool) return values.any().item<bool>() ? 1.0 : 0.0;
  // max and min propagate NaN; aminmax would be one read, but LibTorch's CPU build lacks it for float16.
  const double high = values.max().item<double>(), low = values.min().item<double>();
  if (std::isnan(high) || std::isnan(low)) return std::numeric_limits<double>::quiet_NaN();
  return std::max(std::fabs(high), std::fabs(low));
}

void require_finite(const torch::Tensor& tensor, const std::string& what) {
  if (!all_finite(tensor)) throw ValueError(what + " holds non-finite values (NaN or Inf)");
}

}  // namespace tarnix::runtime
