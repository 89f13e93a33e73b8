// svdgauge: how the singular values of each layer's attention and MLP weight matrices are
// spread, as a stable rank and a nuclear-norm ratio per matrix; a matrix whose stable rank is
// under the threshold counts as collapsed. The host calls run_svdgauge_analysis with the model
// service's model; nothing is written, printed or kept.
//
// Choices beyond the documented behaviour, as a C++ user would expect them:
// - run_svdgauge_analysis takes any model shaped like the runtime's: cfg() (its n_layers, an
//   integer or an optional, is optional), blocks(), and per block attn.W_Q() ... and mlp.W_in(),
//   W_out() and, when the type has it, W_gate(). HookedTransformer is the one the host passes.
// - Weights are read one at a time, as their entry is computed: the copy that a packed
//   projection's accessor makes is freed before the next one is made.
// - The singular values come from LibTorch's values-only routine in float32 (LAPACK's gesdd
//   without vectors): the decomposition is nearly all of the audit's time.
// - A layer count above the number of blocks is an IndexError before any matrix is computed.
// - A weight holding NaN or Inf has no singular values to compare: it gets (0.0, 0.0), as a
//   failed decomposition does, and so counts as collapsed at any positive threshold. A weight
//   of magnitudes above 2^32 is divided by a power of two before the decomposition and its
//   singular values are scaled back and summed in double, so that none overflows float32.
#pragma once
#include <torch/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/diag.h"
#include "core/errors.h"
#include "core/record.h"

namespace tarnix::compute::svdgauge {

inline constexpr double DEFAULT_COLLAPSE_THRESHOLD = 0.1;

// The first element, detached, as a float32 number.
double _scalar(const torch::Tensor& tensor);
// The weight as a float32 matrix, detached (runtime::weight_matrix).
torch::Tensor _to_2d(const torch::Tensor& weight);
// (stable rank, nuclear-norm ratio), each rounded to 4 places: (1.0, 1.0) below 2 elements;
// (0.0, 0.0) when the weight holds NaN or Inf, or the singular values fail, are none, or the
// largest is under 1e-12.
std::pair<double, double> _matrix_ranks(const torch::Tensor& weight);

// One MatrixRankEntry {layer, matrix, stable_rank, nuclear_norm_ratio, collapsed}.
Record _rank_entry(std::int64_t layer, const std::string& matrix, const torch::Tensor& weight,
                   double collapse_threshold);
// {n_layers, matrices, collapse_threshold, collapsed_count}.
Record _rank_report(std::int64_t n_layers, Record matrices, double collapse_threshold);
// Sets the thread count of tensor work to the runtime's default.
void _prepare();

namespace detail {

template <class Model>
std::int64_t layer_count(const Model& model) {
  const std::int64_t n_blocks = static_cast<std::int64_t>(model.blocks().size());
  if constexpr (requires { model.cfg().n_layers; }) {
    const auto& n = model.cfg().n_layers;
    if constexpr (requires { n.has_value(); }) {
      if (n.has_value() && *n != 0) return static_cast<std::int64_t>(*n);
    } else if (n != 0) {
      return static_cast<std::int64_t>(n);
    }
  }
  return n_blocks;
}

}  // namespace detail

// The RankAuditReport of every layer: Q, K, V, O, MLP_up, MLP_down and, when the block's MLP
// has W_gate, MLP_gate. IndexError when the layer count exceeds the blocks.
template <class Model>
Record run_svdgauge_analysis(const Model& model, double collapse_threshold = DEFAULT_COLLAPSE_THRESHOLD) {
  _prepare();
  const std::int64_t n_layers = detail::layer_count(model);
  const auto& blocks = model.blocks();
  if (n_layers > static_cast<std::int64_t>(blocks.size())) throw IndexError("list index out of range");
  Record matrices = Record::array();
  Progress progress("run_svdgauge_analysis: layer", n_layers);
  for (std::int64_t i = 0; i < n_layers; ++i) {
    const auto& block = blocks[static_cast<std::size_t>(i)];
    const auto& attn = block.attn;
    const auto& mlp = block.mlp;
    std::vector<std::pair<const char*, std::function<torch::Tensor()>>> weights = {
        {"Q", [&] { return attn.W_Q(); }},       {"K", [&] { return attn.W_K(); }},
        {"V", [&] { return attn.W_V(); }},       {"O", [&] { return attn.W_O(); }},
        {"MLP_up", [&] { return mlp.W_in(); }}, {"MLP_down", [&] { return mlp.W_out(); }}};
    if constexpr (requires { mlp.W_gate(); }) weights.emplace_back("MLP_gate", [&] { return mlp.W_gate(); });
    for (const auto& [name, weight] : weights) matrices.push_back(_rank_entry(i, name, weight(), collapse_threshold));
    progress.step();
  }
  return _rank_report(n_layers, std::move(matrices), collapse_threshold);
}

}  // namespace tarnix::compute::svdgauge
