#include "compute/svdgauge/svdgauge.h"

#include <torch/torch.h>

#include <algorithm>

#include "core/numbers.h"
#include "runtime/finite.h"
#include "runtime/hooked_transformer.h"
#include "runtime/threads.h"
#include "runtime/weight_matrix.h"

namespace tarnix::compute::svdgauge {

namespace {

// rows * cols * min(rows, cols) of a decomposition that pays for one more thread: LAPACK's
// steps on a small matrix are microseconds each, and a team woken for each of them costs
// hundreds of times the work (a [64, 256] matrix: 0.5 ms on one thread, 0.3 s on eight).
constexpr std::int64_t kDecompositionWorkPerThread = std::int64_t(256) << 20;

}  // namespace

double _scalar(const torch::Tensor& tensor) {
  return tensor.detach().reshape({-1})[0].to(torch::kFloat32).item<float>();
}

torch::Tensor _to_2d(const torch::Tensor& weight) { return runtime::weight_matrix(weight); }

std::pair<double, double> _matrix_ranks(const torch::Tensor& weight) {
  torch::NoGradGuard no_grad;
  const torch::Tensor m = _to_2d(weight);
  if (m.numel() < 2) return {1.0, 1.0};
  const double max_abs = runtime::max_magnitude(m);
  // NaN or Inf weights have no singular values to compare: a failed decomposition (LAPACK's
  // fails on some and returns NaN for others), so the matrix counts as collapsed.
  if (!std::isfinite(max_abs)) return {0.0, 0.0};
  const double scale = runtime::overflow_safe_scale(max_abs);
  torch::Tensor s;
  try {
    runtime::ScopedThreads threads(
        runtime::threads_for(m.size(0) * m.size(1) * std::min(m.size(0), m.size(1)), kDecompositionWorkPerThread));
    s = torch::linalg::svdvals(scale == 1.0 ? m : m.mul(1.0 / scale), c10::nullopt);
  } catch (const std::exception&) {
    return {0.0, 0.0};
  }
  if (s.numel() == 0) return {0.0, 0.0};
  const double s0 = _scalar(s) * scale;
  if (!(s0 >= 1e-12)) return {0.0, 0.0};  // NaN included
  // In double: scaled back, the values may lie beyond float32's range.
  const torch::Tensor values = s.to(torch::kFloat64).mul_(scale);
  const double s1 = values.sum().item<double>(), s2 = values.square().sum().item<double>();
  const double stable_rank = s1 * s1 / std::max(s2, 1e-12);
  const double nuclear_norm_ratio = s1 / (s0 * static_cast<double>(s.numel()));
  return {round_places(stable_rank, 4), round_places(nuclear_norm_ratio, 4)};
}

Record _rank_entry(std::int64_t layer, const std::string& matrix, const torch::Tensor& weight,
                   double collapse_threshold) {
  const auto [stable_rank, nuclear_norm_ratio] = _matrix_ranks(weight);
  // The comparison is strict and uses the rounded rank.
  return {{"layer", layer},
          {"matrix", matrix},
          {"stable_rank", stable_rank},
          {"nuclear_norm_ratio", nuclear_norm_ratio},
          {"collapsed", stable_rank < collapse_threshold}};
}

Record _rank_report(std::int64_t n_layers, Record matrices, double collapse_threshold) {
  // Counted before matrices is moved into the result below.
  const auto collapsed = std::count_if(matrices.begin(), matrices.end(),
                                       [](const Record& entry) { return entry.at("collapsed").get<bool>(); });
  return {{"n_layers", n_layers},
          {"matrices", std::move(matrices)},
          {"collapse_threshold", collapse_threshold},
          {"collapsed_count", collapsed}};
}

void _prepare() { runtime::apply_num_threads(); }

}  // namespace tarnix::compute::svdgauge
