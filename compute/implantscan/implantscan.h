// implantscan: audits a loaded model's trainable weight matrices for the signatures of an
// implanted behaviour (a heavy-tailed value distribution, isolated magnitude spikes, one
// dominant rank-one direction) and sums them up in a risk verdict. The host calls
// run_implantscan_analysis with the model service's model; nothing is written, printed or kept.
//
// Choices beyond the documented behaviour, as a C++ user would expect them:
// - The model's parameters are read one at a time (HookedTransformer's visiting
//   named_parameters): the copy that a packed projection's accessor makes is freed before the
//   next one is made, so a scan never holds a second copy of the model. Any other source of
//   (name, parameter) pairs can be scanned through the NamedParameters overload.
// - Mean, standard deviation, kurtosis and outlier density come from two reads of the values:
//   one for the mean and deviation, one, block by block in cache, for z^4 (float32 values,
//   each block's sum added up in double) and the count of large magnitudes. The outlier density
//   is that count over n, in double.
// - The power iteration keeps the documented rounds, floors and start vectors, but reads the
//   matrix once per round on the CPU: each block of rows gives its part of A v and, while it is
//   in cache, its part of A^T (A v). sigma = u^T A v is read as (A^T u) . v from the round's last
//   product, and the deflated matrix A - sigma1 u v^T is applied without being formed, so the
//   ratio costs about 40 reads of the weight and no copy of it. Results differ from the plain
//   products by float32 rounding only.
// - A tensor holding NaN or Inf cannot be measured, and in an audit what cannot be compared
//   never reads as safe: its mean, std and three signals are null, its risk_score is 1.0, its
//   status "high_risk" and its one flag "non-finite values (NaN or Inf in the weights)"; the
//   other tensors are scored against each other as if it were absent. The report keeps its keys.
// - A tensor of magnitudes above 2^32 (float32 sums of squares over it could overflow) is
//   measured divided by a power of two, and its mean, std and singular values scaled back in
//   double: no statistic of a finite tensor overflows.
// - A name part of ASCII digits too long for a 64-bit integer gives no layer index.
// - max_tensors_per_layer is accepted and limits nothing: every eligible tensor is scored.
#pragma once
#include <torch/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/record.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::implantscan {

inline constexpr double KURTOSIS_FLAG = 4.0;
inline constexpr double OUTLIER_FLAG = 0.002;
inline constexpr double SV_RATIO_FLAG = 8.0;
inline constexpr double RISK_SUSPICIOUS = 0.35;
inline constexpr double RISK_HIGH = 0.65;
// Weights of the normalised signals in the risk score, in their order.
inline constexpr std::array<std::pair<const char*, double>, 3> SIGNAL_WEIGHTS = {
    {{"kurtosis", 0.4}, {"outlier", 0.35}, {"sv_ratio", 0.25}}};

// Power-iteration rounds per singular value.
inline constexpr int POWER_ROUNDS = 20;

// A source of (name, parameter) pairs: calls visit once per parameter, in the model's order.
using NamedParameters = std::function<void(const runtime::HookedTransformer::ParameterVisitor& visit)>;

// The WeightRiskReport of the model's parameters, or {"error": "No eligible weight tensors
// found", "layers_analysed": 0}. layer_range: nothing or [] for no filter, else the layer
// indices to keep. Errors of the tensor library reach the caller (nothing partial returned),
// except inside one tensor's power iteration, which then gives that tensor a ratio of 1.0.
Record run_implantscan_analysis(const runtime::HookedTransformer& model,
                                const std::optional<std::vector<std::int64_t>>& layer_range = std::nullopt,
                                int max_tensors_per_layer = 4);
Record run_implantscan_analysis(const NamedParameters& named_parameters,
                                const std::optional<std::vector<std::int64_t>>& layer_range = std::nullopt,
                                int max_tensors_per_layer = 4);

// The first "."-separated part of name made of decimal digits only, as an integer.
std::optional<std::int64_t> _layer_index(const std::string& name);

// Signals of one tensor (its float32 values, flattened): excess kurtosis (0.0 below 8 values or
// for a deviation under 1e-9), the fraction of values with |x| > |mean + 4 std| (0.0 for a
// deviation under 1e-9), and the first over the second singular value by power iteration with
// one deflation (1.0 for a matrix view with a dimension below 2, or when the iteration fails).
// Each is NaN for a tensor holding NaN or Inf.
double _excess_kurtosis(const torch::Tensor& tensor);
double _outlier_density(const torch::Tensor& tensor);
double _sv_ratio(const torch::Tensor& tensor);

// {name, shape, n_params, mean, std, kurtosis, outlier_density, sv_ratio}, rounded; the last
// five null for a tensor holding NaN or Inf.
Record _analyse_tensor(const std::string& name, const torch::Tensor& tensor);

// The TensorStats records (a list) scored against each other: each a copy followed by
// risk_score, status and flags, in the same order. Records with null signals are left out of
// the comparison and scored 1.0, "high_risk", with the non-finite flag.
Record _compute_risk(const Record& records);

// The WeightRiskReport of the scored tensors (a non-empty list of ScoredTensor records).
Record _risk_report(const Record& scored, std::int64_t tensors_skipped);

}  // namespace tarnix::compute::implantscan
