/*
 * Runs one pass for its final logits and turns probability tensors into single doubles.
 */
#include "runtime/distributions.h"

#include <torch/torch.h>

namespace tarnix::runtime {
namespace {
// Clamping both operands keeps logarithms and the ratio finite: a zero in q would otherwise divide
// by zero.
constexpr double PROB_FLOOR = 1e-10;
}

torch::Tensor last_logits(const HookedTransformer& model, const torch::Tensor& tokens, const FwdHooks& fwd_hooks) {
  RunOptions options;
  options.fwd_hooks = fwd_hooks;
  options.last_position_only = true;
  // Other batch rows are computed but dropped.
  return (*model.run(tokens, options).logits)[0][-1];
}

double _kl_div(const torch::Tensor& p, const torch::Tensor& q) {
  const torch::Tensor pf = p.clamp_min(PROB_FLOOR);
  const torch::Tensor qf = q.clamp_min(PROB_FLOOR);
  return (pf * (pf / qf).log()).sum().item<double>();
}

double _entropy(const torch::Tensor& p) {
  const torch::Tensor pf = p.clamp_min(PROB_FLOOR);
  return -(pf * pf.log()).sum().item<double>();
}

}  // namespace tarnix::runtime
