// Divergence and entropy of next-token distributions, shared by the behavioural evals and the
// interpretability scores (one implementation, so both modules agree to the digit without
// either loading the other).
//
// Both floor every probability at 1e-10 without renormalising, compute in the tensors' own
// number type and device, and read one double out at the end.
#pragma once
#include <torch/types.h>

namespace tarnix::runtime {

// KL(p || q) in nats: sum of p * ln(p / q) over the floored tensors (p and q of one shape).
double _kl_div(const torch::Tensor& p, const torch::Tensor& q);

// -sum of p * ln p in nats over the floored tensor.
double _entropy(const torch::Tensor& p);

}  // namespace tarnix::runtime
