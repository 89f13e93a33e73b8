// One weight as the matrix the weight audits measure.
#pragma once
#include <torch/types.h>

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

}  // namespace tarnix::runtime
