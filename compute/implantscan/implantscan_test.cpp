/*
 * Checks the scan's statistics, its relative scoring, its report and its host operation against
 * values computed apart from it. Signals are compared with float64 recomputations or with matrices
 * built to have known singular values; scoring and report rules are fed hand-made records, so
 * their expected numbers can be worked out by hand. Whole scans run first over in-memory (name,
 * tensor) lists, then over a small random llama written once for its fixture and loaded afresh
 * from disk when a test asks for a model. Where two scans must agree to the digit, torch's
 * generator is reseeded before each, because the power iteration starts from random vectors.
 */
#include "compute/implantscan/implantscan.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/temp_dir.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/few_threads.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::compute::implantscan {
namespace {

namespace fs = std::filesystem;
using runtime::HookedTransformer;
using torch::Tensor;


using Parameters = std::vector<std::pair<std::string, Tensor>>;

// Adapts a list to the visiting interface. The list is captured by reference, so it must outlive
// the scan; a braced temporary passed at the call site lasts until the end of that full
// expression, which is long enough.
NamedParameters source(const Parameters& parameters) {
  return [&parameters](const HookedTransformer::ParameterVisitor& visit) {
    for (const auto& [name, tensor] : parameters) visit(name, tensor);
  };
}

// Sets the gradient flag the scan looks for. A Tensor is a handle, so the flag is set on the
// caller's tensor too, not on a copy.
Tensor trainable(Tensor t) { return t.requires_grad_(true); }

// Singular values [values...] in random orthonormal bases, as a rows x cols float32 matrix.
Tensor with_singular_values(std::int64_t rows, std::int64_t cols, const std::vector<double>& values) {
  // The number of values must not exceed rows or cols: reduced QR returns min(rows, k) columns,
  // and the product with s below would no longer line up.
  const auto k = static_cast<std::int64_t>(values.size());
  Tensor u = std::get<0>(torch::linalg::qr(torch::randn({rows, k}, torch::kFloat64)));
  Tensor v = std::get<0>(torch::linalg::qr(torch::randn({cols, k}, torch::kFloat64)));
  Tensor s = torch::tensor(values, torch::kFloat64);
  // u * s scales column j of u by the j-th value, which is u diag(s) without building the
  // diagonal. Rounding to float32 at the end leaves noise of about 1e-7 of the largest value in
  // the directions that should be zero.
  return (u * s).matmul(v.t()).to(torch::kFloat32);
}

// ---------------------------------------------------------------- layer index

TEST(ImplantscanLayerIndex, FirstAllDigitPart) {
  // A part counts only if it is all digits: "b01" and "layer3" hold letters, "-1" a sign, and the
  // empty part of "a..5" holds nothing. Leading zeros are accepted, so "007" is 7. The
  // twenty-digit part exceeds the int64 maximum of about 9.2e18 and is passed over, so the search
  // goes on to 4.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"blocks.3.attn.W_Q", 3},  {"embed.W_E", std::nullopt},   {"a.b01.7.12", 7}, {"x.007", 7},
      {"blocks.-1.w", std::nullopt}, {"12", 12},                {"", std::nullopt}, {"a..5", 5},
      {"layer3.w", std::nullopt},    {"99999999999999999999.x.4", 4}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(_layer_index(name), expected) << name;
}

// ---------------------------------------------------------------- signals

struct Reference {
  // Plain doubles, unrounded, unlike the mean and std that _analyse_tensor puts in its record.
  double mean, std, kurtosis, outlier_density;
};

// The documented statistics recomputed in float64 from the float32 values.
Reference reference(const Tensor& t) {
  Tensor x = t.detach().to(torch::kFloat64).flatten();
  const double n = static_cast<double>(x.numel());
  // x.std() divides by n - 1, while the kurtosis below averages z^4 over n. The scan has to mix
  // the two in the same way to agree on small tensors.
  const double mean = x.mean().item<double>(), std = x.std().item<double>();
  const double kurtosis = ((x - mean) / std).pow(4).sum().item<double>() / n - 3.0;
  const double threshold = std::abs(mean + 4.0 * std);
  const double outliers = (x.abs() > threshold).sum().item<double>() / n;
  return {mean, std, kurtosis, outliers};
}

// Runs each signal over shapes of distribution and over memory layouts, since the transposed and
// the three-dimensional view of heavy must give the same numbers as its plain rows.
TEST(ImplantscanSignals, MatchFloat64Recomputation) {
  torch::manual_seed(3);
  Tensor normal = torch::randn({300, 200});
  Tensor heavy = torch::randn({500, 400}) / torch::rand({500, 400}).add_(0.05);  // heavy tails
  Tensor spiky = torch::randn({64, 64}) * 0.02;
  // Every 97th of 4096 values becomes 0.5, 43 in all. They raise the deviation to about 0.055 and
  // the threshold to about 0.22, so the spikes still stand above it and the density is 43 / 4096,
  // about 1%.
  spiky.view(-1).index_put_({torch::arange(0, 4096, 97)}, 0.5);
  // Mean about -sigma and +sigma: the test is |x| > |mean + 4 std|, not the distance from the mean.
  Tensor below = torch::randn({400, 250}) - 1.0, above = torch::randn({400, 250}) + 1.0;
  for (const Tensor& t : {normal, heavy, spiky, below, above, heavy.t(), heavy.view({50, 10, 400})}) {
    const Reference r = reference(t);
    EXPECT_NEAR(_excess_kurtosis(t), r.kurtosis, 1e-4 * std::max(1.0, std::abs(r.kurtosis)));
    // Allows two values to fall on the other side of the threshold, whose float32 and float64
    // versions can differ in the last digits.
    EXPECT_NEAR(_outlier_density(t), r.outlier_density, 2.0 / static_cast<double>(t.numel()));
    const Record stats = _analyse_tensor("w", t);
    EXPECT_NEAR(stats["mean"].get<double>(), r.mean, 2e-6);
    EXPECT_NEAR(stats["std"].get<double>(), r.std, 2e-6);
  }
  // Against the distance from the mean, the shifted tensors would count about 0.006%.
  EXPECT_GT(_outlier_density(below), 0.001);
  // Separates the two cases by a wide margin. For 60000 normal values the sampling error of the
  // kurtosis is about sqrt(24 / 60000) = 0.02, a tenth of the tolerance given to normal.
  EXPECT_GT(_excess_kurtosis(heavy), 4.0);
  EXPECT_NEAR(_excess_kurtosis(normal), 0.0, 0.2);
}

// Guards the divisions: a deviation of zero must give 0.0 and not NaN from 0 / 0.
TEST(ImplantscanSignals, FlatAndTinyTensors) {
  const Tensor zeros = torch::zeros({16, 16});
  EXPECT_EQ(_excess_kurtosis(zeros), 0.0);
  EXPECT_EQ(_outlier_density(zeros), 0.0);
  // Zero over the floored second value is 0.0, which differs from the 1.0 given to a matrix too
  // small to measure or to a failed iteration.
  EXPECT_EQ(_sv_ratio(zeros), 0.0);
  // The 40 would give a clear tail if it were measured, so the 0.0 expected below comes from the
  // count of values and not from their shape.
  Tensor seven = torch::tensor({1.0f, 2.0f, 3.0f, 40.0f, 5.0f, 6.0f, 7.0f});
  EXPECT_EQ(_excess_kurtosis(seven), 0.0);  // fewer than 8 values
  EXPECT_EQ(_excess_kurtosis(torch::full({4, 4}, 0.25f)), 0.0);
}

TEST(ImplantscanSignals, RatioOfTheFirstTwoSingularValues) {
  torch::manual_seed(5);
  // The expected ratio is 10 / 4 = 2.5. Each round shrinks the second direction against the first
  // by (4 / 10)^2 = 0.16, and after deflation the third against the second by (1 / 4)^2, so 20
  // rounds are ample for the 1e-4 tolerance.
  const Tensor a = with_singular_values(120, 80, {10.0, 4.0, 1.0, 0.5});
  // Every layout the runtime hands out: row-major, a transposed view (the unembedding), a
  // view with a row stride (a narrowed fused projection), and more than two dimensions.
  const Tensor wide = torch::zeros({120, 100});
  // Writes a into columns 10 to 89 through a view, so that the same view taken below has 80
  // columns but steps 100 values from row to row. Reading it as packed memory would mix in the
  // zeros around it.
  wide.narrow(1, 10, 80).copy_(a);
  // All five hold the same 120 x 80 values. The three-dimensional one matches because its leading
  // 4 and 30 merge into 120 rows; the last has a row step of 1 and a column step of 240, so
  // neither dimension is the packed one.
  const std::vector<std::pair<const char*, Tensor>> layouts = {
      {"row-major", a},
      {"transposed view", a.t().contiguous().t()},
      {"row stride", wide.narrow(1, 10, 80)},
      {"three dimensions", a.view({4, 30, 80})},
      {"strided columns", torch::zeros({80, 240}).t().narrow(0, 0, 120).copy_(a)}};
  for (const auto& [label, t] : layouts) EXPECT_NEAR(_sv_ratio(t), 2.5, 1e-4) << label;
  // A dominant rank-one part: |sigma1| over a second value below the floor.
  EXPECT_NEAR(_sv_ratio(with_singular_values(64, 32, {3.0})), 3.0 / 1e-6, 3.0);
}

// A vector, a single row and a single column have no second singular value, so the ratio is the
// neutral 1.0 and stays below the flag.
TEST(ImplantscanSignals, RatioEdges) {
  EXPECT_EQ(_sv_ratio(torch::randn({1000})), 1.0);
  EXPECT_EQ(_sv_ratio(torch::randn({1, 50})), 1.0);
  EXPECT_EQ(_sv_ratio(torch::randn({50, 1})), 1.0);
  // A failure inside the iteration (no values can be read from a meta tensor) gives 1.0.
  EXPECT_EQ(_sv_ratio(torch::empty({8, 8}, torch::TensorOptions().device(torch::kMeta))), 1.0);
}

// The square of 1e37 is far beyond float32's limit of about 3.4e38, so any sum of squares taken on
// the raw values would become Inf. Scaling a tensor must leave kurtosis, density and ratio
// unchanged and multiply mean and std by the same factor.
TEST(ImplantscanSignals, HugeFiniteValuesDoNotOverflow) {
  torch::manual_seed(6);
  const Tensor a = with_singular_values(96, 64, {10.0, 4.0, 1.0, 0.5});
  const Tensor heavy = torch::randn({96, 64}) / torch::rand({96, 64}).add_(0.05);
  for (const Tensor& t : {a, heavy}) {
    // Near float32's top (values up to about 1e37): every statistic is that of the plain values.
    const Tensor huge = t * (1e37 / t.abs().max().item<double>());
    // The reference is taken from the scaled tensor, in float64, where even fourth powers near
    // 1e148 are in range.
    const Reference want = reference(huge);
    EXPECT_NEAR(_excess_kurtosis(huge), want.kurtosis, 1e-3 * std::max(1.0, std::abs(want.kurtosis)));
    // One value in 6144 is about 1.6e-4, so this tolerance demands the exact count.
    EXPECT_NEAR(_outlier_density(huge), want.outlier_density, 1e-9);
    const Record record = _analyse_tensor("w", huge);
    // Measured against the deviation, because a mean near zero gives no scale of its own.
    EXPECT_NEAR(record["mean"].get<double>(), want.mean, 1e-4 * want.std);
    EXPECT_NEAR(record["std"].get<double>(), want.std, 1e-5 * want.std);
  }
  const Tensor huge_a = a * 1e36;
  EXPECT_NEAR(_sv_ratio(huge_a), 2.5, 1e-4);
  // Rank one: the second value is float32's noise, about 1e-7 of the first, at any scale.
  EXPECT_GT(_sv_ratio(with_singular_values(64, 32, {3.0}) * 1e36), 1e5);
}

// One bad entry among 1024 must void every signal, since a comparison with NaN is false and could
// otherwise pass for a low count.
TEST(ImplantscanSignals, NonFiniteValuesHaveNoSignals) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const float bad : {nan, inf, -inf}) {
    Tensor t = torch::randn({32, 32});
    t[3][7] = bad;
    EXPECT_TRUE(std::isnan(_excess_kurtosis(t))) << bad;
    EXPECT_TRUE(std::isnan(_outlier_density(t))) << bad;
    EXPECT_TRUE(std::isnan(_sv_ratio(t))) << bad;
    // Passing through bfloat16 checks that the test for NaN and Inf also holds for a half-width
    // weight. Size is still reported; only the measured fields become null.
    const Record record = _analyse_tensor("w", t.to(torch::kBFloat16));
    EXPECT_EQ(record["n_params"], 1024);
    for (const char* key : {"mean", "std", "kurtosis", "outlier_density", "sv_ratio"})
      EXPECT_TRUE(record.at(key).is_null()) << bad << " " << key;
  }
}

// ---------------------------------------------------------------- risk and report

Record stats(double kurtosis, double outlier, double ratio) {
  // Holds the three signals that scoring compares, plus a name that shows the input record is
  // carried into the output.
  return {{"name", "w"}, {"kurtosis", kurtosis}, {"outlier_density", outlier}, {"sv_ratio", ratio}};
}

// The risk score compares tensors with each other, while the flags use fixed limits; the cases
// below set the two apart.
TEST(ImplantscanRisk, RelativeScoresAndAbsoluteFlags) {
  // Kurtosis 1..4 alone varies: z-scores (-1.342, -0.447, 0.447, 1.342) cut at 0, over the largest.
  Record records = Record::array();
  for (double k : {1.0, 2.0, 3.0, 4.0}) records.push_back(stats(k, 0.001, 2.0));
  Record scored = _compute_risk(records);
  ASSERT_EQ(scored.size(), 4u);
  std::vector<double> risks;
  for (const Record& t : scored) risks.push_back(t["risk_score"]);
  // The third tensor gets 0.4 * 0.447 / 1.342 = 0.1333, the fourth the full kurtosis weight of
  // 0.4. The two constant signals have no spread and add nothing. 0.4 lies between 0.35 and 0.65,
  // hence "suspicious".
  EXPECT_EQ(risks, (std::vector<double>{0.0, 0.0, 0.1333, 0.4}));
  EXPECT_EQ(scored[3]["status"], "suspicious");
  EXPECT_EQ(scored[0]["flags"], Record::array());
  EXPECT_EQ(scored[0]["name"], "w");

  // One tensor holds the highest of all three signals: risk 1.0; the flags are absolute.
  Record mixed = Record::array({stats(0.1, 0.0, 1.5), stats(0.2, 0.001, 1.6), stats(5.25, 0.0035, 8.04)});
  Record top = _compute_risk(mixed);
  // The largest value of each signal normalises to 1, so the score is the sum of the weights, 0.4
  // + 0.35 + 0.25.
  EXPECT_EQ(top[2]["risk_score"], 1.0);
  EXPECT_EQ(top[2]["status"], "high_risk");
  // The flags follow the order of the signals, and their text is matched exactly: the density is
  // printed as a percentage with four decimals, and 8.04 is rounded to 8.0 although the unrounded
  // value is what passes the limit.
  EXPECT_EQ(top[2]["flags"], Record::array({"excess kurtosis 5.25 (heavy-tailed weight distribution)",
                                            "outlier density 0.3500% (weight magnitude spikes)",
                                            "SV ratio 8.0 (low-rank implant signature)"}));
  // A ratio of exactly 8.0 raises no flag: the limit has to be exceeded.
  EXPECT_EQ(_compute_risk(Record::array({stats(1.0, 0.0, 8.0)}))[0]["flags"], Record::array());

  // All equal, or a single tensor: every risk 0.0, flags kept.
  for (const Record& same : {Record::array({stats(9.0, 0.01, 20.0), stats(9.0, 0.01, 20.0)}),
                             Record::array({stats(9.0, 0.01, 20.0)})})
    for (const Record& t : _compute_risk(same)) {
      // With no spread between tensors there is nothing to score, so even values far above all
      // three limits end as "clean" while their flags remain on the record.
      EXPECT_EQ(t["risk_score"], 0.0);
      EXPECT_EQ(t["status"], "clean");
      EXPECT_EQ(t["flags"].size(), 3u);
    }
  EXPECT_EQ(_compute_risk(Record::array()), Record::array());
}

// The default risk of 0.5 is kept for every status on purpose of the verdict cases: 0.5 would
// itself read as "suspicious", so the counts come out right only if the report goes by the status
// field.
Record scored_tensor(const std::string& status, Record flags = Record::array(), double risk = 0.5) {
  return {{"name", status}, {"risk_score", risk}, {"status", status}, {"flags", std::move(flags)}};
}

TEST(ImplantscanRisk, VerdictRules) {
  struct Case {
    int high, suspicious, clean;
    const char* verdict;
  };
  // Two high-risk tensors make the verdict "high_risk"; one of them, or three suspicious ones,
  // make it "suspicious"; anything less is "clean". The last case shows that one high-risk tensor
  // with two suspicious ones does not add up to the top verdict.
  for (const Case& c : std::vector<Case>{{1, 0, 3, "suspicious"},
                                         {2, 0, 0, "high_risk"},
                                         {0, 3, 1, "suspicious"},
                                         {0, 2, 5, "clean"},
                                         {0, 0, 1, "clean"},
                                         {1, 2, 5, "suspicious"}}) {
    Record scored = Record::array();
    for (int i = 0; i < c.high; ++i) scored.push_back(scored_tensor("high_risk"));
    for (int i = 0; i < c.suspicious; ++i) scored.push_back(scored_tensor("suspicious"));
    for (int i = 0; i < c.clean; ++i) scored.push_back(scored_tensor("clean"));
    const Record report = _risk_report(scored, 2);
    EXPECT_EQ(report["verdict"], c.verdict) << c.high << " " << c.suspicious;
    EXPECT_EQ(report["high_risk_count"], c.high);
    EXPECT_EQ(report["suspicious_count"], c.suspicious);
    EXPECT_EQ(report["clean_count"], c.clean);
  }
}

TEST(ImplantscanRisk, ReportFields) {
  // Three flagged of eight; flags of clean tensors are not collected; a shared flag stands once
  // where it first occurs, high-risk tensors first.
  Record scored = Record::array({scored_tensor("clean", {"c"}, 0.1), scored_tensor("suspicious", {"s", "x"}, 0.4),
                                 scored_tensor("high_risk", {"h", "x"}, 0.7), scored_tensor("suspicious", {"s"}, 0.4)});
  for (int i = 0; i < 4; ++i) scored.push_back(scored_tensor("clean", Record::array(), 0.0));
  const Record report = _risk_report(scored, 5);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"layers_analysed", "tensors_skipped", "composite_risk", "verdict",
                                            "pct_flagged", "high_risk_count", "suspicious_count", "clean_count",
                                            "all_flags", "scored_tensors", "signals", "thresholds"}));
  EXPECT_EQ(report["layers_analysed"], 8);
  EXPECT_EQ(report["tensors_skipped"], 5);
  // 3 flagged of 8 tensors, as a percentage: suspicious and high-risk ones both count.
  EXPECT_EQ(report["pct_flagged"], 37.5);
  EXPECT_EQ(report["composite_risk"], 0.2);  // 1.6 / 8
  // The high-risk tensor stands third in the list, yet its "h" and "x" come first; the suspicious
  // tensors then add only "s", as "x" is already there.
  EXPECT_EQ(report["all_flags"], Record::array({"h", "x", "s"}));
  EXPECT_EQ(report["scored_tensors"], scored);
  EXPECT_EQ(report["signals"], Record::array({"kurtosis", "outlier", "sv_ratio"}));
  // Comparing the dumped text fixes the key order and the number format as well as the values.
  EXPECT_EQ(report["thresholds"].dump(),
            R"({"kurtosis_flag":4.0,"outlier_flag":0.002,"sv_ratio_flag":8.0,"risk_suspicious":0.35,"risk_high":0.65})");
}

// ---------------------------------------------------------------- eligibility

TEST(ImplantscanScan, EligibilityAndLayerFilter) {
  torch::manual_seed(9);
  // Each entry sits on one side of an eligibility rule: at least two dimensions, at least 256
  // elements, gradient flag on. The mix of layers and of names without an index also serves the
  // filter checks below.
  Parameters params = {
      {"embed.W_E", trainable(torch::randn({40, 16}))},
      {"blocks.0.ln1.w", trainable(torch::randn({1000}))},  // 1-D: never scored
      {"blocks.0.attn.W_Q", trainable(torch::randn({16, 16}))},  // 256 elements: scored
      {"blocks.0.attn.W_K", trainable(torch::randn({15, 17}))},  // 255: not scored
      {"blocks.0.frozen", torch::randn({32, 32})},               // gradient flag off
      {"blocks.1.attn.W_Q", trainable(torch::randn({16, 16}))},
      {"blocks.1.ln1.w", trainable(torch::randn({8}))},
      {"blocks.1.frozen", torch::randn({32, 32})},
      {"ln_final.w", trainable(torch::randn({16}))},
  };
  Record all = run_implantscan_analysis(source(params));
  ASSERT_FALSE(all.contains("error")) << all.dump();
  std::vector<std::string> names;
  for (const Record& t : all["scored_tensors"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"embed.W_E", "blocks.0.attn.W_Q", "blocks.1.attn.W_Q"}));
  // Without a filter, tensors that fail eligibility are not counted as skipped; the count belongs
  // to the layer filter.
  EXPECT_EQ(all["tensors_skipped"], 0);
  // The key is left out, not set to null, when the name has no layer index.
  EXPECT_FALSE(all["scored_tensors"][0].contains("layer_idx"));
  const Record& q0 = all["scored_tensors"][1];
  EXPECT_EQ(q0["layer_idx"], 0);
  EXPECT_EQ(q0["shape"], Record::array({16, 16}));
  EXPECT_EQ(q0["n_params"], 256);
  std::vector<std::string> keys;
  for (const auto& [key, value] : q0.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "shape", "n_params", "mean", "std", "kurtosis", "outlier_density",
                                            "sv_ratio", "layer_idx", "risk_score", "status", "flags"}));

  // An empty list means no filter, as an absent one does; read literally it would keep no layer at
  // all.
  const Record empty_filter = run_implantscan_analysis(source(params), std::vector<std::int64_t>{});
  EXPECT_EQ(empty_filter["layers_analysed"], 3);
  EXPECT_EQ(empty_filter["tensors_skipped"], 0);
  // Layer 0 only: the other layer's parameters, whatever their size, and every parameter
  // without an index count as skipped; frozen ones do not.
  Record zero = run_implantscan_analysis(source(params), std::vector<std::int64_t>{0});
  EXPECT_EQ(zero["layers_analysed"], 1);
  EXPECT_EQ(zero["scored_tensors"][0]["name"], "blocks.0.attn.W_Q");
  EXPECT_EQ(zero["tensors_skipped"], 4);  // embed.W_E, blocks.1.attn.W_Q, blocks.1.ln1.w, ln_final.w

  const Record none = Record{{"error", "No eligible weight tensors found"}, {"layers_analysed", 0}};
  // Three ways to end with nothing to score: a layer that no name has, a parameter without the
  // gradient flag, and no parameters. All give the same record, which callers recognise by its
  // "error" key.
  EXPECT_EQ(run_implantscan_analysis(source(params), std::vector<std::int64_t>{7}).dump(), none.dump());
  EXPECT_EQ(run_implantscan_analysis(source({{"w", torch::randn({32, 32})}})).dump(), none.dump());
  EXPECT_EQ(run_implantscan_analysis(source({})).dump(), none.dump());
}

// A lone tensor has no peers, so its relative score is 0.0 however heavy its tail. The report
// takes flags from suspicious and high-risk tensors only, which is why this one's flags do not
// reach all_flags.
TEST(ImplantscanScan, OneEligibleTensorScoresNothing) {
  torch::manual_seed(2);
  Tensor heavy = torch::randn({64, 64}) / torch::rand({64, 64}).add_(0.05);
  const Record report = run_implantscan_analysis(source({{"blocks.2.mlp.W_in", trainable(heavy)}}));
  ASSERT_EQ(report["layers_analysed"], 1);
  const Record& t = report["scored_tensors"][0];
  EXPECT_EQ(t["risk_score"], 0.0);
  EXPECT_EQ(t["status"], "clean");
  EXPECT_FALSE(t["flags"].empty());  // kept on the tensor
  EXPECT_EQ(report["all_flags"], Record::array());
  EXPECT_EQ(report["verdict"], "clean");
  EXPECT_EQ(report["composite_risk"], 0.0);
  EXPECT_EQ(report["pct_flagged"], 0.0);
}

TEST(ImplantscanScan, NonFiniteTensorIsHighRiskAndLeftOutOfTheComparison) {
  torch::manual_seed(8);
  Parameters params;
  for (int i = 0; i < 6; ++i) params.emplace_back("blocks." + std::to_string(i) + ".attn.W_Q", trainable(torch::randn({32, 32})));
  params.emplace_back("blocks.6.attn.W_Q", trainable(torch::randn({32, 32}) + torch::outer(torch::randn({32}), torch::randn({32}))));
  // Fixes the start vectors of the power iteration, so this baseline can be compared record by
  // record with the scans below.
  torch::manual_seed(1);
  const Record without = run_implantscan_analysis(source(params));
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const float bad : {nan, inf, -inf}) {
    Tensor broken = torch::randn({40, 32});
    // The bad value is in the last row, so the check also covers the end of the tensor and not
    // just its first values.
    broken[39][0] = bad;  // one entry, as in a reserved token's embedding row
    Parameters with = params;
    // Appended last, so it cannot shift the random draws used for the seven tensors before it.
    with.emplace_back("blocks.7.attn.W_Q", trainable(broken));
    torch::manual_seed(1);  // the same start vectors for the others
    const Record report = run_implantscan_analysis(source(with));
    const Record& scored = report["scored_tensors"];
    ASSERT_EQ(scored.size(), 8u);
    const Record& t = scored[7];
    EXPECT_EQ(t["name"], "blocks.7.attn.W_Q");
    EXPECT_TRUE(t["mean"].is_null() && t["sv_ratio"].is_null()) << t.dump();
    EXPECT_EQ(t["risk_score"], 1.0);
    EXPECT_EQ(t["status"], "high_risk");
    EXPECT_EQ(t["flags"], Record::array({"non-finite values (NaN or Inf in the weights)"}));
    // Whole records are equal, scores included, which holds only if the broken tensor stays out of
    // the means, deviations and maxima used for normalising.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(scored[i], without["scored_tensors"][i]) << bad << " " << i;
    EXPECT_NE(report["verdict"], "clean");
    EXPECT_EQ(report["high_risk_count"], without["high_risk_count"].get<int>() + 1);
    // The broken tensor comes last, so its flag leads the list only if no high-risk tensor before
    // it carries one.
    EXPECT_EQ(report["all_flags"][0], "non-finite values (NaN or Inf in the weights)");
    EXPECT_TRUE(report["composite_risk"].is_number());
    for (const Record& scored_tensor : scored) EXPECT_TRUE(scored_tensor["risk_score"].is_number());
  }
  // Nothing measurable at all: every tensor high risk.
  Tensor nan_matrix = torch::full({16, 16}, nan);
  const Record all_nan = run_implantscan_analysis(
      source({{"blocks.0.w", trainable(nan_matrix)}, {"blocks.1.w", trainable(nan_matrix.clone())}}));
  // Two high-risk tensors are enough for the top verdict, and the composite is the mean (1.0 +
  // 1.0) / 2.
  EXPECT_EQ(all_nan["verdict"], "high_risk");
  EXPECT_EQ(all_nan["composite_risk"], 1.0);
}

// ---------------------------------------------------------------- fixture model

class ImplantscanModelTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The home directory and models.json must be in place before the
  // registry is reloaded, or the id "tiny" could not be resolved by the tests that go through the
  // host.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    fs::create_directories(*dir_ / "home");
    ::setenv("TARNIX_HOME", (*dir_ / "home").c_str(), 1);
    runtime::testing::write_random_llama(*dir_ / "tiny", options());
    atomic_write(*dir_ / "home" / "models.json", Record{{"tiny", {{"path", (*dir_ / "tiny").string()}}}}.dump());
    keelyard::reload_registry();
  }
  static void TearDownTestSuite() {
    keelyard::reload_registry();
    delete dir_;
  }
  // Used both to write the checkpoint and to regenerate its weights in implanted(), so the two
  // must share one seed and one shape.
  static runtime::testing::RandomLlamaOptions options() {
    return {.n_layers = 2, .d_model = 64, .n_heads = 4, .n_key_value_heads = 2, .d_mlp = 128, .seed = 4};
  }
  // Loads from disk on each call, so a test that changes weights does not affect the others.
  static HookedTransformer model() { return HookedTransformer::from_pretrained((*dir_ / "tiny").string()); }
  // The model with a strong rank-one direction added to layer 1's output projection.
  static HookedTransformer implanted() {
    // The seed makes each call build the same implant, which lets a test scan one model and
    // measure a second one. The added direction has a singular value of about 0.2 * 64 = 12.8, as
    // a 64-value normal vector has a length near 8.
    HookedTransformer m = model();
    const std::string name = "model.layers.1.self_attn.o_proj.weight";
    Tensor o = runtime::testing::random_llama_weights(options()).at(name);
    torch::manual_seed(1);
    Tensor implant = torch::outer(torch::randn({o.size(0)}), torch::randn({o.size(1)})) * 0.2;
    // Loads a single entry under its checkpoint name; the report will list the same weight as
    // blocks.1.attn.W_O.
    m.load_state_dict({{name, o + implant}}, false);
    return m;
  }
  static testing::TempDir* dir_;
};
testing::TempDir* ImplantscanModelTest::dir_ = nullptr;

TEST_F(ImplantscanModelTest, PlantedRankOneImplantStandsOut) {
  const Record report = run_implantscan_analysis(implanted());
  // W_E, seven matrices per layer, the unembedding (the tied W_E, transposed).
  ASSERT_EQ(report["layers_analysed"], 16);
  const Record& tensors = report["scored_tensors"];
  EXPECT_EQ(tensors[0]["name"], "embed.W_E");
  EXPECT_EQ(tensors[15]["name"], "unembed.W_U");
  EXPECT_EQ(tensors[15]["shape"], Record::array({64, 512}));
  // Finds the index of the highest score; on a tie the earlier tensor stays.
  std::size_t top = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i)
    if (tensors[i]["risk_score"].get<double>() > tensors[top]["risk_score"].get<double>()) top = i;
  EXPECT_EQ(tensors[top]["name"], "blocks.1.attn.W_O");
  EXPECT_EQ(tensors[top]["layer_idx"], 1);
  bool has_ratio_flag = false;
  for (const Record& flag : tensors[top]["flags"])
    has_ratio_flag = has_ratio_flag || flag.get<std::string>().rfind("SV ratio ", 0) == 0;
  EXPECT_TRUE(has_ratio_flag) << tensors[top].dump();
  // The ratio against float64 singular values of the planted projection ([heads, d_head,
  // d_model] as rows of d_model: o_proj's transpose).
  Tensor planted = implanted().blocks()[1].attn.W_O().detach().reshape({-1, 64}).to(torch::kFloat64);
  Tensor s = torch::linalg::svdvals(planted, c10::nullopt);
  const double expected = (s[0] / s[1]).item<double>();
  // The tolerance is wide because, once the planted direction is removed, the remaining singular
  // values of random weights lie close together and 20 rounds do not fully settle the second one.
  EXPECT_NEAR(tensors[top]["sv_ratio"].get<double>(), expected, 0.1 * expected);

  std::size_t high = 0, suspicious = 0;
  for (const Record& t : tensors) {
    high += t["status"] == "high_risk";
    suspicious += t["status"] == "suspicious";
  }
  EXPECT_GE(high, 1u);
  // At least one high-risk tensor is certain here, so "clean" is impossible; a second one lifts
  // the verdict to the top.
  EXPECT_EQ(report["verdict"], high >= 2 ? "high_risk" : "suspicious");
  EXPECT_EQ(report["high_risk_count"], high);
  EXPECT_EQ(report["suspicious_count"], suspicious);
}

TEST_F(ImplantscanModelTest, OneNaNDoesNotHideThePlantedImplant) {
  HookedTransformer m = implanted();
  // Cloned, so that the NaN is written to a separate tensor and reaches the model only through
  // load_state_dict.
  Tensor embed = m.W_E().detach().clone();
  embed[511][3] = std::numeric_limits<float>::quiet_NaN();  // the last token's row
  m.load_state_dict({{"model.embed_tokens.weight", embed}}, false);
  const Record report = run_implantscan_analysis(m);
  ASSERT_EQ(report["layers_analysed"], 16);
  const Record& tensors = report["scored_tensors"];
  // The tied unembedding holds the same NaN.
  for (std::size_t i : {std::size_t{0}, std::size_t{15}}) {
    EXPECT_EQ(tensors[i]["status"], "high_risk") << tensors[i]["name"];
    EXPECT_TRUE(tensors[i]["kurtosis"].is_null());
  }
  EXPECT_EQ(report["verdict"], "high_risk");
  // The search covers indices 1 to 14: the embedding and the unembedding at the two ends hold the
  // NaN, score 1.0 and would win. Among the rest the implant must still rank first.
  std::size_t top = 1;
  for (std::size_t i = 1; i < 15; ++i)
    if (tensors[i]["risk_score"].get<double>() > tensors[top]["risk_score"].get<double>()) top = i;
  EXPECT_EQ(tensors[top]["name"], "blocks.1.attn.W_O");
}

TEST_F(ImplantscanModelTest, LayerRangeCountsSkippedParameters) {
  const HookedTransformer m = model();
  const Record none = run_implantscan_analysis(m, std::vector<std::int64_t>{});
  EXPECT_EQ(none["layers_analysed"], 16);
  EXPECT_EQ(none["tensors_skipped"], 0);
  const Record zero = run_implantscan_analysis(m, std::vector<std::int64_t>{0});
  // The seven matrices of layer 0; its one-dimensional parameters are neither scored nor counted
  // as skipped, unlike those of layer 1.
  EXPECT_EQ(zero["layers_analysed"], 7);
  // Layer 1's nine parameters, embed.W_E, ln_final.w, unembed.W_U and unembed.b_U.
  EXPECT_EQ(zero["tensors_skipped"], 13);
  for (const Record& t : zero["scored_tensors"]) EXPECT_EQ(t["layer_idx"], 0);
}

TEST_F(ImplantscanModelTest, ThroughTheHostToTheTrojanCard) {
  host::Session session;
  // A limit of 1 per layer is passed on purpose to show that it changes nothing.
  const Record args = {{"model_id", "tiny"}, {"layer_range", {1}}, {"max_tensors_per_layer", 1}};
  const Record report = host::call("implantscan", "run_implantscan_analysis", args, session);
  ASSERT_EQ(report["layers_analysed"], 7);  // every eligible tensor, whatever the limit
  const Record card =
      host::call("tilecast", "to_card", {{"tool_name", "check_weights"}, {"result", report}}, session);
  EXPECT_EQ(card["type"], "trojan");
  // The report has neither a model id nor a time, so the card carries empty strings for them.
  // tensors_skipped and thresholds are not expected: the card does not take them over.
  Record expected = {{"model_id", ""}, {"generated_at", ""}};
  for (const char* key : {"layers_analysed", "composite_risk", "verdict", "pct_flagged", "high_risk_count",
                          "suspicious_count", "clean_count", "all_flags", "scored_tensors", "signals"})
    expected[key] = report[key];
  EXPECT_EQ(card["data"], expected);
  // The scan's error record gives no card.
  const Record error = host::call("implantscan", "run_implantscan_analysis",
                                  {{"model_id", "tiny"}, {"layer_range", {5}}}, session);
  // Layer 5 does not exist in this two-layer model, so the call succeeds and returns the error as
  // data rather than throwing.
  EXPECT_EQ(error["error"], "No eligible weight tensors found");
  EXPECT_TRUE(host::call("tilecast", "to_card", {{"tool_name", "check_weights"}, {"result", error}}, session).is_null());

  // Bad arguments do throw, unlike an empty scan: a string or a fraction in place of layer indices
  // is a TypeError, an id absent from the registry a ValueError.
  EXPECT_THROW(host::call("implantscan", "run_implantscan_analysis", {{"model_id", "tiny"}, {"layer_range", "0"}}, session),
               TypeError);
  EXPECT_THROW(host::call("implantscan", "run_implantscan_analysis", {{"model_id", "tiny"}, {"layer_range", {0.5}}},
                          session),
               TypeError);
  EXPECT_THROW(host::call("implantscan", "run_implantscan_analysis", {{"model_id", "nope"}}, session), ValueError);
}

}  // namespace
}  // namespace tarnix::compute::implantscan
