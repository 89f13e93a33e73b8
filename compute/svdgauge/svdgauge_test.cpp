/*
 * Tests the rank statistics at three levels. Matrices built from known singular values, and a
 * float64 recomputation for others, check the numbers. Hand-made model types check how the audit
 * picks its layer count and orders its entries. Last, a random Llama checkpoint, written once for
 * its suite to a temporary directory, is audited directly and through the host by its id in
 * models.json.
 */
#include "compute/svdgauge/svdgauge.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/testing/temp_dir.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/few_threads.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::compute::svdgauge {
namespace {

namespace fs = std::filesystem;
using runtime::HookedTransformer;
using torch::Tensor;

using Ranks = std::pair<double, double>;

// The two statistics recomputed in float64.
Ranks reference(const Tensor& matrix) {
  // No rounding, scaling or guard here, so the matrix must be two-dimensional and nonzero: an
  // all-zero one would divide zero by zero.
  Tensor s = torch::linalg::svdvals(matrix.to(torch::kFloat64), c10::nullopt);
  const double s1 = s.sum().item<double>(), s2 = s.square().sum().item<double>();
  return {s1 * s1 / s2, s1 / (s[0].item<double>() * static_cast<double>(s.numel()))};
}

// The stable rank's tolerance grows with its value above 1: at 20 it is 4e-3, at 0.5 it stays
// 2e-4. Both tolerances leave room for the rounding to 4 places, which alone can shift a result by
// 5e-5.
void expect_near(const Ranks& got, const Ranks& want, const std::string& label) {
  EXPECT_NEAR(got.first, want.first, 2e-4 * std::max(1.0, want.first)) << label;
  EXPECT_NEAR(got.second, want.second, 2e-4) << label;
}

// The Q factor of a random square matrix has singular values of 1, so u * diag(d) * v^T has the
// values d, up to rounding.
Tensor orthogonal(std::int64_t n) {
  return std::get<0>(torch::linalg::qr(torch::randn({n, n}, torch::kFloat64))).to(torch::kFloat32);
}

TEST(SvdgaugeRanks, DocumentedCases) {
  torch::manual_seed(1);
  // Singular values 3, 1, 0 in random bases.
  Tensor u = orthogonal(3), v = orthogonal(3);
  // The sum is 4 and the sum of squares 10: stable rank 16 / 10 = 1.6, ratio 4 / (3 * 3) = 0.4444.
  // The zero value adds to neither sum but still counts among the three.
  Tensor m = u.matmul(torch::diag(torch::tensor({3.0f, 1.0f, 0.0f}))).matmul(v.t());
  EXPECT_EQ(_matrix_ranks(m), Ranks(1.6, 0.4444));
  EXPECT_EQ(_matrix_ranks(orthogonal(6)), Ranks(6.0, 1.0));
  EXPECT_EQ(_matrix_ranks(torch::randn({7})), Ranks(1.0, 1.0));     // one row: one singular value
  EXPECT_EQ(_matrix_ranks(torch::randn({1, 1})), Ranks(1.0, 1.0));  // one element: no decomposition
  EXPECT_EQ(_matrix_ranks(torch::tensor(2.0f)), Ranks(1.0, 1.0));
  EXPECT_EQ(_matrix_ranks(torch::zeros({5, 4})), Ranks(0.0, 0.0));
  // Rank one: one value carries the sum, but all min(9, 4) values count in the ratio.
  EXPECT_EQ(_matrix_ranks(torch::outer(torch::randn({9}), torch::randn({4}))), Ranks(1.0, 0.25));
  EXPECT_EQ(_matrix_ranks(torch::zeros({0, 3})), Ranks(1.0, 1.0));  // fewer than 2 elements
  // The decomposition fails on non-finite values.
  EXPECT_EQ(_matrix_ranks(torch::full({3, 3}, std::numeric_limits<float>::quiet_NaN())), Ranks(0.0, 0.0));
}

TEST(SvdgaugeRanks, MatchFloat64Recomputation) {
  torch::manual_seed(2);
  Tensor tall = torch::randn({90, 30}) * torch::linspace(0.01, 2.0, 30);
  Tensor weight3d = torch::randn({4, 12, 20});
  const std::vector<std::pair<std::string, Tensor>> cases = {
      {"tall", tall}, {"wide", tall.t()}, {"wide copy", tall.t().contiguous()},
      {"three dimensions", weight3d}, {"bfloat16", tall.to(torch::kBFloat16)}};
  // The reference gets the tensor after its own dtype's rounding and with leading dimensions
  // folded into rows, [4, 12, 20] to [48, 20], as the audited matrix is laid out.
  for (const auto& [label, t] : cases)
    expect_near(_matrix_ranks(t), reference(t.to(torch::kFloat32).reshape({-1, t.size(-1)})), label);
  EXPECT_EQ(_scalar(torch::tensor({{2.5, 1.0}}, torch::kFloat64)), 2.5);
}

TEST(SvdgaugeRanks, NonFiniteWeightsCountAsCollapsed) {
  torch::manual_seed(3);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const float bad : {nan, inf, -inf}) {
    Tensor m = torch::randn({12, 8});
    m[11][0] = bad;  // one entry: LAPACK may return NaN values rather than fail
    // The view moves the bad entry to [2][3][0], since 2 * 4 + 3 = 11, and bfloat16 can still hold
    // NaN and infinity.
    for (const Tensor& weight : {m, m.to(torch::kBFloat16), m.view({3, 4, 8})}) {
      EXPECT_EQ(_matrix_ranks(weight), Ranks(0.0, 0.0)) << bad;
      const Record entry = _rank_entry(0, "Q", weight, DEFAULT_COLLAPSE_THRESHOLD);
      EXPECT_EQ(entry["stable_rank"], 0.0);
      EXPECT_EQ(entry["collapsed"], true) << bad;
    }
  }
}

TEST(SvdgaugeRanks, HugeFiniteWeightsKeepTheirRanks) {
  torch::manual_seed(4);
  Tensor u = orthogonal(3), v = orthogonal(3);
  Tensor m = u.matmul(torch::diag(torch::tensor({3.0f, 1.0f, 0.0f}))).matmul(v.t());
  // Singular values near 3e37 and sums of squares far beyond float32's range.
  EXPECT_EQ(_matrix_ranks(m * 1e37), Ranks(1.6, 0.4444));
  // An orthogonal matrix's entries are at most 1 in magnitude, so the product stays below
  // float32's limit of about 3.4e38; the sum of its six singular values, 1.8e39, does not.
  EXPECT_EQ(_matrix_ranks(orthogonal(6) * 3e38), Ranks(6.0, 1.0));
  const Tensor tall = torch::randn({90, 30}) * torch::linspace(0.01, 2.0, 30);
  // Neither statistic changes when a matrix is multiplied by a positive constant, so the unscaled
  // one serves as reference.
  expect_near(_matrix_ranks(tall * 1e36), reference(tall), "tall");
}

// ---------------------------------------------------------------- models of other shapes

struct Attn {
  Tensor q, k, v, o;
  Tensor W_Q() const { return q; }
  Tensor W_K() const { return k; }
  Tensor W_V() const { return v; }
  Tensor W_O() const { return o; }
};
// Without W_gate() the audit's compile-time check leaves out MLP_gate, which makes six entries per
// layer.
struct PlainMlp {  // no gate
  Tensor up, down;
  Tensor W_in() const { return up; }
  Tensor W_out() const { return down; }
};
struct Block {
  Attn attn;
  PlainMlp mlp;
};
struct CountedCfg {
  std::int64_t n_layers;
};
struct OptionalCfg {
  std::optional<int> n_layers;
};
// With no n_layers member, the lookup is compiled out and the blocks are counted.
struct BareCfg {};

template <class Cfg>
struct Model {
  Cfg config;
  std::vector<Block> layers;
  const Cfg& cfg() const { return config; }
  const std::vector<Block>& blocks() const { return layers; }
};

// V is all zeros, so its stable rank is 0. The others are random, and a nonzero matrix has a
// stable rank of at least 1, well clear of the default threshold of 0.1.
std::vector<Block> gateless_blocks(int n) {
  std::vector<Block> blocks;
  for (int i = 0; i < n; ++i)
    blocks.push_back({{torch::randn({2, 8, 4}), torch::randn({1, 8, 4}), torch::zeros({1, 8, 4}), torch::randn({2, 4, 8})},
                      {torch::randn({8, 16}), torch::randn({16, 8})}});
  return blocks;
}

TEST(SvdgaugeAudit, LayerCountAndEntriesOfAGatelessModel) {
  torch::manual_seed(3);
  const std::vector<Block> blocks = gateless_blocks(3);
  for (const Record& report : {run_svdgauge_analysis(Model<BareCfg>{{}, blocks}),
                               run_svdgauge_analysis(Model<CountedCfg>{{0}, blocks}),
                               run_svdgauge_analysis(Model<OptionalCfg>{{std::nullopt}, blocks})}) {
    EXPECT_EQ(report["n_layers"], 3);
    ASSERT_EQ(report["matrices"].size(), 18u);
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) names.push_back(report["matrices"][6 + i]["matrix"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Q", "K", "V", "O", "MLP_up", "MLP_down"}));
    EXPECT_EQ(report["matrices"][6]["layer"], 1);
    // Only each layer's all-zero V collapses at the default threshold.
    EXPECT_EQ(report["collapsed_count"], 3);
    EXPECT_TRUE(report["matrices"][2]["collapsed"].get<bool>());
  }
  // The comparison with the threshold is strict: a zero V's 0.0 is not below 0.0, so nothing
  // collapses.
  const Record two = run_svdgauge_analysis(Model<CountedCfg>{{2}, blocks}, 0.0);
  EXPECT_EQ(two["n_layers"], 2);
  EXPECT_EQ(two["matrices"].size(), 12u);
  EXPECT_EQ(two["collapse_threshold"], 0.0);
  EXPECT_EQ(two["collapsed_count"], 0);
  EXPECT_EQ(run_svdgauge_analysis(Model<OptionalCfg>{{1}, blocks})["n_layers"], 1);
  EXPECT_THROW(run_svdgauge_analysis(Model<CountedCfg>{{4}, blocks}), IndexError);
  const Record empty = run_svdgauge_analysis(Model<BareCfg>{{}, {}});
  EXPECT_EQ(empty["n_layers"], 0);
  // With no blocks the loop never runs, and the field must still be an empty array rather than
  // null.
  EXPECT_EQ(empty["matrices"], Record::array());
}

// ---------------------------------------------------------------- fixture model

class SvdgaugeModelTest : public ::testing::Test {
 protected:
  // The order matters: TARNIX_HOME is set and models.json written before the registry is reloaded.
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
  // Used both to write the checkpoint and to regenerate its weights in the test, so the fixed seed
  // has to give the same tensors twice.
  static runtime::testing::RandomLlamaOptions options() {
    return {.n_layers = 2, .d_model = 32, .n_heads = 4, .n_key_value_heads = 2, .d_mlp = 48, .seed = 6};
  }
  static testing::TempDir* dir_;
};
testing::TempDir* SvdgaugeModelTest::dir_ = nullptr;

TEST_F(SvdgaugeModelTest, SevenMatricesPerLayerInTheFamiliarLayout) {
  const HookedTransformer model = HookedTransformer::from_pretrained((*dir_ / "tiny").string());
  const Record report = run_svdgauge_analysis(model);
  ASSERT_EQ(report["n_layers"], 2);
  ASSERT_EQ(report["matrices"].size(), 14u);
  EXPECT_EQ(report["collapse_threshold"], 0.1);
  EXPECT_EQ(report["collapsed_count"], 0);
  // The matrices rebuilt from the Hugging Face weights: per-head [d_model, d_head] blocks of
  // q/k/v stacked as rows, o_proj and the MLP projections transposed.
  const runtime::StateDict hf = runtime::testing::random_llama_weights(options());
  const std::int64_t d_head = 8, d_model = 32;
  // A [32, 32] q_proj becomes [4, 8, 32], then [4, 32, 8], then [128, 8]; k_proj and v_proj, with
  // two heads, end as [64, 8]. The transpose leaves the memory out of order, so the last step is
  // reshape and not view.
  auto heads = [&](const Tensor& w) { return w.view({-1, d_head, d_model}).transpose(1, 2).reshape({-1, d_head}); };
  const char* names[] = {"Q", "K", "V", "O", "MLP_up", "MLP_down", "MLP_gate"};
  for (int layer = 0; layer < 2; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".";
    const Tensor expected[] = {heads(hf.at(p + "self_attn.q_proj.weight")), heads(hf.at(p + "self_attn.k_proj.weight")),
                               heads(hf.at(p + "self_attn.v_proj.weight")), hf.at(p + "self_attn.o_proj.weight").t(),
                               hf.at(p + "mlp.up_proj.weight").t(),         hf.at(p + "mlp.down_proj.weight").t(),
                               hf.at(p + "mlp.gate_proj.weight").t()};
    for (int j = 0; j < 7; ++j) {
      const Record& entry = report["matrices"][layer * 7 + j];
      EXPECT_EQ(entry["layer"], layer);
      EXPECT_EQ(entry["matrix"], names[j]);
      expect_near({entry["stable_rank"], entry["nuclear_norm_ratio"]}, reference(expected[j]), names[j]);
      EXPECT_FALSE(entry["collapsed"].get<bool>());
    }
  }
}

TEST_F(SvdgaugeModelTest, ThroughTheHost) {
  host::Session session;
  const Record report =
      host::call("svdgauge", "run_svdgauge_analysis", {{"model_id", "tiny"}, {"collapse_threshold", 1000}}, session);
  EXPECT_EQ(report["collapse_threshold"], 1000.0);
  // A stable rank cannot exceed the number of singular values, which is at most 32 for these
  // matrices.
  EXPECT_EQ(report["collapsed_count"], 14);  // every stable rank is below 1000
  EXPECT_THROW(host::call("svdgauge", "run_svdgauge_analysis", {{"model_id", "tiny"}, {"collapse_threshold", "x"}},
                          session),
               TypeError);
}

}  // namespace
}  // namespace tarnix::compute::svdgauge
