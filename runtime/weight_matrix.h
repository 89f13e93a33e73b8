// One weight as the matrix the weight audits measure.
#pragma once
#include <torch/types.h>

#include <cmath>
#include <cstdint>

namespace tarnix::runtime {

// The weight detached from gradient tracking, in float32 on its own device, as a matrix: a
// scalar or a 1-D weight is one row; a weight of more dimensions has all its leading dimensions
// as rows and its last dimension as columns. A view when the weight allows one (a float32
// weight's bytes are never copied for the first two cases).
inline torch::Tensor weight_matrix(const torch::Tensor& weight) {
  torch::Tensor w = weight.detach().to(torch::kFloat32);
  if (w.dim() < 2) return w.reshape({1, w.numel()});
  if (w.dim() == 2) return w;
  const std::int64_t cols = w.size(-1);
  return w.reshape({cols == 0 ? 0 : w.numel() / cols, cols});
}

// The power of two that a weight of largest magnitude max_abs is divided by before float32
// statistics of it: above 2^32, where float32 sums of squares over a large matrix could
// overflow, it brings the magnitudes under 2^16; else (and for a non-finite max_abs) 1.0.
// Dividing by a power of two keeps every digit, so the statistics scale back exactly.
inline double overflow_safe_scale(double max_abs) {
  if (!(max_abs > 0x1p32) || !std::isfinite(max_abs)) return 1.0;
  int exponent = 0;
  std::frexp(max_abs, &exponent);  // max_abs < 2^exponent
  return std::ldexp(1.0, exponent - 16);
}

}  // namespace tarnix::runtime
