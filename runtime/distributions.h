// Next-token distributions as the analysis modules read them: the last position's logits, and
// the divergence and entropy of the distributions, shared by tracing, the behavioural evals and
// the interpretability scores (one implementation, so the modules agree to the digit without
// any loading another).
//
// _kl_div and _entropy floor every probability at 1e-10 without renormalising, compute in the tensors' own
// number type and device, and read one double out at the end.
#pragma once
#include <torch/types.h>

#include "runtime/hooked_transformer.h"

namespace tarnix::runtime {

// Logits [d_vocab] of batch entry 0's last position, from a pass that unembeds that position
// only (the only one read).
torch::Tensor last_logits(const HookedTransformer& model, const torch::Tensor& tokens, const FwdHooks& fwd_hooks = {});

// KL(p || q) in nats: sum of p * ln(p / q) over the floored tensors (p and q of one shape).
double _kl_div(const torch::Tensor& p, const torch::Tensor& q);

// -sum of p * ln p in nats over the floored tensor.
double _entropy(const torch::Tensor& p);

}  // namespace tarnix::runtime
