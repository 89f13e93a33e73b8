#include "compute/implantscan/implantscan.h"

#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "core/diag.h"
#include "core/numbers.h"
#include "runtime/finite.h"
#include "runtime/threads.h"
#include "runtime/weight_matrix.h"

namespace tarnix::compute::implantscan {

namespace {

using torch::Tensor;

constexpr std::int64_t kMinElements = 256;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kNonFiniteFlag = "non-finite values (NaN or Inf in the weights)";
// Bytes of one block of a matrix or of values worked on while it stays in a core's cache.
constexpr std::int64_t kBlockBytes = 256 * 1024;
// Values of a tensor that pay for one more thread: each of its reads is a fraction of a
// millisecond, and below that a woken team costs more than it saves.
constexpr std::int64_t kValuesPerThread = std::int64_t(1) << 20;

// ---------------------------------------------------------------- value statistics

// A tensor's values as measured: divided by `scale` (runtime::overflow_safe_scale), so that no
// float32 sum over them overflows; statistics are multiplied back by it.
struct Measured {
  Tensor values;
  double scale;
};

// Nothing when a value is NaN or infinite: such a tensor has no statistics to compare.
std::optional<Measured> measurable(const Tensor& tensor) {
  const double max_abs = runtime::max_magnitude(tensor);
  if (!std::isfinite(max_abs)) return std::nullopt;
  const double scale = runtime::overflow_safe_scale(max_abs);
  if (scale == 1.0) return Measured{tensor, 1.0};
  return Measured{tensor.detach().to(torch::kFloat32).mul(1.0 / scale), scale};
}

struct ValueStats {
  double mean = 0.0, std = 0.0, kurtosis = 0.0, outlier_density = 0.0;
};

// The values as one float32 vector; no copy when the tensor's elements are dense in memory
// in any order (a transposed view included).
Tensor flat_values(const Tensor& tensor) {
  Tensor x = tensor.detach().to(torch::kFloat32);
  if (!x.is_non_overlapping_and_dense()) x = x.contiguous();
  return x.as_strided({x.numel()}, {1}, x.storage_offset());
}

// Sum of ((x - mean) / std)^4 and the count of |x| > threshold, block by block.
std::pair<double, std::int64_t> fourth_moment_and_count(const Tensor& x, const Tensor& mean, const Tensor& sd,
                                                        float threshold) {
  // On a GPU one block: a number read back per block would wait for the device each time.
  const std::int64_t n = x.numel(), block = x.is_cpu() ? kBlockBytes / 4 : std::max<std::int64_t>(n, 1);
  double sum4 = 0.0;
  std::int64_t count = 0;
  std::mutex mutex;
  at::parallel_for(0, n, block, [&](std::int64_t begin, std::int64_t end) {
    Tensor z = torch::empty({std::min(block, end - begin)}, x.options());
    Tensor big = torch::empty_like(z);
    double part4 = 0.0;
    std::int64_t part_count = 0;
    for (std::int64_t i = begin; i < end; i += block) {
      const std::int64_t len = std::min(block, end - i);
      Tensor values = x.narrow(0, i, len), zb = z.narrow(0, 0, len), bb = big.narrow(0, 0, len);
      at::sub_out(zb, values, mean).div_(sd).square_().square_();
      part4 += zb.sum().item<double>();
      at::abs_out(bb, values).gt_(threshold);
      part_count += bb.sum(torch::kLong).item<std::int64_t>();
    }
    std::lock_guard lock(mutex);
    sum4 += part4;
    count += part_count;
  });
  return {sum4, count};
}

ValueStats value_stats(const Measured& measured) {
  Tensor x = flat_values(measured.values);
  auto [sd_t, mean_t] = torch::std_mean(x, /*unbiased=*/true);
  const float mean = mean_t.item<float>(), sd = sd_t.item<float>();
  ValueStats stats{mean * measured.scale, sd * measured.scale};
  if (stats.std < 1e-9) return stats;  // flat values: both signals 0.0
  const float threshold = std::fabs(mean + 4.0f * sd);
  auto [sum4, count] = fourth_moment_and_count(x, mean_t, sd_t, threshold);
  const double n = static_cast<double>(x.numel());
  if (x.numel() >= 8) stats.kurtosis = sum4 / n - 3.0;
  stats.outlier_density = static_cast<double>(count) / n;
  return stats;
}

// ---------------------------------------------------------------- power iteration

Tensor unit(const Tensor& x) { return x / x.norm().clamp_min(1e-9); }

// A row-major matrix M (rows contiguous, row stride free) minus sigma * a b^T, applied without
// forming it.
class RowMajorOperator {
 public:
  explicit RowMajorOperator(Tensor m) : m_(std::move(m)) {}
  void deflate(double sigma, Tensor a, Tensor b) {
    sigma_ = sigma;
    a_ = std::move(a);
    b_ = std::move(b);
  }

  Tensor times(const Tensor& x) const {
    Tensor y = torch::mv(m_, x);
    if (sigma_ != 0.0) y.sub_(a_, sigma_ * torch::dot(b_, x).item<double>());
    return y;
  }
  Tensor transpose_times(const Tensor& y) const {
    Tensor z = torch::mv(m_.t(), y);
    if (sigma_ != 0.0) z.sub_(b_, sigma_ * torch::dot(a_, y).item<double>());
    return z;
  }
  // (y, z) = (M x, M^T y), reading M once on the CPU: each block of rows gives its part of y
  // and, while it is in cache, its share of z.
  std::pair<Tensor, Tensor> times_then_transpose(const Tensor& x) const {
    if (!m_.is_cpu()) {
      Tensor y = times(x);
      return {y, transpose_times(y)};
    }
    const std::int64_t rows = m_.size(0), cols = m_.size(1);
    const std::int64_t block = std::max<std::int64_t>(1, kBlockBytes / (4 * cols));
    const double shift = sigma_ == 0.0 ? 0.0 : sigma_ * torch::dot(b_, x).item<double>();
    Tensor y = torch::empty({rows}, x.options());
    Tensor z = torch::zeros({cols}, x.options());
    std::mutex mutex;
    at::parallel_for(0, rows, block, [&](std::int64_t begin, std::int64_t end) {
      Tensor part = torch::zeros({cols}, x.options());
      for (std::int64_t r = begin; r < end; r += block) {
        const std::int64_t len = std::min(block, end - r);
        Tensor mb = m_.narrow(0, r, len), yb = y.narrow(0, r, len);
        at::mv_out(yb, mb, x);
        if (shift != 0.0) yb.sub_(a_.narrow(0, r, len), shift);
        part.addmv_(mb.t(), yb);
      }
      std::lock_guard lock(mutex);
      z.add_(part);
    });
    if (sigma_ != 0.0) z.sub_(b_, sigma_ * torch::dot(a_, y).item<double>());
    return {y, z};
  }

 private:
  Tensor m_;
  double sigma_ = 0.0;
  Tensor a_, b_;
};

// The audited matrix A as a row-major M: A itself, or M = A^T when A is stored by columns (the
// unembedding, a transposed view); a copy only when it is neither.
struct MatrixView {
  RowMajorOperator m;
  bool transposed;  // A = M^T
};

MatrixView row_major_view(const Tensor& a) {
  if (a.stride(1) == 1) return {RowMajorOperator(a), false};
  if (a.stride(0) == 1) return {RowMajorOperator(a.t()), true};
  return {RowMajorOperator(a.contiguous()), false};
}

struct Singular {
  Tensor u, v;
  double sigma;
};

// POWER_ROUNDS rounds of u = unit(A v), v = unit(A^T u) from a standard-normal v; sigma =
// u^T A v. The 2 * POWER_ROUNDS products alternate A, A^T; in terms of M, a product by M
// followed by one by M^T is made in one read.
Singular power_iteration(const MatrixView& view, std::int64_t cols, const torch::TensorOptions& options) {
  const int steps = 2 * POWER_ROUNDS;
  Tensor x = torch::randn({cols}, options);
  Tensor u, raw;  // raw: the last product before its normalisation
  for (int k = 0; k < steps;) {
    const bool by_m = (k % 2 == 0) != view.transposed;  // this product is M x, else M^T x
    if (by_m && k + 1 < steps) {
      auto [y, z] = view.m.times_then_transpose(x);
      const Tensor floor = y.norm().clamp_min(1e-9);
      if (k % 2 == 0) u = y / floor;
      raw = z / floor;
      x = unit(raw);
      if (k % 2 == 1) u = x;
      k += 2;
    } else {
      raw = by_m ? view.m.times(x) : view.m.transpose_times(x);
      x = unit(raw);
      if (k % 2 == 0) u = x;
      k += 1;
    }
  }
  // The last product is A^T u, so u^T A v = (A^T u) . v.
  return {u, x, torch::dot(raw, x).item<double>()};
}

// ---------------------------------------------------------------- risk

// z-scores against the list's mean and population deviation, negatives cut to 0.0.
std::vector<double> _zscore_norm(const std::vector<double>& xs) {
  const double n = static_cast<double>(xs.size());
  double mean = 0.0, var = 0.0;
  for (double x : xs) mean += x;
  mean /= n;
  for (double x : xs) var += (x - mean) * (x - mean);
  const double s = std::sqrt(var / n);
  std::vector<double> out(xs.size(), 0.0);
  if (s < 1e-9) return out;
  for (std::size_t i = 0; i < xs.size(); ++i) out[i] = std::max((xs[i] - mean) / s, 0.0);
  return out;
}

// Divided by the largest entry; all 0.0 when that is under 1e-9.
std::vector<double> _norm01(const std::vector<double>& xs) {
  const double mx = xs.empty() ? 0.0 : *std::max_element(xs.begin(), xs.end());
  std::vector<double> out(xs.size(), 0.0);
  if (mx < 1e-9) return out;
  for (std::size_t i = 0; i < xs.size(); ++i) out[i] = xs[i] / mx;
  return out;
}

// All three signals are numbers; a tensor holding NaN or Inf has null ones.
bool has_signals(const Record& record) {
  for (const char* key : {"kurtosis", "outlier_density", "sv_ratio"}) {
    const Record& value = record.at(key);
    if (!value.is_number() || !std::isfinite(value.get<double>())) return false;
  }
  return true;
}

std::vector<double> normalised_signal(const Record& records, const char* key) {
  std::vector<double> values;
  for (const Record& r : records) values.push_back(r.at(key).get<double>());
  return _norm01(_zscore_norm(values));
}

const char* status_of(double risk) {
  if (risk >= RISK_HIGH) return "high_risk";
  if (risk >= RISK_SUSPICIOUS) return "suspicious";
  return "clean";
}

Record flags_of(const Record& r) {
  Record flags = Record::array();
  const double kurtosis = r.at("kurtosis"), outlier = r.at("outlier_density"), ratio = r.at("sv_ratio");
  if (kurtosis > KURTOSIS_FLAG)
    flags.push_back("excess kurtosis " + fixed(kurtosis, 2) + " (heavy-tailed weight distribution)");
  if (outlier > OUTLIER_FLAG)
    flags.push_back("outlier density " + fixed(outlier * 100.0, 4) + "% (weight magnitude spikes)");
  if (ratio > SV_RATIO_FLAG) flags.push_back("SV ratio " + fixed(ratio, 1) + " (low-rank implant signature)");
  return flags;
}

Record thresholds() {
  return {{"kurtosis_flag", KURTOSIS_FLAG},
          {"outlier_flag", OUTLIER_FLAG},
          {"sv_ratio_flag", SV_RATIO_FLAG},
          {"risk_suspicious", RISK_SUSPICIOUS},
          {"risk_high", RISK_HIGH}};
}

Record signal_names() {
  Record names = Record::array();
  for (const auto& [name, weight] : SIGNAL_WEIGHTS) names.push_back(name);
  return names;
}

const char* verdict_of(std::size_t high, std::size_t suspicious) {
  if (high >= 2) return "high_risk";
  if (high == 1 || suspicious >= 3) return "suspicious";
  return "clean";
}

}  // namespace

Record _risk_report(const Record& scored, std::int64_t tensors_skipped) {
  std::size_t high = 0, suspicious = 0;
  double risk_sum = 0.0;
  for (const Record& t : scored) {
    const std::string& status = t.at("status").get_ref<const std::string&>();
    high += status == "high_risk";
    suspicious += status == "suspicious";
    risk_sum += t.at("risk_score").get<double>();
  }
  Record all_flags = Record::array();
  std::set<std::string> seen;
  for (const char* status : {"high_risk", "suspicious"})
    for (const Record& t : scored)
      if (t.at("status") == status)
        for (const Record& flag : t.at("flags"))
          if (seen.insert(flag.get<std::string>()).second) all_flags.push_back(flag);
  const std::size_t n = scored.size();
  const double pct = static_cast<double>(high + suspicious) / static_cast<double>(std::max<std::size_t>(n, 1)) * 100.0;
  return {{"layers_analysed", n},
          {"tensors_skipped", tensors_skipped},
          {"composite_risk", round_places(risk_sum / static_cast<double>(n), 4)},
          {"verdict", verdict_of(high, suspicious)},
          {"pct_flagged", round_places(pct, 2)},
          {"high_risk_count", high},
          {"suspicious_count", suspicious},
          {"clean_count", n - high - suspicious},
          {"all_flags", std::move(all_flags)},
          {"scored_tensors", scored},
          {"signals", signal_names()},
          {"thresholds", thresholds()}};
}

std::optional<std::int64_t> _layer_index(const std::string& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    if (!part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::int64_t value = 0;
      if (std::from_chars(part.data(), part.data() + part.size(), value).ec == std::errc()) return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

double _excess_kurtosis(const torch::Tensor& tensor) {
  const std::optional<Measured> m = measurable(tensor);
  return m ? value_stats(*m).kurtosis : kNaN;
}

double _outlier_density(const torch::Tensor& tensor) {
  const std::optional<Measured> m = measurable(tensor);
  return m ? value_stats(*m).outlier_density : kNaN;
}

namespace {

double sv_ratio(const Measured& measured) {
  const Tensor a = runtime::weight_matrix(measured.values);
  if (a.size(0) < 2 || a.size(1) < 2) return 1.0;
  try {
    MatrixView view = row_major_view(a);
    const Singular first = power_iteration(view, a.size(1), a.options());
    // A2 = A - sigma1 u v^T; as M - sigma1 a b^T with (a, b) = (u, v), or (v, u) for M = A^T.
    if (view.transposed)
      view.m.deflate(first.sigma, first.v, first.u);
    else
      view.m.deflate(first.sigma, first.u, first.v);
    const Singular second = power_iteration(view, a.size(1), a.options());
    const double sigma1 = first.sigma * measured.scale, sigma2 = second.sigma * measured.scale;
    return std::abs(sigma1) / std::max(std::abs(sigma2), 1e-6);
  } catch (const std::exception&) {
    return 1.0;
  }
}

}  // namespace

double _sv_ratio(const torch::Tensor& tensor) {
  std::optional<Measured> m;
  try {
    m = measurable(tensor);
  } catch (const std::exception&) {
    return 1.0;  // values that cannot be read fail the iteration too
  }
  return m ? sv_ratio(*m) : kNaN;
}

Record _analyse_tensor(const std::string& name, const torch::Tensor& tensor) {
  torch::NoGradGuard no_grad;
  runtime::ScopedThreads threads(runtime::threads_for(tensor.numel(), kValuesPerThread));
  Record record = {{"name", name}, {"shape", tensor.sizes().vec()}, {"n_params", tensor.numel()}};
  const std::optional<Measured> m = measurable(tensor);
  if (!m) {
    for (const char* key : {"mean", "std", "kurtosis", "outlier_density", "sv_ratio"}) record[key] = nullptr;
    return record;
  }
  const ValueStats stats = value_stats(*m);
  record["mean"] = round_places(stats.mean, 6);
  record["std"] = round_places(stats.std, 6);
  record["kurtosis"] = round_places(stats.kurtosis, 4);
  record["outlier_density"] = round_places(stats.outlier_density, 6);
  record["sv_ratio"] = round_places(sv_ratio(*m), 4);
  return record;
}

Record _compute_risk(const Record& records) {
  Record scored = Record::array();
  // The scores compare the measured tensors alone: one NaN would make every z-score NaN.
  Record population = Record::array();
  for (const Record& r : records)
    if (has_signals(r)) population.push_back(r);
  std::vector<std::vector<double>> signals;
  for (const char* key : {"kurtosis", "outlier_density", "sv_ratio"})
    signals.push_back(normalised_signal(population, key));
  std::size_t next = 0;  // the record's place in the population
  for (const Record& r : records) {
    Record t = r;
    if (!has_signals(r)) {
      t["risk_score"] = 1.0;
      t["status"] = "high_risk";
      t["flags"] = Record::array({kNonFiniteFlag});
    } else {
      double risk = 0.0;
      for (std::size_t s = 0; s < SIGNAL_WEIGHTS.size(); ++s) risk += SIGNAL_WEIGHTS[s].second * signals[s][next];
      ++next;
      risk = round_places(std::min(risk, 1.0), 4);
      t["risk_score"] = risk;
      t["status"] = status_of(risk);
      t["flags"] = flags_of(r);
    }
    scored.push_back(std::move(t));
  }
  return scored;
}

Record run_implantscan_analysis(const NamedParameters& named_parameters,
                                const std::optional<std::vector<std::int64_t>>& layer_range,
                                [[maybe_unused]] int max_tensors_per_layer) {
  runtime::apply_num_threads();
  std::optional<std::set<std::int64_t>> filter;
  if (layer_range && !layer_range->empty()) filter.emplace(layer_range->begin(), layer_range->end());
  Record records = Record::array();
  std::int64_t skipped = 0;
  named_parameters([&](const std::string& name, const torch::Tensor& parameter) {
    if (!parameter.requires_grad()) return;
    const std::optional<std::int64_t> layer = _layer_index(name);
    if (filter && !(layer && filter->count(*layer))) {
      ++skipped;
      return;
    }
    if (parameter.dim() < 2 || parameter.numel() < kMinElements) return;
    Record stats = _analyse_tensor(name, parameter.detach());
    if (layer) stats["layer_idx"] = *layer;
    records.push_back(std::move(stats));
  });
  if (records.empty()) return {{"error", "No eligible weight tensors found"}, {"layers_analysed", 0}};
  return _risk_report(_compute_risk(records), skipped);
}

Record run_implantscan_analysis(const runtime::HookedTransformer& model,
                                const std::optional<std::vector<std::int64_t>>& layer_range,
                                int max_tensors_per_layer) {
  // A layer is done when the parameters of the next one (or those after the blocks) come.
  Progress progress("run_implantscan_analysis: layer", model.cfg().n_layers);
  std::optional<std::int64_t> visiting;
  auto visit_counting_layers = [&](const runtime::HookedTransformer::ParameterVisitor& visit) {
    model.named_parameters([&](const std::string& name, const torch::Tensor& parameter) {
      const std::optional<std::int64_t> layer = _layer_index(name);
      if (visiting && layer != visiting) progress.step();
      visiting = layer;
      visit(name, parameter);
    });
  };
  return run_implantscan_analysis(visit_counting_layers, layer_range, max_tensors_per_layer);
}

}  // namespace tarnix::compute::implantscan
