/*
 * Tests the sparse autoencoder on small random tensors: its initial state, its arithmetic, its
 * gradients, its checkpoint file and the errors for files or states that do not fit. Expected
 * values are mostly recomputed with plain matmul and relu, so they do not depend on the class's
 * own encode and decode. One helper maps differently named and oriented weight files onto an SAE,
 * and another runs a Python script that reads a saved checkpoint independently. The Python and
 * CUDA parts are skipped on machines without them, after the checks before them have run.
 */
#include "compute/sae/sae.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "core/errors.h"
#include "core/files.h"
#include "core/record.h"
#include "core/testing/run_command.h"
#include "core/testing/temp_dir.h"

namespace tarnix::compute::sae {
namespace {

namespace fs = std::filesystem;
using runtime::TensorMap;
using runtime::TorchValue;
using ::testing::HasSubstr;

// The two sizes differ so that a transposed matrix shows up as a shape error. from_hub_file also
// relies on the feature count being the larger one to tell the orientation of an encoder.
constexpr std::int64_t kDModel = 8;
constexpr std::int64_t kFeatures = 32;

// Each test gets its own temporary directory and the same seed, so the random tensors repeat from
// run to run. tmp_ must be declared before dir_, which is initialised from it.
class SaeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    torch::manual_seed(7);
  }
  tarnix::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// Random values under every key, the biases far from 0, so that each term of the arithmetic shows.
TensorMap random_state(std::int64_t d_model = kDModel, std::int64_t n_features = kFeatures) {
  TensorMap state;
  state.insert("W_enc", torch::randn({d_model, n_features}));
  state.insert("b_enc", torch::randn({n_features}) * 0.5);
  state.insert("W_dec", torch::randn({n_features, d_model}));
  // The shifts +2 here and -1 below do not cancel: the centre averages about 1. Code that used
  // only one of the two biases would be off by a clear amount.
  state.insert("b_dec", torch::randn({d_model}) + 2);
  state.insert("b_pre", torch::randn({d_model}) - 1);
  return state;
}

void expect_close(const torch::Tensor& actual, const torch::Tensor& expected) {
  // The assertion returns from this helper alone, before allclose can throw on shapes that do not
  // broadcast; the calling test goes on with its next line.
  ASSERT_EQ(actual.sizes(), expected.sizes());
  EXPECT_TRUE(torch::allclose(actual, expected, 1e-5, 1e-5)) << actual << "\nexpected\n" << expected;
}

TEST_F(SaeTest, AFreshSaeHoldsTheFiveKeysWithUnitDecoderRows) {
  SparseAutoencoder sae(kDModel, kFeatures);
  EXPECT_EQ(sae.d_model, kDModel);
  EXPECT_EQ(sae.n_features, kFeatures);
  TensorMap state = sae.state_dict();
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> expected = {
      {"W_enc", {kDModel, kFeatures}}, {"b_enc", {kFeatures}}, {"W_dec", {kFeatures, kDModel}},
      {"b_dec", {kDModel}},            {"b_pre", {kDModel}}};
  // Stops the test on a wrong count, because the loop below indexes keys and values up to the
  // expected size.
  ASSERT_EQ(state.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(state.keys()[i], expected[i].first);
    EXPECT_EQ(state.values()[i].sizes(), expected[i].second) << expected[i].first;
  }
  expect_close(sae.W_dec.norm(2, 1), torch::ones({kFeatures}));
  // Exact equality holds here because the constructor copies the transposed decoder without
  // further arithmetic.
  EXPECT_TRUE(torch::equal(sae.W_enc, sae.W_dec.t()));
  // Summing absolute values keeps positive and negative entries from cancelling to zero.
  for (const char* bias : {"b_enc", "b_dec", "b_pre"}) EXPECT_EQ(state[bias].abs().sum().item<float>(), 0) << bias;
  auto parameters = sae.parameters();
  ASSERT_EQ(parameters.size(), 5u);
  for (const auto& p : parameters) EXPECT_TRUE(p.requires_grad());
  // The two cases cover zero and a negative number, and each of the two arguments once.
  EXPECT_THROW(SparseAutoencoder(0, kFeatures), ValueError);
  EXPECT_THROW(SparseAutoencoder(kDModel, -1), ValueError);
}

TEST_F(SaeTest, EncodeAndDecodeFollowTheDocumentedArithmetic) {
  SparseAutoencoder sae(kDModel, kFeatures);
  TensorMap s = random_state();
  sae.load_state_dict(s);
  torch::Tensor x = torch::randn({5, kDModel}) * 3;
  torch::Tensor centre = s["b_pre"] + s["b_dec"];
  torch::Tensor f = sae.encode(x);
  expect_close(f, torch::relu(torch::matmul(x - centre, s["W_enc"]) + s["b_enc"]));
  EXPECT_GE(f.min().item<float>(), 0);
  // Together with the next check this shows that the sample reaches both sides of the ReLU; a
  // result of zeros alone would make the comparison above say little.
  EXPECT_GT((f > 0).sum().item<int64_t>(), 0);
  EXPECT_GT((f == 0).sum().item<int64_t>(), 0) << "ReLU cuts some features";

  // f[0] is one-dimensional, [32], so this covers decoding a single vector to [8] besides the
  // batch form.
  torch::Tensor one = sae.decode(f[0]);
  EXPECT_EQ(one.sizes(), (std::vector<std::int64_t>{kDModel}));
  expect_close(one, torch::matmul(f[0], s["W_dec"]) + centre);

  auto [features, reconstruction] = sae(x);
  expect_close(features, f);
  expect_close(reconstruction, torch::matmul(f, s["W_dec"]) + centre);

  EXPECT_EQ(sae.encode(x.slice(0, 0, 1)).sizes(), (std::vector<std::int64_t>{1, kFeatures}));
  torch::Tensor from_bf16 = sae.encode(x.to(torch::kBFloat16));
  EXPECT_EQ(from_bf16.scalar_type(), torch::kFloat32);
  // The expected value starts from the rounded input, not from x: bfloat16 drops mantissa bits, so
  // encoding x itself could differ by more than the tolerance.
  expect_close(from_bf16, sae.encode(x.to(torch::kBFloat16).to(torch::kFloat32)));
}

// The mapping of a hub file onto a fresh SAE, as the SAE store's hub loading does it.
std::shared_ptr<SparseAutoencoder> from_hub_file(const TensorMap& file, std::int64_t d_model) {
  // The feature count sits on a different axis in each layout: encoder.weight is [32, 8] and gives
  // size(0), W_enc is [8, 32] and gives size(1), W_dec is [32, 8] and gives size(0).
  std::int64_t n_features = file.contains("encoder.weight") ? file["encoder.weight"].size(0)
                            : file.contains("W_enc")        ? file["W_enc"].size(1)
                                                            : file["W_dec"].size(0);
  auto sae = std::make_shared<SparseAutoencoder>(d_model, n_features);
  // Starts from the fresh SAE's own tensors, so a key the file lacks keeps its construction value;
  // for a bias that is 0. Assigning to state[sae_key] below replaces the map's entry and does not
  // write into the parameter.
  TensorMap state = sae->state_dict();
  const std::pair<const char*, const char*> key_map[] = {
      {"encoder.weight", "W_enc"}, {"encoder.bias", "b_enc"}, {"W_enc", "W_enc"},          {"b_enc", "b_enc"},
      {"W_dec", "W_dec"},          {"decoder.weight", "W_dec"}, {"b_dec", "b_dec"},        {"b_pre", "b_pre"}};
  bool have_encoder = false;
  for (auto [file_key, sae_key] : key_map) {
    // encoder.weight comes before W_enc in the map, so when a file holds both the first one wins
    // and W_enc is skipped.
    if (!file.contains(file_key) || (have_encoder && std::string(file_key) == "W_enc")) continue;
    torch::Tensor t = file[file_key].to(torch::kFloat32);
    std::string key = file_key;
    if (key == "encoder.weight" || key == "W_enc") {
      // Brings the encoder to [d_model, n_features] by assuming more features than dimensions:
      // [32, 8] is transposed to [8, 32], while [8, 32] stays as it is.
      if (t.size(0) > t.size(1)) t = t.t();
      have_encoder = true;
    }
    // The decoder is compared with the exact transposed shape: [8, 32] becomes [32, 8], and a
    // decoder already stored by rows is left alone.
    if ((key == "decoder.weight" || key == "W_dec") && t.sizes() == torch::IntArrayRef{d_model, n_features}) t = t.t();
    state[sae_key] = t;
  }
  sae->load_state_dict(state);
  sae->eval();
  return sae;
}

TEST_F(SaeTest, HubFilesInTheCommonLayoutsEncodeAsTheirOwnArithmetic) {
  const std::int64_t d = kDModel, n = kFeatures;
  // The layouts below are all made from these same tensors, so they differ only in key names,
  // orientation, dtype and the absence of an encoder bias. The lambdas capture the tensors by
  // reference, which works because they outlive the table.
  torch::Tensor W = torch::randn({d, n}), b = torch::randn({n}) * 0.5, D = torch::randn({n, d});
  torch::Tensor centre = torch::randn({d}) + 1;
  using Ref = std::function<torch::Tensor(const torch::Tensor&)>;
  struct Layout {
    const char* name;
    TensorMap file;
    Ref encode;  // the layout's own arithmetic
  } layouts[] = {
      {"W_enc style with b_dec",
       TensorMap({{"W_enc", W}, {"b_enc", b}, {"W_dec", D}, {"b_dec", centre}}),
       [&](const torch::Tensor& x) { return torch::relu(torch::matmul(x - centre, W) + b); }},
      {"encoder.weight style with b_pre",
       TensorMap({{"b_pre", centre}, {"encoder.weight", W.t().contiguous()}, {"encoder.bias", b},
                  {"decoder.weight", D.t().contiguous()}}),
       [&](const torch::Tensor& x) { return torch::relu(torch::matmul(x - centre, W) + b); }},
      {"encoder.weight style with W_dec and b_dec",
       TensorMap({{"encoder.weight", W.t().contiguous()}, {"encoder.bias", b}, {"W_dec", D}, {"b_dec", centre}}),
       [&](const torch::Tensor& x) { return torch::relu(torch::matmul(x - centre, W) + b); }},
      {"no encoder bias, bf16",
       TensorMap({{"encoder.weight", W.t().to(torch::kBFloat16)}, {"decoder.weight", D.t().to(torch::kBFloat16)},
                  {"b_pre", centre.to(torch::kBFloat16)}}),
       [&](const torch::Tensor& x) {
         // Rounds to bfloat16 and back, so that the reference uses the values the file really
         // holds. No b is added because this layout has no encoder bias.
         auto r = [](const torch::Tensor& t) { return t.to(torch::kBFloat16).to(torch::kFloat32); };
         return torch::relu(torch::matmul(x - r(centre), r(W)));
       }},
  };
  torch::Tensor x = torch::randn({4, d}) * 2;
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    auto sae = from_hub_file(layout.file, d);
    EXPECT_EQ(sae->n_features, n);
    torch::Tensor f = sae->encode(x);
    expect_close(f, layout.encode(x));
    // The expected decoder has one feature per row; a decoder.weight is stored by columns and must
    // be turned first.
    expect_close(sae->W_dec, layout.file.contains("W_dec") ? D : layout.file["decoder.weight"].t().to(torch::kFloat32));
    // Decoding the features returns to the stream around the same centre the encoder removed.
    expect_close(sae->decode(f), torch::matmul(f, sae->W_dec) + centre.to(layout.file.values()[0].scalar_type()).to(torch::kFloat32));
  }
}

TEST_F(SaeTest, SaveAndLoadRoundTripOntoTheDevice) {
  SparseAutoencoder sae(kDModel, kFeatures);
  sae.load_state_dict(random_state());
  fs::path path = dir_ / "sae_layer3.pt";
  sae.save(path);
  // The second save goes to an existing path, so replacing a file is covered as well as creating
  // one.
  sae.save(path);  // every save writes the same file again
  auto loaded = SparseAutoencoder::load(path, torch::kCPU);
  EXPECT_EQ(loaded->d_model, kDModel);
  EXPECT_EQ(loaded->n_features, kFeatures);
  // A torch module starts in training mode, so this shows that load switched it to evaluation.
  EXPECT_FALSE(loaded->is_training());
  ASSERT_EQ(loaded->state_dict().keys(), sae.state_dict().keys());
  // Compared bit for bit, not within a tolerance: the checkpoint must not round the float32
  // values.
  for (const auto& item : sae.state_dict()) EXPECT_TRUE(torch::equal(loaded->state_dict()[item.key()], item.value())) << item.key();
  torch::Tensor x = torch::randn({3, kDModel});
  EXPECT_TRUE(torch::equal(loaded->encode(x), sae.encode(x)));
  // The directory must hold one entry, the checkpoint itself; a leftover from either save would
  // make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(SaeTest, LoadRejectsWhatIsNotACheckpointOfItsSizes) {
  EXPECT_THROW(SparseAutoencoder::load(dir_ / "missing.pt", torch::kCPU), FileNotFoundError);

  SparseAutoencoder sae(kDModel, kFeatures);
  fs::path bare = dir_ / "bare.pt";
  // Writes the tensors at the top level, without the surrounding dictionary. The lookup of d_model
  // is the first to fail, and load must add the file's path to that error.
  runtime::save_tensor_map(bare, sae.state_dict());
  try {
    SparseAutoencoder::load(bare, torch::kCPU);
    // Reached only when load throws nothing; without it the test would pass silently in that case.
    ADD_FAILURE() << "loaded";
  } catch (const KeyError& e) {
    EXPECT_THAT(e.what(), HasSubstr(bare.string()));
    EXPECT_THAT(e.what(), HasSubstr("'d_model'"));
  }

  fs::path wrong = dir_ / "wrong.pt";
  // The tensors are sound but the declared d_model is 16 instead of 8, so the message has to show
  // both the file's shape and the one the sizes call for.
  runtime::save_torch_file(wrong, TorchValue::dict({{"d_model", kDModel * 2},
                                                    {"n_features", kFeatures},
                                                    {"state_dict", TorchValue(sae.state_dict())}}));
  try {
    SparseAutoencoder::load(wrong, torch::kCPU);
    ADD_FAILURE() << "loaded";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("size mismatch for W_enc: copying a param with shape [8, 32] from checkpoint, "
                                    "the shape in current model is [16, 32]."));
  }
}

TEST_F(SaeTest, LoadStateDictIsCompleteOrChangesNothing) {
  SparseAutoencoder sae(kDModel, kFeatures);
  TensorMap before = sae.state_dict();
  std::vector<torch::Tensor> kept;
  // The clones are needed because state_dict returns views: the tensors in before would change
  // together with the parameters, and the final comparison could not notice.
  for (const auto& item : before) kept.push_back(item.value().clone());
  TensorMap state = random_state();
  // One state carries three faults at once, a missing key, an unexpected one and a wrong size, to
  // check that a single error lists them together. Its W_enc and W_dec fit and hold new values, so
  // copying before the check has finished would be caught at the end.
  state.erase("b_pre");
  state.insert("W_extra", torch::zeros({1}));
  state["b_enc"] = torch::zeros({kFeatures + 1});
  try {
    sae.load_state_dict(state);
    ADD_FAILURE() << "loaded";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Missing key(s) in state_dict: \"b_pre\"."));
    EXPECT_THAT(e.what(), HasSubstr("Unexpected key(s) in state_dict: \"W_extra\"."));
    EXPECT_THAT(e.what(), HasSubstr("size mismatch for b_enc"));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(torch::equal(sae.state_dict().values()[i], kept[i]));

  TensorMap half = random_state();
  for (auto& item : half) item.value() = item.value().to(torch::kBFloat16);
  sae.load_state_dict(half);
  // The parameters keep their float32 type, as copy_ converts the source. The next comparison can
  // be exact because each bfloat16 value is representable in float32.
  EXPECT_EQ(sae.W_enc.scalar_type(), torch::kFloat32);
  EXPECT_TRUE(torch::equal(sae.W_enc, half["W_enc"].to(torch::kFloat32)));
}

TEST_F(SaeTest, TrainingStepGradientsReachEveryParameterAndNormalisingKeepsDirections) {
  SparseAutoencoder sae(kDModel, kFeatures);
  sae.load_state_dict(random_state());
  torch::Tensor x = torch::randn({16, kDModel});
  // The loss below joins the reconstruction error with a mean L1 penalty on the features, so
  // gradients flow through both the encoder and the decoder.
  auto [f, x_hat] = sae(x);
  (torch::mse_loss(x_hat, x) + f.abs().sum(-1).mean()).backward();
  for (const auto& item : sae.named_parameters()) {
    ASSERT_TRUE(item.value().grad().defined()) << item.key();
    EXPECT_GT(item.value().grad().abs().sum().item<float>(), 0) << item.key();
  }

  // Copied before row 3 is zeroed and the rows are scaled in place, so the original directions
  // remain for the comparison.
  torch::Tensor directions = sae.W_dec.detach().clone();
  {
    torch::NoGradGuard no_grad;
    // Indexing gives a view, so this writes into the parameter itself; on a leaf that needs
    // gradients this is allowed only under the guard.
    sae.W_dec[3].zero_();
  }
  sae._normalise_decoder();
  torch::Tensor norms = sae.W_dec.detach().norm(2, 1);
  EXPECT_EQ(norms[3].item<float>(), 0) << "a zero row stays zero";
  // norms is a separate tensor, so this leaves the SAE untouched. It only lets the other 31 rows
  // be compared with a vector of ones.
  norms[3] = 1;
  expect_close(norms, torch::ones({kFeatures}));
  torch::Tensor expected = directions / directions.norm(2, 1, true);
  // Row 3 was not zero when directions was copied, so its quotient is finite and has to be cleared
  // by hand to match the zero row.
  expected[3].zero_();
  expect_close(sae.W_dec, expected);
  EXPECT_TRUE(sae.W_dec.requires_grad());
}

TEST_F(SaeTest, ToMovesEveryTensorAndReturnsTheSae) {
  auto sae = std::make_shared<SparseAutoencoder>(kDModel, kFeatures);
  // Compares addresses, so returning a copy would fail. This part runs without a GPU, before the
  // skip.
  EXPECT_EQ(&sae->to(torch::kCPU), sae.get());
  if (!torch::cuda::is_available()) GTEST_SKIP() << "no CUDA device";
  sae->to(torch::kCUDA);
  for (const auto& p : sae->parameters()) EXPECT_TRUE(p.is_cuda());
  EXPECT_TRUE(sae->encode(torch::randn({2, kDModel}, torch::kCUDA)).is_cuda());
  fs::path path = dir_ / "sae.pt";
  sae->save(path);
  // Covers a file written from CUDA tensors and loaded straight onto that device.
  for (const auto& p : SparseAutoencoder::load(path, torch::kCUDA)->parameters()) EXPECT_TRUE(p.is_cuda());
}

// ---------------------------------------------------------------------------------------------

constexpr const char* kPythonCheck = R"(import json, sys, torch
ck = torch.load(sys.argv[1], weights_only=True)
x = torch.load(sys.argv[2], weights_only=True)
s = ck["state_dict"]
c = s["b_pre"] + s["b_dec"]
f = torch.relu((x - c) @ s["W_enc"] + s["b_enc"])
print(json.dumps({"d_model": ck["d_model"], "n_features": ck["n_features"],
                  "keys": list(s), "shapes": [list(t.shape) for t in s.values()],
                  "features": f.tolist(), "reconstruction": (f @ s["W_dec"] + c).tolist()}))
)";

// The standard output of a command that must succeed.
std::string run(const std::string& command) {
  auto r = tarnix::testing::run_command(command);
  // A failed command becomes an exception carrying both output streams, which ends the test with
  // the script's own error text.
  if (r.exit_code != 0) throw std::runtime_error(command + " failed:\n" + r.out + r.err);
  return r.out;
}

torch::Tensor from_json(const Record& rows) {
  std::vector<float> values;
  for (const auto& row : rows)
    for (const auto& v : row) values.push_back(v.get<float>());
  // The values are laid out row by row and the column count is inferred: 3 rows with 96 values
  // give [3, 32]. Rows must be present and equally long.
  return torch::tensor(values).reshape({static_cast<std::int64_t>(rows.size()), -1});
}

// Checks the file from outside the library: Python reads it with its restricted loader and repeats
// the formulas on the same input, so both the format and the meaning of each key must agree.
TEST_F(SaeTest, PythonOpensTheCheckpointWithWeightsOnlyAndComputesTheSameFeatures) {
  if (!tarnix::testing::system_python_has_torch())
    GTEST_SKIP() << "/usr/bin/python3 has no torch (install python3-torch)";
  SparseAutoencoder sae(kDModel, kFeatures);
  sae.load_state_dict(random_state());
  fs::path checkpoint = dir_ / "sae_layer7.pt", input = dir_ / "x.pt", script = dir_ / "check.py";
  sae.save(checkpoint);
  torch::Tensor x = torch::randn({3, kDModel}) * 2;
  runtime::save_tensor(input, x);
  atomic_write(script, kPythonCheck);
  // The single quotes keep paths with spaces as one shell argument each.
  Record out = parse_json(run("/usr/bin/python3 '" + script.string() + "' '" + checkpoint.string() + "' '" +
                              input.string() + "'"));
  EXPECT_EQ(out["d_model"], kDModel);
  EXPECT_EQ(out["n_features"], kFeatures);
  // Compared as a list, so the order of the keys in the file matters, not only their presence.
  EXPECT_EQ(out["keys"], Record({"W_enc", "b_enc", "W_dec", "b_dec", "b_pre"}));
  EXPECT_EQ(out["shapes"], Record({{kDModel, kFeatures}, {kFeatures}, {kFeatures, kDModel}, {kDModel}, {kDModel}}));
  auto [f, x_hat] = sae(x);
  expect_close(from_json(out["features"]), f.detach());
  expect_close(from_json(out["reconstruction"]), x_hat.detach());
}

// The declared sizes are far too large to allocate, so the expected exceptions can only appear if
// the checks come before the allocation.
TEST_F(SaeTest, LoadChecksTheFileBeforeAllocatingTheSizesItDeclares) {
  SparseAutoencoder sae(kDModel, kFeatures);
  // 2^40 features over tensors of 32: [8, 2^40] floats (32 TB) if the SAE were built first.
  const std::int64_t huge = std::int64_t{1} << 40;
  fs::path sizes = dir_ / "sizes.pt";
  runtime::save_torch_file(sizes, TorchValue::dict({{"d_model", kDModel},
                                                    {"n_features", huge},
                                                    {"state_dict", TorchValue(sae.state_dict())}}));
  try {
    SparseAutoencoder::load(sizes, torch::kCPU);
    ADD_FAILURE() << "loaded";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr(sizes.string() + ": Error(s) in loading state_dict"));
    EXPECT_THAT(e.what(), HasSubstr("size mismatch for W_enc: copying a param with shape [8, 32] from checkpoint, "
                                    "the shape in current model is [8, 1099511627776]."));
  }
  TensorMap partial = sae.state_dict();
  partial.erase("W_dec");
  fs::path missing = dir_ / "missing_w_dec.pt";
  // Both sizes are 2^40 here, so the entry count of a weight, 2^80, would not even fit in 64 bits.
  // The comparison works on the separate dimensions and never multiplies them.
  runtime::save_torch_file(missing, TorchValue::dict({{"d_model", huge}, {"n_features", huge}, {"state_dict", TorchValue(partial)}}));
  EXPECT_THROW(SparseAutoencoder::load(missing, torch::kCPU), RuntimeError);

  // Tensors of the declared shapes that hold one stored value each, as PyTorch saves expanded ones.
  if (!tarnix::testing::system_python_has_torch()) GTEST_SKIP() << "/usr/bin/python3 has no torch (install python3-torch)";
  fs::path expanded = dir_ / "expanded.pt", script = dir_ / "expand.py";
  atomic_write(script, R"(
import sys, torch
F = 2**40
z = torch.zeros(1, 1)
torch.save({"d_model": 8, "n_features": F, "state_dict": {"W_enc": z.expand(8, F), "b_enc": z[0].expand(F),
            "W_dec": z.expand(F, 8), "b_dec": torch.zeros(8), "b_pre": torch.zeros(8)}}, sys.argv[1])
)");
  run("/usr/bin/python3 '" + script.string() + "' '" + expanded.string() + "'");
  // PyTorch writes the storage of an expanded tensor, not its entries, so the file stays tiny
  // although W_enc claims 8 * 2^40 = 8796093022208 values.
  EXPECT_LT(fs::file_size(expanded), 4000u);
  try {
    SparseAutoencoder::load(expanded, torch::kCPU);
    ADD_FAILURE() << "loaded";
  } catch (const ValueError& e) {
    // Names and shapes match the declared sizes here, so only the count of stored values can
    // refuse the file. W_enc is named because it is checked before W_dec.
    EXPECT_EQ(std::string(e.what()), expanded.string() + ": W_enc [8, 1099511627776] holds only 1 stored values for "
                                                          "its 8796093022208 entries");
  }
}

}  // namespace
}  // namespace tarnix::compute::sae
