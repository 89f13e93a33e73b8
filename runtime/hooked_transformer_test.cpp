/*
 * Tests for loading, running and generating with the hooked transformer. Most of them write a
 * small random Llama folder under the system's temporary directory, load it, and compare its
 * results either with a plain float64 computation over weights regenerated from the same options
 * and seed, or with another pass of the same model. Those reference functions come first, then a
 * fixture that owns the temporary folder, then the tests by subject. A second fixture at the end
 * covers text and tokenizers with two folders written once for its whole suite. Comparisons across
 * different kernels use relative tolerances, while comparisons that should repeat the same
 * arithmetic demand equal bits.
 */
#include "runtime/hooked_transformer.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <ATen/Parallel.h>

#include <atomic>
#include <cmath>

#include "core/errors.h"
#include "core/files.h"
#include "core/testing/run_command.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::runtime {
namespace {

namespace fs = std::filesystem;
using testing::RandomLlamaOptions;
using testing::TokenizerKind;

// ------------------------------------------------------------------ an independent reference
// The architecture written out plainly in float64: explicit loops over heads and rotary pairs,
// key/value heads looked up per query head, the llama3 rule applied frequency by frequency.

std::vector<double> reference_inv_freq(const HookedTransformerConfig& c) {
  // One entry comes out per rotary pair, d_head / 2 in all, and entry j belongs to the pair (j, j
  // + d_head / 2) in reference_rotate. A rope type other than "llama3" leaves the plain
  // frequencies as they are.
  std::vector<double> out;
  const RopeScaling& s = c.rope_scaling;
  for (std::int64_t j = 0; j < c.d_head / 2; ++j) {
    // With theta 10000 and d_head 16, j = 0 gives 1, j = 1 gives 0.316 and j = 2 gives 0.1, so
    // wavelengths grow from 6.3 positions to 19.9 and 62.8.
    double f = 1.0 / std::pow(c.rope_theta, 2.0 * j / c.d_head);
    if (s.rope_type == "llama3") {
      const double wavelen = 2 * M_PI / f, orig = s.original_max_position_embeddings;
      // Long wavelengths are the ones slowed down. With orig 64 and low factor 1 the border is 64
      // positions, so j = 3 (wavelength 199) has its frequency divided by the full factor.
      if (wavelen > orig / s.low_freq_factor) {
        f = f / s.factor;
      } else if (wavelen >= orig / s.high_freq_factor) {
        // The blend is continuous at both borders: smooth is 0 at wavelength orig /
        // low_freq_factor, which gives f / factor, and 1 at orig / high_freq_factor, which gives
        // f. With orig 64, low 1, high 4 and factor 4, wavelength 19.9 gives smooth = (3.22 - 1) /
        // 3 = 0.74, and f = 0.316 becomes about 0.255.
        const double smooth = (orig / wavelen - s.low_freq_factor) / (s.high_freq_factor - s.low_freq_factor);
        f = (1 - smooth) * f / s.factor + smooth * f;
      }
    }
    out.push_back(f);
  }
  return out;
}

// Each row is divided by the root of its mean square and then scaled by w. For [3, 4] with unit
// weights the mean square is 12.5, so the result is about [0.849, 1.131]. Keeping eps inside the
// root makes an all-zero row come out as zeros instead of NaN.
torch::Tensor reference_rms(const torch::Tensor& x, const torch::Tensor& w, double eps) {
  return w * x / torch::sqrt(x.pow(2).mean(-1, true) + eps);
}

// q: [P, d_head] for one head; rotates pair (j, j + d_head/2) by position * inv_freq[j].
torch::Tensor reference_rotate(const torch::Tensor& q, const std::vector<double>& inv_freq) {
  // The accessors below are typed for double with two dimensions, so q must already be float64 and
  // [P, d_head]. They honour strides, which matters because callers pass narrowed views of a wider
  // matrix.
  const std::int64_t P = q.size(0), half = q.size(1) / 2;
  // The clone is needed because q is a view into the layer's q or k matrix. One key head serves
  // several query heads, so rotating in place would rotate it again for the next head that shares
  // it.
  torch::Tensor out = q.clone();
  auto a = q.accessor<double, 2>();
  auto o = out.accessor<double, 2>();
  for (std::int64_t p = 0; p < P; ++p)
    for (std::int64_t j = 0; j < half; ++j) {
      // Both halves of the pair are read before either is written. Position 0 has angle 0 and
      // stays unchanged; at position 1 with frequency 1 the pair (1, 0) becomes about (0.540,
      // 0.841).
      const double angle = p * inv_freq[j], x = a[p][j], y = a[p][j + half];
      o[p][j] = x * std::cos(angle) - y * std::sin(angle);
      o[p][j + half] = y * std::cos(angle) + x * std::sin(angle);
    }
  return out;
}

// Computes one sequence without a batch dimension and returns [P, d_vocab]. It takes only the
// config from the model under test; the weights come straight from hf by their Hugging Face names,
// so a mistake in how the model fuses or stores weights can't cancel out here.
torch::Tensor reference_logits(const HookedTransformerConfig& c, const StateDict& hf, const std::vector<std::int64_t>& ids) {
  // Widening float32 to float64 is exact, so the reference starts from the same values as the
  // model. A name that hf lacks throws from at() instead of giving an empty tensor.
  auto W = [&](const std::string& name) { return hf.at(name).to(torch::kFloat64); };
  const auto P = static_cast<std::int64_t>(ids.size()), dh = c.d_head;
  const auto inv_freq = reference_inv_freq(c);
  torch::Tensor x = W("model.embed_tokens.weight").index_select(0, torch::tensor(ids, torch::kInt64));
  for (std::int64_t layer = 0; layer < c.n_layers; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".";
    torch::Tensor h = reference_rms(x, W(p + "input_layernorm.weight"), c.eps);
    torch::Tensor q = h.matmul(W(p + "self_attn.q_proj.weight").t());
    torch::Tensor k = h.matmul(W(p + "self_attn.k_proj.weight").t());
    torch::Tensor v = h.matmul(W(p + "self_attn.v_proj.weight").t());
    std::vector<torch::Tensor> heads;
    for (std::int64_t head = 0; head < c.n_heads; ++head) {
      // Consecutive query heads share a key/value head. With 4 heads and 2 key/value heads the
      // divisor is 2, so heads 0 and 1 use key/value head 0, and heads 2 and 3 use head 1. Equal
      // counts give a divisor of 1, and a single key/value head serves all four. The count must
      // divide n_heads.
      const std::int64_t kv_head = head / (c.n_heads / c.n_key_value_heads);
      // Only queries and keys are rotated. Values carry no position, so vh is taken as it is.
      torch::Tensor qh = reference_rotate(q.narrow(1, head * dh, dh), inv_freq);
      torch::Tensor kh = reference_rotate(k.narrow(1, kv_head * dh, dh), inv_freq);
      torch::Tensor vh = v.narrow(1, kv_head * dh, dh);
      torch::Tensor z = torch::zeros({P, dh}, torch::kFloat64);
      for (std::int64_t i = 0; i < P; ++i) {
        // Causality comes from slicing rather than from a mask: position i sees keys 0 to i only.
        // At i = 0 the softmax has one score and gives weight 1, so z[0] is simply the first value
        // row.
        torch::Tensor scores = kh.narrow(0, 0, i + 1).matmul(qh[i]) / std::sqrt(static_cast<double>(dh));
        // z[i] is a temporary view, and assigning to it copies the result into that row of z.
        // Binding z[i] to a named tensor first and assigning to that name would leave z full of
        // zeros.
        z[i] = torch::softmax(scores, 0).matmul(vh.narrow(0, 0, i + 1));
      }
      heads.push_back(z);
    }
    // The MLP's norm below reads x after this addition, so attention and MLP run one after the
    // other, not side by side on the same input.
    x = x + torch::cat(heads, 1).matmul(W(p + "self_attn.o_proj.weight").t());
    torch::Tensor h2 = reference_rms(x, W(p + "post_attention_layernorm.weight"), c.eps);
    torch::Tensor gate = h2.matmul(W(p + "mlp.gate_proj.weight").t());
    torch::Tensor up = h2.matmul(W(p + "mlp.up_proj.weight").t());
    // gate * sigmoid(gate) is the SiLU function written out: a gate of 0 passes nothing and a gate
    // of 2 gives about 1.76. It multiplies up element by element before the projection back to
    // d_model.
    x = x + (gate * torch::sigmoid(gate) * up).matmul(W(p + "mlp.down_proj.weight").t());
  }
  // With tied embeddings lm_head.weight is not looked up at all, since the weights need not hold
  // such an entry and at() would throw.
  torch::Tensor unembed = c.tie_word_embeddings ? W("model.embed_tokens.weight") : W("lm_head.weight");
  return reference_rms(x, W("model.norm.weight"), c.eps).matmul(unembed.t());
}

// ------------------------------------------------------------------ fixtures

class ModelTest : public ::testing::Test {
 protected:
  // The folder is created on the first call and shared by every test of this suite. The process id
  // in its name keeps test processes that run at the same time apart; within one process, tests
  // keep apart by the names they pass to folder().
  static fs::path root() {
    static const fs::path dir = [] {
      fs::path d = fs::temp_directory_path() / ("tarnix_runtime_test_" + std::to_string(::getpid()));
      fs::create_directories(d);
      return d;
    }();
    return dir;
  }
  static void TearDownTestSuite() { fs::remove_all(root()); }

  // The base options most tests start from and then adjust. Two calls with the same seed describe
  // the same weights, which lets a test write a folder and regenerate its weights independently.
  // The seed is given explicitly where two models must differ.
  static RandomLlamaOptions tiny(std::uint64_t seed = 3) {
    RandomLlamaOptions o;
    o.n_layers = 2;
    o.d_model = 32;
    o.n_heads = 4;
    o.n_key_value_heads = 2;
    o.d_mlp = 48;
    o.d_vocab = 300;
    o.seed = seed;
    o.init_std = 0.2;  // large enough for peaked attention and non-trivial logits
    return o;
  }
  // Writing to a name that was used before replaces the model there, so a test that reuses a name
  // must pass matching options or be finished with the earlier content.
  static fs::path folder(const std::string& name, const RandomLlamaOptions& o) {
    return testing::write_random_llama(root() / name, o);
  }
  static torch::Tensor ids(std::vector<std::int64_t> v) { return torch::tensor(v, torch::kInt64).view({1, -1}); }
  // Fourteen ids, all below the vocabulary of 300 that tiny() sets, with some repeated. At 14
  // positions the prompt stays under kFewRows (16), so longer prompts are needed to reach the
  // kernels for many rows.
  static torch::Tensor sample_tokens() { return ids({256, 72, 101, 108, 108, 111, 32, 119, 111, 114, 108, 100, 33, 7}); }
};

// The tolerance is relative to the largest magnitude in expected, not applied to each element:
// with a largest logit of 20 and tol 1e-5, an error up to 2e-4 passes anywhere. A tol of 0 asks
// for exact equality. A NaN in either tensor makes err NaN, and the comparison then fails.
void expect_close(const torch::Tensor& actual, const torch::Tensor& expected, double tol, const std::string& what) {
  // A failed ASSERT leaves only this helper, so the calling test continues with its next
  // statement. The check has to come first because shapes that differ could broadcast in the
  // subtraction below.
  ASSERT_EQ(actual.sizes(), expected.sizes()) << what;
  const double scale = expected.abs().max().item<double>();
  const double err = (actual.to(torch::kFloat64) - expected.to(torch::kFloat64)).abs().max().item<double>();
  // The floor of 1e-12 keeps the bound above zero when expected is all zeros, provided tol is not
  // zero itself.
  EXPECT_LE(err, tol * std::max(scale, 1e-12)) << what << ": max error " << err << " of scale " << scale;
}

// ------------------------------------------------------------------ logits against the reference

struct Shape {
  std::string name;
  // kv_heads must divide heads. d_head is set apart from d_model so that heads * d_head may differ
  // from the residual width: 4 heads of 12 make 48 against a d_model of 32, which catches code
  // that takes the two for equal.
  std::int64_t heads, kv_heads, d_head;
  bool tied;
};

// Covers grouped, full and single key/value heads with both kinds of unembedding. The reference
// takes its config from the loaded model, so it follows the head width the model settled on.
TEST_F(ModelTest, LogitsMatchThePlainFloat64Computation) {
  const std::vector<Shape> shapes = {
      {"gqa", 4, 2, 0, true}, {"mha", 4, 4, 0, false}, {"mqa_wide_heads", 4, 1, 12, false}};
  for (const auto& s : shapes) {
    RandomLlamaOptions o = tiny();
    o.n_heads = s.heads;
    o.n_key_value_heads = s.kv_heads;
    o.d_head = s.d_head;
    o.tie_word_embeddings = s.tied;
    HookedTransformer model = HookedTransformer::from_pretrained(folder("ref_" + s.name, o).string());
    torch::Tensor tokens = sample_tokens();
    torch::Tensor logits = model(tokens);
    ASSERT_EQ(logits.sizes(), (std::vector<std::int64_t>{1, tokens.size(1), o.d_vocab}));
    // Reading through data_ptr needs a contiguous int64 tensor, which sample_tokens() gives.
    std::vector<std::int64_t> v(tokens.data_ptr<std::int64_t>(), tokens.data_ptr<std::int64_t>() + tokens.numel());
    torch::Tensor expected = reference_logits(model.cfg(), testing::random_llama_weights(o), v);
    expect_close(logits[0], expected, 1e-5, s.name);
    // Closeness alone would let two nearly equal logits change places. Comparing the argmax at
    // each position also pins down the token that greedy decoding would choose.
    EXPECT_TRUE(torch::equal(logits.argmax(-1)[0], expected.argmax(-1))) << s.name;
  }
}

TEST_F(ModelTest, LongPromptsMatchTheReferenceAcrossQueryChunks) {
  RandomLlamaOptions o = tiny(13);
  HookedTransformer model = HookedTransformer::from_pretrained(folder("long", o).string());
  std::vector<std::int64_t> v;
  // 37 and 300 share no factor, so the 300 ids are a permutation of the vocabulary: 0, 37, 74 and
  // so on, with i = 9 wrapping from 333 to 33. Each embedding row is used exactly once.
  for (std::int64_t i = 0; i < 300; ++i) v.push_back((i * 37) % o.d_vocab);
  torch::Tensor logits = model(torch::tensor(v, torch::kInt64).view({1, -1}));
  expect_close(logits[0], reference_logits(model.cfg(), testing::random_llama_weights(o), v), 1e-5, "300 tokens");
}

// A second reference, written in another language and reading the folder itself, guards against a
// misreading of the architecture shared by the model and the C++ reference. It is skipped where
// the system's Python has no torch.
TEST_F(ModelTest, LogitsMatchAFloat64PythonImplementationWhenTorchIsThere) {
  if (!tarnix::testing::system_python_has_torch()) GTEST_SKIP() << "no python3-torch";
  RandomLlamaOptions o = tiny(17);
  o.dtype = "BF16";  // the Python side reads the same rounded weights
  o.tie_word_embeddings = false;
  fs::path dir = folder("python_ref", o);
  HookedTransformer model = HookedTransformer::from_pretrained(dir.string());
  torch::Tensor tokens = sample_tokens();
  std::string cmd = "/usr/bin/python3 " + std::string(TARNIX_SOURCE_DIR) + "/runtime/testing/llama_reference.py " +
                    dir.string();
  // The ids travel as command-line arguments after the folder, and the script's standard output
  // becomes reference.json inside that folder.
  for (std::int64_t i = 0; i < tokens.size(1); ++i) cmd += " " + std::to_string(tokens[0][i].item<std::int64_t>());
  cmd += " > " + (dir / "reference.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Record rows = read_json_file(dir / "reference.json");
  // Rows are flattened in position order and shaped again below to [14, 300]. The view throws if
  // the script printed a different number of values.
  std::vector<double> flat;
  for (const auto& row : rows)
    for (const auto& v : row) flat.push_back(v.get<double>());
  torch::Tensor expected = torch::tensor(flat, torch::kFloat64).view({tokens.size(1), o.d_vocab});
  expect_close(model(tokens)[0], expected, 1e-5, "python reference");
}

TEST_F(ModelTest, Llama3FrequencyScalingInAllThreeBands) {
  // Wavelengths of d_head 16, theta 10000: 6.3 (kept), 19.9 and 62.8 (between 16 and 64:
  // interpolated), 199 and up (divided by the factor), visible within 14 positions.
  RandomLlamaOptions o = tiny(5);
  // Two heads over d_model 32 give a d_head of 16 and so eight frequencies, enough to put at least
  // one in each band.
  o.n_heads = 2;
  o.n_key_value_heads = 1;
  o.rope_theta = 10000;
  fs::path dir = folder("rope", o);
  // Only the config is rewritten. The weights file is untouched, so random_llama_weights(o) still
  // describes what the model loads.
  Record config = read_json_file(dir / "config.json");
  // These numbers place the borders at 64 / 4 = 16 and 64 / 1 = 64 positions.
  config["rope_scaling"] = {{"rope_type", "llama3"}, {"factor", 4.0}, {"low_freq_factor", 1.0},
                            {"high_freq_factor", 4.0}, {"original_max_position_embeddings", 64}};
  atomic_write(dir / "config.json", config.dump());
  HookedTransformer model = HookedTransformer::from_pretrained(dir.string());
  const auto weights = testing::random_llama_weights(o);
  torch::Tensor tokens = sample_tokens();
  std::vector<std::int64_t> v(tokens.data_ptr<std::int64_t>(), tokens.data_ptr<std::int64_t>() + tokens.numel());
  torch::Tensor expected = reference_logits(model.cfg(), weights, v);
  expect_close(model(tokens)[0], expected, 1e-5, "llama3 scaled");

  // Runs the reference again without scaling to prove that the case can tell the difference. If
  // the prompt were too short for the slowed frequencies to matter, a model that ignored
  // rope_scaling would pass the check above.
  HookedTransformerConfig unscaled = model.cfg();
  unscaled.rope_scaling = RopeScaling{};
  const double effect = (reference_logits(unscaled, weights, v) - expected).abs().max().item<double>();
  EXPECT_GT(effect, 100 * 1e-5 * expected.abs().max().item<double>()) << "the scaling must matter in this case";
}

TEST_F(ModelTest, LastPositionLogitsAreTheLastRowOfTheFullPass) {
  // One row goes through a matrix-vector product, several through a matrix product: both must
  // give the full pass's last row and the float64 reference's.
  struct Case {
    std::string name;
    bool tied;
    // An odd vocabulary leaves a kernel that takes output rows in pairs with one row over. The
    // batch decides which path is tested, because one sequence's last position is a single row.
    std::int64_t vocab, batch;
  };
  for (const Case& c : {Case{"tied_one_row", true, 300, 1}, Case{"untied_odd_vocab_one_row", false, 301, 1},
                        Case{"tied_two_rows", true, 300, 2}}) {
    RandomLlamaOptions o = tiny(41);
    o.tie_word_embeddings = c.tied;
    o.d_vocab = c.vocab;
    HookedTransformer model = HookedTransformer::from_pretrained(folder("last_" + c.name, o).string());
    // The second row is the first one reversed. Two equal rows would hide a mix-up between
    // sequences.
    torch::Tensor tokens = c.batch == 1 ? sample_tokens() : torch::cat({sample_tokens(), sample_tokens().flip(1)}, 0);
    RunOptions last;
    last.last_position_only = true;
    torch::Tensor logits = *model.run(tokens, last).logits;
    ASSERT_EQ(logits.sizes(), (std::vector<std::int64_t>{c.batch, 1, c.vocab})) << c.name;
    // narrow keeps the position dimension, so both sides are [batch, 1, vocab]; for 14 tokens it
    // takes index 13.
    expect_close(logits, model(tokens).narrow(1, tokens.size(1) - 1, 1), 1e-6, c.name);
    // Only row 0 is copied: the range ends after size(1) ids, even when the tensor holds two rows.
    std::vector<std::int64_t> v(tokens.data_ptr<std::int64_t>(), tokens.data_ptr<std::int64_t>() + tokens.size(1));
    torch::Tensor expected = reference_logits(model.cfg(), testing::random_llama_weights(o), v);
    expect_close(logits[0][0], expected[-1], 1e-5, c.name + " against float64");
  }
}

TEST_F(ModelTest, BatchRowsAreIndependentSequences) {
  HookedTransformer model = HookedTransformer::from_pretrained(folder("batch", tiny()).string());
  torch::Tensor a = sample_tokens(), b = torch::flip(sample_tokens(), {1});
  torch::Tensor both = model(torch::cat({a, b}, 0));
  // A small tolerance is allowed because batching changes how rows are grouped into matrix
  // products, which may round differently.
  expect_close(both[0], model(a)[0], 1e-6, "row 0");
  expect_close(both[1], model(b)[0], 1e-6, "row 1");
  // Tolerance 0: adding the batch dimension must not alter the arithmetic.
  expect_close(model(a[0]), model(a), 0, "a 1-D tensor is one sequence");
}

TEST_F(ModelTest, BadTokensAreClearErrors) {
  HookedTransformer model = HookedTransformer::from_pretrained(folder("bad_tokens", tiny()).string());
  // Valid ids are 0 to 299, so 300 is the first one outside. It comes second here, which means a
  // check of the first id alone would not be enough.
  EXPECT_THROW(model(ids({1, 300})), IndexError);
  EXPECT_THROW(model(ids({-1})), IndexError);
  EXPECT_THROW(model(torch::zeros({1, 0}, torch::kInt64)), ValueError);
  EXPECT_THROW(model(torch::zeros({1, 2, 3}, torch::kInt64)), ValueError);
  // The shape is valid and only the element type is wrong, since torch::zeros gives float32 by
  // default. This separates the type check from the shape checks above.
  EXPECT_THROW(model(torch::zeros({1, 2})), TypeError);
}

// ------------------------------------------------------------------ caches and hooks

TEST_F(ModelTest, LastResidualThroughLnFinalAndUnembedGivesTheLogits) {
  // Untying makes W_U differ from W_E, so code that took the wrong one for the unembedding would
  // show up.
  RandomLlamaOptions o = tiny();
  o.tie_word_embeddings = false;
  HookedTransformer model = HookedTransformer::from_pretrained(folder("lens", o).string());
  auto [logits, cache] = model.run_with_cache(sample_tokens());
  ASSERT_TRUE(logits.has_value());
  // The comparison covers order as well as content: a full cache lists its points in the order the
  // pass reaches them.
  EXPECT_EQ(cache.names(), model.hook_names());
  // The parameters report requires_grad, so applying them by hand outside a pass would record a
  // graph without this guard.
  torch::NoGradGuard no_grad;
  torch::Tensor resid = cache["blocks." + std::to_string(o.n_layers - 1) + ".hook_resid_post"];
  // Shapes run [1, 14, 32] through the norm, times [32, 300], plus a bias of 300 that broadcasts
  // over positions.
  expect_close(model.ln_final()(resid).matmul(model.W_U()) + model.b_U(), *logits, 1e-6, "lens");
  EXPECT_TRUE(torch::equal(model.unembed().W_U(), model.W_U()));
}

TEST_F(ModelTest, EarlyStoppedCacheEqualsTheFullPassAndSkipsLaterBlocks) {
  RandomLlamaOptions o = tiny();
  o.n_layers = 3;
  HookedTransformer model = HookedTransformer::from_pretrained(folder("early", o).string());
  torch::Tensor tokens = sample_tokens();
  auto full = model.run_with_cache(tokens);
  auto early = model.run_with_cache(tokens, "blocks.0.hook_resid_post", ReturnType::none);
  EXPECT_FALSE(early.logits.has_value());
  ASSERT_EQ(early.cache.names(), std::vector<std::string>{"blocks.0.hook_resid_post"});
  // Equal bits are expected because block 0 runs the same arithmetic whether or not the pass goes
  // on.
  EXPECT_TRUE(torch::equal(early.cache["blocks.0.hook_resid_post"], full.cache["blocks.0.hook_resid_post"]));
  EXPECT_THROW(early.cache["blocks.1.hook_resid_post"], KeyError);

  // Poison the blocks after 0: the early pass never reads them.
  model.load_state_dict(
      {{"blocks.1.attn.W_Q", torch::full_like(model.blocks()[1].attn.W_Q(), std::numeric_limits<float>::quiet_NaN())}},
      false);
  auto poisoned = model.run_with_cache(tokens, NamesFilter{"hook_embed", "blocks.0.hook_mlp_out"}, ReturnType::none);
  EXPECT_TRUE(torch::equal(poisoned.cache["blocks.0.hook_mlp_out"], full.cache["blocks.0.hook_mlp_out"]));
  // This shows the poison works. Without it, the finite result above could merely mean that the
  // NaN weights never reached the model. torch::equal is false for NaN, so a leak into block 0
  // would have failed there.
  EXPECT_TRUE(model(tokens).isnan().any().item<bool>());

  auto by_predicate = model.run_with_cache(
      tokens, NamesFilter(std::function<bool(const std::string&)>(
                  [](const std::string& n) { return n.find("hook_attn_out") != std::string::npos; })),
      ReturnType::none);
  // One attention output per block makes three entries, and reaching the last of them needs all
  // three blocks to run.
  EXPECT_EQ(by_predicate.cache.size(), static_cast<std::size_t>(o.n_layers));
  EXPECT_THROW(model.run_with_cache(tokens, "blocks.9.hook_resid_post"), KeyError);
}

TEST_F(ModelTest, IdentityHooksChangeNothing) {
  HookedTransformer model = HookedTransformer::from_pretrained(folder("identity", tiny()).string());
  torch::Tensor tokens = sample_tokens();
  torch::Tensor clean = model(tokens);
  // Each point gets two hooks: the first returns its value, the second an undefined tensor. Both
  // ways of leaving an activation alone are thereby tested at every point, including how a second
  // hook follows a first.
  FwdHooks hooks;
  int calls = 0;
  for (const auto& name : model.hook_names()) {
    hooks.emplace_back(name, [&calls](torch::Tensor v, const std::string&) {
      ++calls;
      return v;
    });
    hooks.emplace_back(name, [](torch::Tensor, const std::string&) { return torch::Tensor(); });
  }
  EXPECT_TRUE(torch::equal(model.run_with_hooks(tokens, hooks), clean));
  // Only the first hook of each pair counts, so an equal number means each point fired exactly
  // once.
  EXPECT_EQ(calls, static_cast<int>(model.hook_names().size()));
  EXPECT_TRUE(torch::equal(model(tokens), clean)) << "hooks are attached for one pass only";
  EXPECT_THROW(model.run_with_hooks(tokens, {{"blocks.0.hook_nope", hooks[0].second}}), KeyError);
}

TEST_F(ModelTest, HookEditingOnePositionLeavesEarlierPositionsBitIdentical) {
  HookedTransformer model = HookedTransformer::from_pretrained(folder("edit", tiny()).string());
  torch::Tensor tokens = sample_tokens();
  torch::Tensor clean = model(tokens);
  // The edit is made in block 0 of a two-block model on purpose. Later positions can only notice
  // it through the attention of block 1; after the last block, positions 6 to 13 would not change
  // at all.
  const std::int64_t pos = 5;
  std::string seen;
  torch::Tensor edited = model.run_with_hooks(
      tokens, {{"blocks.0.hook_resid_post", [&](torch::Tensor v, const std::string& name) {
                  seen = name;
                  // Indexing with two integers gives a view, so add_ writes into v itself and the
                  // returned v carries the change.
                  v.index({0, pos}).add_(1.0);  // in place, as the restoration hooks do
                  return v;
                }}});
  EXPECT_EQ(seen, "blocks.0.hook_resid_post");
  // Positions 0 to 4 attend only to themselves and what comes before, so even rounding must not
  // differ.
  EXPECT_TRUE(torch::equal(edited.narrow(1, 0, pos), clean.narrow(1, 0, pos)));
  for (std::int64_t p = pos; p < tokens.size(1); ++p)
    EXPECT_FALSE(torch::equal(edited[0][p], clean[0][p])) << "position " << p;

  // A replacement embedding (as noise tracing does) flows through the pass.
  torch::Tensor replaced = model.run_with_hooks(
      tokens, {{"hook_embed", [](torch::Tensor v, const std::string&) { return torch::zeros_like(v); }}});
  EXPECT_FALSE(torch::equal(replaced, clean));
  // The returned tensor is [1, 1, 32] where the pass holds [1, 14, 32]. Such a shape could
  // broadcast silently in later steps, so a hook must keep the shape it was given.
  EXPECT_THROW(model.run_with_hooks(tokens, {{"hook_embed", [](torch::Tensor v, const std::string&) {
                                                return v.narrow(1, 0, 1);
                                              }}}),
               ValueError);
}

TEST_F(ModelTest, CachedActivationsAreThoseThePassContinuedWith) {
  HookedTransformer model = HookedTransformer::from_pretrained(folder("cache_hooks", tiny()).string());
  RunOptions options;
  options.names_filter = NamesFilter{"blocks.0.hook_attn_out", "blocks.0.hook_resid_post"};
  // The first hook returns a new zero tensor, while the second doubles the residual in place. Both
  // kinds of change have to be told apart from what the cache recorded.
  options.fwd_hooks = {{"blocks.0.hook_attn_out", [](torch::Tensor v, const std::string&) { return v * 0; }},
                       {"blocks.1.hook_resid_pre", [](torch::Tensor v, const std::string&) { return v.mul_(2); }}};
  CacheResult r = model.run(sample_tokens(), options);
  EXPECT_EQ(r.cache["blocks.0.hook_attn_out"].abs().sum().item<double>(), 0.0);
  // The in-place change at the next point (the same tensor) does not reach the cached copy.
  auto reference = model.run(sample_tokens(), [&] {
    // Keeps the zeroing hook and leaves out the doubling one, so the cached residual of block 0
    // should match exactly if it was protected from the later in-place change.
    RunOptions o;
    o.names_filter = NamesFilter("blocks.0.hook_resid_post");
    o.fwd_hooks = {options.fwd_hooks[0]};
    return o;
  }());
  EXPECT_TRUE(torch::equal(r.cache["blocks.0.hook_resid_post"], reference.cache["blocks.0.hook_resid_post"]));
}

// A pass resumed after each block, from the cached residual, with and without a hook on the
// starting point, against the full pass that computes the same thing.
TEST_F(ModelTest, ResumedPassEqualsTheFullPass) {
  RandomLlamaOptions o = tiny();
  o.n_layers = 3;
  HookedTransformer model = HookedTransformer::from_pretrained(folder("resume", o).string());
  torch::Tensor tokens = sample_tokens();
  const std::int64_t pos = 4;
  HookFn edit = [](torch::Tensor v, const std::string&) {
    v.index({0, pos}).mul_(-3.0);  // in place, as the feature ablation does
    return v;
  };
  // The last round resumes after block 2 of 3: no block runs then, only the final norm and the
  // unembedding.
  for (std::int64_t block = 0; block < o.n_layers; ++block) {
    const std::string start = "blocks." + std::to_string(block) + ".hook_resid_post";
    SCOPED_TRACE(start);
    CacheResult full = model.run_with_cache(tokens, start);
    torch::Tensor resid = full.cache[start];
    // A clone is required for the later comparison; a plain copy of the handle would share storage
    // with resid and always look unchanged.
    const torch::Tensor resid_before = resid.clone();

    RunOptions resumed;
    resumed.resume_after = ResumeAfter{block, resid};
    expect_close(*model.run(tokens, resumed).logits, *full.logits, 1e-6, "no hook");

    // Here the hook sits on the starting point itself, which the pass does not compute but
    // receives. It must still fire, and its result must be what gets cached and continued from.
    resumed.fwd_hooks = {{start, edit}};
    resumed.names_filter = NamesFilter{start, "ln_final.hook_normalized"};
    CacheResult edited = model.run(tokens, resumed);
    RunOptions whole;
    whole.fwd_hooks = {{start, edit}};
    whole.names_filter = resumed.names_filter;
    CacheResult expected = model.run(tokens, whole);
    expect_close(*edited.logits, *expected.logits, 1e-6, "hooked");
    // Guards the comparison above: if both passes ignored the hook they would still agree with
    // each other.
    EXPECT_FALSE(torch::allclose(*edited.logits, *full.logits)) << "the hook took effect";
    expect_close(edited.cache[start], expected.cache[start], 1e-6, "start point cached after its hook");
    expect_close(edited.cache["ln_final.hook_normalized"], expected.cache["ln_final.hook_normalized"], 1e-6,
                 "later point");
    EXPECT_TRUE(torch::equal(resid, resid_before)) << "the caller's residual is not changed";

    // The hook and filter set above stay in force, so the expected value is still the hooked pass,
    // cut to index 13 of 14.
    resumed.last_position_only = true;
    expect_close(*model.run(tokens, resumed).logits, expected.logits->narrow(1, tokens.size(1) - 1, 1), 1e-6,
                 "last position");
  }
}

TEST_F(ModelTest, ResumedPassRunsNoEarlierBlockAndRefusesEarlierPoints) {
  RandomLlamaOptions o = tiny();
  o.n_layers = 3;
  HookedTransformer model = HookedTransformer::from_pretrained(folder("resume_poison", o).string());
  torch::Tensor tokens = sample_tokens();
  // The residual and the logits must be taken before the weights are poisoned below, as they serve
  // as the clean input and the expected output.
  CacheResult full = model.run_with_cache(tokens, "blocks.1.hook_resid_post");
  RunOptions resumed;
  resumed.resume_after = ResumeAfter{1, full.cache["blocks.1.hook_resid_post"]};
  resumed.names_filter = NamesFilter();  // every point the pass reaches
  // Poison blocks 0 and 1: a resumed pass never reads them.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  model.load_state_dict({{"blocks.0.attn.W_Q", torch::full_like(model.blocks()[0].attn.W_Q(), nan)},
                         {"blocks.1.mlp.W_out", torch::full_like(model.blocks()[1].mlp.W_out(), nan)}},
                        false);
  CacheResult r = model.run(tokens, resumed);
  // expect_close fails on NaN, so reading either poisoned weight would show here.
  expect_close(*r.logits, *full.logits, 1e-6, "poisoned early blocks");
  EXPECT_EQ(r.cache.names().front(), "blocks.1.hook_resid_post");
  // hook_mlp_out of block 1 comes just before the starting point. A filter for every point leaves
  // it out quietly, whereas listing it by name would be an error.
  EXPECT_FALSE(r.cache.contains("blocks.1.hook_mlp_out"));
  EXPECT_TRUE(r.cache.contains("blocks.2.hook_resid_pre"));

  // Options are taken by value, so each case below can start again from resumed and change a
  // single thing.
  auto fails = [&](RunOptions options) { return model.run(tokens, options); };
  RunOptions early_hook = resumed;
  early_hook.fwd_hooks = {{"blocks.1.hook_mlp_out", [](torch::Tensor v, const std::string&) { return v; }}};
  EXPECT_THROW(fails(early_hook), ValueError);
  RunOptions early_cache = resumed;
  early_cache.names_filter = NamesFilter("hook_embed");
  EXPECT_THROW(fails(early_cache), ValueError);
  // With three blocks the valid range is 0 to 2, so these are the nearest values outside it on
  // each side.
  for (std::int64_t block : {-1, 3}) {
    RunOptions outside = resumed;
    outside.resume_after->block = block;
    EXPECT_THROW(fails(outside), ValueError) << block;
  }
  RunOptions short_resid = resumed;
  // Three positions against fourteen tokens: the residual's length must match the tokens that give
  // the positions.
  short_resid.resume_after->resid_post = full.cache["blocks.1.hook_resid_post"].narrow(1, 0, 3);
  EXPECT_THROW(fails(short_resid), ValueError);
  RunOptions undefined = resumed;
  undefined.resume_after->resid_post = torch::Tensor();
  EXPECT_THROW(fails(undefined), ValueError);
}

// ------------------------------------------------------------------ files and dtypes

TEST_F(ModelTest, Bfloat16AndFloat16FilesAgreeWithFloat32WithinTheirRounding) {
  RandomLlamaOptions o = tiny(11);
  HookedTransformer f32 = HookedTransformer::from_pretrained(folder("dt_f32", o).string());
  o.dtype = "BF16";
  HookedTransformer bf16 = HookedTransformer::from_pretrained(folder("dt_bf16", o).string());
  o.dtype = "F16";
  HookedTransformer f16 = HookedTransformer::from_pretrained(folder("dt_f16", o).string());
  EXPECT_EQ(bf16.dtype(), torch::kFloat32);
  // Storing in bfloat16 rounds once, and widening to float32 on load is exact, so the loaded
  // values can be predicted to the bit. The same holds for float16 on the next line.
  EXPECT_TRUE(torch::equal(bf16.W_E(), f32.W_E().to(torch::kBFloat16).to(torch::kFloat32)));
  EXPECT_TRUE(torch::equal(f16.W_E(), f32.W_E().to(torch::kFloat16).to(torch::kFloat32)));
  torch::Tensor tokens = sample_tokens();
  torch::Tensor reference = f32(tokens);
  // The two bounds follow the formats: bfloat16 keeps 8 significant bits and float16 keeps 11, so
  // the first rounds about 8 times more coarsely.
  expect_close(bf16(tokens), reference, 3e-2, "bf16 weights");
  expect_close(f16(tokens), reference, 4e-3, "f16 weights");
  // Ensures that the file really held rounded weights; an exact match would mean that dtype had
  // been ignored when writing.
  EXPECT_GT((bf16(tokens) - reference).abs().max().item<double>(), 0.0);

  // Computing in bfloat16 stays within bfloat16 error too.
  HookedTransformer bf16_compute =
      HookedTransformer::from_pretrained(folder("dt_f32", tiny(11)).string(), {.dtype = torch::kBFloat16});
  EXPECT_EQ(bf16_compute.W_E().scalar_type(), torch::kBFloat16);
  expect_close(bf16_compute(tokens), reference, 8e-2, "bf16 compute");
}

TEST_F(ModelTest, SameSeedSameFiles) {
  fs::path a = folder("seed_a", tiny(21)), b = folder("seed_b", tiny(21)), c = folder("seed_c", tiny(22));
  for (const char* name : {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json",
                           "generation_config.json"})
    EXPECT_EQ(read_file(a / name), read_file(b / name)) << name;
  // Equal files for equal seeds would also come from a writer that ignored the seed, so another
  // seed must change the weights.
  EXPECT_NE(read_file(a / "model.safetensors"), read_file(c / "model.safetensors"));
}

TEST_F(ModelTest, TheCommandWritesWhatTheLibraryWrites) {
  RandomLlamaOptions o = tiny(5);
  o.n_layers = 1;
  o.tie_word_embeddings = false;
  o.dtype = "BF16";
  fs::path by_library = folder("cmd_lib", o), by_command = root() / "cmd_tool";
  // These arguments spell out the options set above, including tiny()'s init_std and sizes.
  // Changing tiny() means changing them here too, or the files stop matching.
  const std::string cmd = std::string(TARNIX_BIN_DIR) + "/make_random_model " + by_command.string() +
                          " --layers 1 --d-model 32 --heads 4 --kv-heads 2 --d-mlp 48 --vocab 300 --seed 5 --untied"
                          " --dtype BF16 --init-std 0.2";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const char* name : {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"})
    EXPECT_EQ(read_file(by_command / name), read_file(by_library / name)) << name;
  // The command must report a vocabulary of 100 through a non-zero exit status. Its message is
  // expected, so standard error is discarded.
  EXPECT_NE(std::system((std::string(TARNIX_BIN_DIR) + "/make_random_model " + by_command.string() +
                         " --vocab 100 2>/dev/null").c_str()),
            0);
}

TEST_F(ModelTest, ShardedWeightsLoadLikeOneFile) {
  RandomLlamaOptions o = tiny(23);
  fs::path one = folder("one_file", o), sharded = folder("sharded", o);
  // The single file has to go, so that the weights can come from the shards alone.
  fs::remove(sharded / "model.safetensors");
  std::vector<std::pair<std::string, torch::Tensor>> first, second;
  Record weight_map = Record::object();
  for (auto& [name, t] : testing::random_llama_weights(o)) {
    // Everything outside layer 1 goes to the first shard, including the embedding and the final
    // norm, so loading needs both files.
    const bool early = name.find("layers.1.") == std::string::npos;
    (early ? first : second).emplace_back(name, t);
    weight_map[name] = early ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors";
  }
  save_safetensors(sharded / "model-00001-of-00002.safetensors", first);
  save_safetensors(sharded / "model-00002-of-00002.safetensors", second);
  atomic_write(sharded / "model.safetensors.index.json", Record{{"weight_map", weight_map}}.dump());
  EXPECT_TRUE(torch::equal(HookedTransformer::from_pretrained(sharded.string())(sample_tokens()),
                           HookedTransformer::from_pretrained(one.string())(sample_tokens())));
  // Without the index nothing says which shard holds which tensor. The shards are still in the
  // folder, yet they are not picked up by their names.
  fs::remove(sharded / "model.safetensors.index.json");
  EXPECT_THROW(HookedTransformer::from_pretrained(sharded.string()), FileNotFoundError);
}

TEST_F(ModelTest, TruncatedOrLyingWeightsFileFailsToLoad) {
  fs::path dir = folder("truncated", tiny());
  std::string bytes = read_file(dir / "model.safetensors");
  // A safetensors file has its header first and its data last, so the header stays intact and
  // still promises 100 bytes that are gone.
  atomic_write(dir / "model.safetensors", bytes.substr(0, bytes.size() - 100));
  EXPECT_THROW(HookedTransformer::from_pretrained(dir.string()), ValueError);

  // A tensor whose shape does not fit the config.
  fs::path other = folder("lying", tiny());
  StateDict w = testing::random_llama_weights(tiny());
  // The file is well formed this time. The shape [7] only fails when compared with the config's
  // d_model of 32.
  w["model.norm.weight"] = torch::ones({7});
  std::vector<std::pair<std::string, torch::Tensor>> list(w.begin(), w.end());
  save_safetensors(other / "model.safetensors", list);
  EXPECT_THROW(HookedTransformer::from_pretrained(other.string()), ValueError);
}

// Both ways in, a folder read weight by weight and a state dict, accept and refuse the same
// weights: the extras a Hugging Face checkpoint may carry are skipped, anything else is named.
TEST_F(ModelTest, WeightsBeyondOrShortOfTheModelAreNamed) {
  struct Case {
    std::string name;
    std::function<void(StateDict&)> edit;
    std::string error;  // empty: the model loads and computes what the unedited weights give
  };
  const std::vector<Case> cases = {
      {"tied_lm_head", [](StateDict& w) { w["lm_head.weight"] = w.at("model.embed_tokens.weight").clone(); }, ""},
      {"rotary", [](StateDict& w) { w["model.layers.0.self_attn.rotary_emb.inv_freq"] = torch::ones({2}); }, ""},
      // Parts of one fused projection stored in different dtypes (float64 holds float32 exactly).
      {"mixed_dtypes",
       [](StateDict& w) {
         // k has to be a reference: assigning to a copied tensor handle would rebind the copy and
         // leave the entry in w at float32.
         auto& k = w.at("model.layers.0.self_attn.k_proj.weight");
         k = k.to(torch::kFloat64);
       },
       ""},
      {"bias", [](StateDict& w) { w["model.layers.0.self_attn.q_proj.bias"] = torch::zeros({32}); },
       "unexpected weight model.layers.0.self_attn.q_proj.bias"},
      {"missing", [](StateDict& w) { w.erase("model.layers.1.mlp.up_proj.weight"); },
       "missing weight model.layers.1.mlp.up_proj.weight"},
  };
  const RandomLlamaOptions o = tiny(29);
  const HookedTransformerConfig cfg = testing::random_llama_config(o);
  // Built from the unedited state dict, so the cases that should load are compared with a model
  // that never saw a file.
  const torch::Tensor expected = HookedTransformer(cfg, testing::random_llama_weights(o))(sample_tokens());
  for (const auto& c : cases) {
    StateDict w = testing::random_llama_weights(o);
    c.edit(w);
    const fs::path dir = folder("weights_" + c.name, o);
    save_safetensors(dir / "model.safetensors", {w.begin(), w.end()});
    // The state-dict way passes a copy of w to the constructor, which consumes its argument, and w
    // itself stays whole.
    const std::vector<std::pair<std::string, std::function<HookedTransformer()>>> ways = {
        {"folder", [&] { return HookedTransformer::from_pretrained(dir.string()); }},
        {"state dict", [&] { return HookedTransformer(cfg, w); }},
    };
    for (const auto& [way, load] : ways) {
      if (c.error.empty()) {
        EXPECT_TRUE(torch::equal(load()(sample_tokens()), expected)) << c.name << ", " << way;
        continue;
      }
      // Only ValueError is caught. Any other exception escapes and fails the test, so the error's
      // type is checked along with its text.
      try {
        load();
        ADD_FAILURE() << c.name << ", " << way << ": loaded";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ", " << way << ": " << e.what();
      }
    }
  }
}

// at::parallel_for is a header template: compiled without OpenMP it quietly runs on one
// thread (the weight audits' loops did, until the build gave them LibTorch's OpenMP flags).
TEST(Build, ParallelLoopsRunOnSeveralThreads) {
  // The thread count is a setting of the whole process, so it is put back before the check for the
  // sake of the tests that follow.
  const int before = at::get_num_threads();
  at::set_num_threads(2);
  std::atomic<int> highest{0};
  at::parallel_for(0, 64, 1, [&](std::int64_t, std::int64_t) {
    // Raises highest to this thread's number without a lock. When the exchange fails, seen is
    // reloaded with the current value and the test repeats, ending once the number is no longer
    // larger. With two threads, thread 1 turns 0 into 1 and thread 0 never writes.
    for (int seen = highest.load(); at::get_thread_num() > seen && !highest.compare_exchange_weak(seen, at::get_thread_num());) {
    }
  });
  at::set_num_threads(before);
  // Thread numbers are 0 and 1, so a loop that ran on one thread would leave 0.
  EXPECT_EQ(highest.load(), 1);
}

TEST_F(ModelTest, ConfigReading) {
  // The entries left out here are the point: without num_key_value_heads it takes the 8 attention
  // heads, and without head_dim it becomes 64 / 8 = 8.
  Record c = {{"hidden_size", 64}, {"intermediate_size", 128}, {"num_hidden_layers", 2},
              {"num_attention_heads", 8}, {"vocab_size", 100}, {"eos_token_id", {1, 2}}};
  HookedTransformerConfig cfg = HookedTransformerConfig::from_hf_config(c);
  EXPECT_EQ(cfg.n_key_value_heads, 8);
  EXPECT_EQ(cfg.d_head, 8);
  EXPECT_EQ(cfg.eos_token_ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(cfg.rope_scaling.rope_type, "default");
  // The end-of-sequence entry may be a single id or a list; a single one becomes a list of one.
  c["eos_token_id"] = 5;
  // An explicit head_dim wins over the quotient: 16 is kept although 64 / 8 is 8.
  c["head_dim"] = 16;
  cfg = HookedTransformerConfig::from_hf_config(c);
  EXPECT_EQ(cfg.eos_token_ids, std::vector<std::int64_t>{5});
  EXPECT_EQ(cfg.d_head, 16);
  Record bad = c;
  bad.erase("hidden_size");
  EXPECT_THROW(HookedTransformerConfig::from_hf_config(bad), ValueError);
  bad = c;
  // 8 heads cannot be shared out evenly among 3 key/value heads.
  bad["num_key_value_heads"] = 3;
  EXPECT_THROW(HookedTransformerConfig::from_hf_config(bad), ValueError);
  bad = c;
  bad["rope_scaling"] = {{"rope_type", "yarn"}};
  EXPECT_THROW(HookedTransformerConfig::from_hf_config(bad), ValueError);
}

// ------------------------------------------------------------------ building and weights

TEST_F(ModelTest, ResolverAndReadyWeights) {
  fs::path dir = folder("resolved", tiny());
  // The resolver is global to the process. Clearing it first makes the failure below independent
  // of what ran before, and clearing it at the end keeps this one from outliving the test.
  set_model_resolver(nullptr);
  EXPECT_THROW(HookedTransformer::from_pretrained("org/tiny-model"), FileNotFoundError);
  // dir is captured by value because the stored resolver must not refer to a local variable.
  set_model_resolver([dir](const std::string& name) -> fs::path {
    if (name != "org/tiny-model") throw FileNotFoundError("unknown model " + name);
    return dir;
  });
  HookedTransformer resolved = HookedTransformer::from_pretrained("org/tiny-model");
  // The model keeps the name it was asked for, not the folder the name resolved to.
  EXPECT_EQ(resolved.cfg().model_name, "org/tiny-model");
  EXPECT_THROW(HookedTransformer::from_pretrained("org/other"), FileNotFoundError);

  // Weights handed over in memory replace the folder's files.
  HookedTransformer ready = HookedTransformer::from_pretrained(
      "org/tiny-model", {.hf_model = testing::random_llama_weights(tiny(99))});
  HookedTransformer seed99 = HookedTransformer::from_pretrained(folder("seed99", tiny(99)).string());
  // The folder holds seed 3, so matching a seed 99 model proves that the weights in memory were
  // used.
  EXPECT_TRUE(torch::equal(ready(sample_tokens()), seed99(sample_tokens())));
  set_model_resolver(nullptr);
}

TEST_F(ModelTest, FamiliarLayoutAndNamedParametersPackedOrNot) {
  RandomLlamaOptions o = tiny();
  o.tie_word_embeddings = false;
  const fs::path dir = folder("layout", o);
  for (bool packed : {true, false}) {
  SCOPED_TRACE(packed ? "packed" : "dense");
  HookedTransformer model = HookedTransformer::from_pretrained(dir.string(), {.projections = packed ? ProjectionKernels::packed : ProjectionKernels::plain});
  const auto hf = testing::random_llama_weights(o);
  const auto& c = model.cfg();
  // Block 1 is used rather than block 0, so that a wrong layer index can't pass unnoticed.
  const auto& attn = model.blocks()[1].attn;
  const auto& mlp = model.blocks()[1].mlp;
  const std::string p = "model.layers.1.";
  // W_Q[h] = q_proj.weight[h * d_head : (h + 1) * d_head].T, and so on.
  EXPECT_TRUE(torch::equal(attn.W_Q()[3], hf.at(p + "self_attn.q_proj.weight").narrow(0, 3 * c.d_head, c.d_head).t()));
  // Key head 1 is the second slice of d_head rows of k_proj.weight. In the fused projection the
  // keys follow all the query heads, so an offset error there would return other weights.
  EXPECT_TRUE(torch::equal(attn.W_K()[1], hf.at(p + "self_attn.k_proj.weight").narrow(0, c.d_head, c.d_head).t()));
  EXPECT_TRUE(torch::equal(attn.W_V()[0], hf.at(p + "self_attn.v_proj.weight").narrow(0, 0, c.d_head).t()));
  // o_proj.weight maps heads to the residual, so its heads lie along columns; hence narrow on
  // dimension 1, unlike the three projections above.
  EXPECT_TRUE(torch::equal(attn.W_O()[2], hf.at(p + "self_attn.o_proj.weight").narrow(1, 2 * c.d_head, c.d_head).t()));
  EXPECT_TRUE(torch::equal(mlp.W_in(), hf.at(p + "mlp.up_proj.weight").t()));
  EXPECT_TRUE(torch::equal(mlp.W_gate(), hf.at(p + "mlp.gate_proj.weight").t()));
  EXPECT_TRUE(torch::equal(mlp.W_out(), hf.at(p + "mlp.down_proj.weight").t()));
  EXPECT_TRUE(torch::equal(model.W_U(), hf.at("lm_head.weight").t()));
  EXPECT_EQ(model.W_U().sizes(), (std::vector<std::int64_t>{c.d_model, c.d_vocab}));
  EXPECT_EQ(model.b_U().count_nonzero().item<std::int64_t>(), 0);
  EXPECT_EQ(attn.W_Q().sizes(), (std::vector<std::int64_t>{c.n_heads, c.d_model, c.d_head}));
  EXPECT_EQ(attn.W_K().sizes(), (std::vector<std::int64_t>{c.n_key_value_heads, c.d_model, c.d_head}));

  torch::NoGradGuard no_grad;  // flags and names do not depend on the caller's gradient mode
  auto params = model.named_parameters();
  std::vector<std::string> names;
  for (const auto& [name, t] : params) {
    names.push_back(name);
    EXPECT_TRUE(t.requires_grad()) << name;
    // Copies of packed weights hold their own bytes only, not the whole fused projection.
    if (packed) EXPECT_EQ(t.storage().nbytes(), static_cast<std::size_t>(t.numel() * t.element_size())) << name;
  }
  std::vector<std::string> expected = {"embed.W_E"};
  for (int i = 0; i < 2; ++i)
    for (const char* n : {"ln1.w", "ln2.w", "attn.W_Q", "attn.W_K", "attn.W_V", "attn.W_O", "mlp.W_in", "mlp.W_gate",
                          "mlp.W_out"})
      expected.push_back("blocks." + std::to_string(i) + "." + n);
  for (const char* n : {"ln_final.w", "unembed.W_U", "unembed.b_U"}) expected.push_back(n);
  EXPECT_EQ(names, expected);

  // Dense projections hand out views: a change through W_gate is a change of the model.
  // Packed ones hand out copies.
  torch::Tensor before = model(sample_tokens());
  mlp.W_gate().mul_(0.5);
  // One line covers both layouts: packed, the change went into a copy and the logits stay equal;
  // plain, it went into the model and they must differ.
  EXPECT_EQ(torch::equal(model(sample_tokens()), before), packed);
  }
}

TEST_F(ModelTest, EveryKernelChoiceGivesTheReferenceLogits) {
  // Several rows run as oneDNN convolutions, the few-rows kernel or BLAS products, one row (a
  // single token, each step of a generation) as convolutions, the streaming matvec or BLAS's
  // mv: every way must give the float64 reference's logits and greedy tokens.
  RandomLlamaOptions o = tiny(47);
  o.d_model = 40;  // rows of the matvec with a remainder after its 16-float steps
  o.n_heads = 4;
  o.n_key_value_heads = 2;
  const fs::path dir = folder("kernels", o);
  const auto hf = testing::random_llama_weights(o);
  for (ProjectionKernels k : {ProjectionKernels::packed, ProjectionKernels::plain, ProjectionKernels::measured}) {
    HookedTransformer model = HookedTransformer::from_pretrained(dir.string(), {.projections = k});
    const std::string name = model.kernels().summary;
    SCOPED_TRACE(name);
    // Asking for packed has an effect only where LibTorch has oneDNN. For the measured choice the
    // test asks the same function again and relies on its result being kept for the process.
    EXPECT_EQ(model.kernels().packed, k == ProjectionKernels::packed ? at::hasMKLDNN()
                                      : k == ProjectionKernels::plain ? false
                                                                      : projection_kernels(model.cfg()).packed);
    // Six rows lie between 2 and kFewRows. The next prompt has 16 + 5 = 21, just past that limit,
    // and the one after it a single row.
    std::vector<std::int64_t> v = {256, 72, 101, 108, 108, 111};
    expect_close(model(ids(v))[0], reference_logits(model.cfg(), hf, v), 1e-5, "a few rows");
    std::vector<std::int64_t> many;
    for (std::int64_t i = 0; i < kFewRows + 5; ++i) many.push_back((i * 53) % o.d_vocab);
    expect_close(model(ids(many))[0], reference_logits(model.cfg(), hf, many), 1e-5, "more than a few rows");
    expect_close(model(ids({72}))[0], reference_logits(model.cfg(), hf, {72}), 1e-5, "one row");
    // End-of-sequence stopping is off so that four tokens are certain to come back; otherwise the
    // indexing below could run past the end.
    torch::Tensor generated = model.generate(ids(v), {.max_new_tokens = 4, .stop_at_eos = false});
    for (int step = 0; step < 4; ++step) {
      // v grows by the reference's own choice, never the model's. At step 0 it goes from 6 to 7
      // ids and its last is compared with column 6 of the output.
      v.push_back(reference_logits(model.cfg(), hf, v)[-1].argmax().item<std::int64_t>());
      EXPECT_EQ(generated[0][static_cast<std::int64_t>(v.size()) - 1].item<std::int64_t>(), v.back()) << "step " << step;
    }
  }
  // The measured choice is made once per process for a shape: a second model reuses it,
  // timings and all.
  HookedTransformer again = HookedTransformer::from_pretrained(dir.string());
  EXPECT_EQ(again.kernels().summary, projection_kernels(again.cfg()).summary);
}

TEST_F(ModelTest, PackedAndDenseProjectionsAgree) {
  const fs::path dir = folder("pack", tiny(31));
  HookedTransformer packed = HookedTransformer::from_pretrained(dir.string(), {.projections = ProjectionKernels::packed});
  HookedTransformer dense = HookedTransformer::from_pretrained(dir.string(), {.projections = ProjectionKernels::plain});
  torch::Tensor tokens = torch::cat({sample_tokens(), sample_tokens().flip(1)}, 0);
  expect_close(packed(tokens), dense(tokens), 1e-5, "logits");
  // Packing only rearranges the weights, so unpacking must return them to the bit, even though the
  // logits above may round differently.
  EXPECT_TRUE(torch::equal(packed.blocks()[0].mlp.W_out(), dense.blocks()[0].mlp.W_out()));
  // Moving and loading keep the packed model's values.
  packed.to(torch::kCPU);
  packed.load_state_dict({{"blocks.0.ln1.w", dense.blocks()[0].ln1.w()}}, false);
  expect_close(packed(tokens), dense(tokens), 1e-5, "after to and load_state_dict");
}

TEST_F(ModelTest, LoadStateDictStrictAndNot) {
  RandomLlamaOptions o = tiny();
  HookedTransformer a = HookedTransformer::from_pretrained(folder("sd_a", o).string());
  HookedTransformer b = HookedTransformer::from_pretrained(folder("sd_b", tiny(8)).string());
  torch::Tensor tokens = sample_tokens();
  torch::Tensor logits_a = a(tokens), logits_b = b(tokens);

  // Runtime names, strict: b becomes a.
  StateDict runtime_named;
  // The names may refer to views of a's own storage, so each is cloned to make the state dict
  // independent of a, and detached because parameters report requires_grad.
  for (const auto& [name, t] : a.named_parameters()) runtime_named[name] = t.detach().clone();
  HookedTransformer::LoadResult r = b.load_state_dict(runtime_named);
  EXPECT_TRUE(r.missing.empty());
  EXPECT_TRUE(r.unexpected.empty());
  EXPECT_TRUE(torch::equal(b(tokens), logits_a));

  // Hugging Face names, not strict, with one weight left out and one stranger.
  StateDict hf = testing::random_llama_weights(tiny(8));
  hf.erase("model.layers.1.mlp.up_proj.weight");
  hf["model.layers.0.self_attn.q_proj.bias"] = torch::zeros({32});
  r = b.load_state_dict(hf, false);
  // The name left out is reported in the runtime's form even though the dict used Hugging Face
  // names: up_proj is W_in. A stranger has no runtime name and keeps the one it was given.
  EXPECT_EQ(r.missing, std::vector<std::string>{"blocks.1.mlp.W_in"});
  EXPECT_EQ(r.unexpected, std::vector<std::string>{"model.layers.0.self_attn.q_proj.bias"});
  EXPECT_FALSE(torch::equal(b(tokens), logits_b));  // W_in of block 1 is still a's
  // A single part of the fused gate/up projection is loaded here, and the equality below shows
  // that the gate half next to it survives.
  b.load_state_dict({{"model.layers.1.mlp.up_proj.weight", testing::random_llama_weights(tiny(8)).at(
                                                              "model.layers.1.mlp.up_proj.weight")}},
                    false);
  EXPECT_TRUE(torch::equal(b(tokens), logits_b));

  // Strict failures change nothing; a shape that does not fit fails either way.
  EXPECT_THROW(b.load_state_dict(hf, true), RuntimeError);
  EXPECT_TRUE(torch::equal(b(tokens), logits_b));
  // Not being strict forgives names, never shapes: [3] does not fit a norm weight of 32.
  EXPECT_THROW(b.load_state_dict({{"blocks.0.ln1.w", torch::ones({3})}}, false), RuntimeError);
}

// ------------------------------------------------------------------ generation

TEST_F(ModelTest, GreedyGenerationIsDeterministicAndMatchesFullPasses) {
  HookedTransformer model = HookedTransformer::from_pretrained(folder("gen", tiny()).string());
  torch::Tensor prompt = torch::cat({sample_tokens(), sample_tokens().flip(1)}, 0);
  GenerateOptions options{.max_new_tokens = 8, .stop_at_eos = false};
  torch::Tensor out = model.generate(prompt, options);
  ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{2, prompt.size(1) + 8}));
  EXPECT_TRUE(torch::equal(out.narrow(1, 0, prompt.size(1)), prompt));
  EXPECT_TRUE(torch::equal(model.generate(prompt, options), out));
  // The key/value cache gives what recomputing every prefix gives.
  torch::Tensor seq = prompt;
  // Recomputes the whole sequence for each token, from 14 positions up to 21, with no cache
  // carried between passes. Keeping the dimension in argmax gives [2, 1], which can be appended as
  // a column.
  for (int i = 0; i < 8; ++i)
    seq = torch::cat({seq, model(seq).select(1, seq.size(1) - 1).argmax(-1, true)}, 1);
  EXPECT_TRUE(torch::equal(seq, out));
}

TEST_F(ModelTest, GenerationStopsAtEos) {
  HookedTransformer model = HookedTransformer::from_pretrained(folder("gen_eos", tiny()).string());
  torch::Tensor bias = torch::zeros({300});
  // A bias this large swamps the other logits, so the first generated token is certain without
  // knowing the random weights.
  bias[260] = 1e4;  // <|eot_id|> always wins
  model.load_state_dict({{"unembed.b_U", bias}}, false);
  torch::Tensor out = model.generate(sample_tokens(), {.max_new_tokens = 5});
  // Five tokens were allowed but only one is added: the tensor form keeps the eos it stopped at.
  EXPECT_EQ(out.size(1), sample_tokens().size(1) + 1);
  EXPECT_EQ(out[0][-1].item<std::int64_t>(), 260);
  EXPECT_EQ(model.generate(sample_tokens(), {.max_new_tokens = 3, .stop_at_eos = false}).size(1),
            sample_tokens().size(1) + 3);
  // Dividing by 0.7 only widens the lead of id 260, so sampling gives it whatever the seed;
  // seeding keeps the run repeatable all the same.
  torch::manual_seed(0);
  EXPECT_EQ(model.generate(sample_tokens(), {.max_new_tokens = 3, .do_sample = true, .temperature = 0.7})[0][-1]
                .item<std::int64_t>(),
            260);
}

TEST_F(ModelTest, MovesAndEvalKeepTheModel) {
  HookedTransformer model = HookedTransformer::from_pretrained(folder("move", tiny()).string());
  torch::Tensor before = model(sample_tokens());
  // Both calls return the model itself, so the chain must end at the same address and not at a
  // copy.
  HookedTransformer& same = model.eval().to(torch::kCPU);
  EXPECT_EQ(&same, &model);
  EXPECT_EQ(model.device(), torch::Device(torch::kCPU));
  EXPECT_TRUE(torch::equal(model(sample_tokens()), before));
  EXPECT_GT(default_num_threads(), 0);
}

}  // namespace
}  // namespace tarnix::runtime

namespace tarnix::runtime {
namespace {

// The folders are written once per suite, since the larger one has a vocabulary of 128256. They
// sit under a different root from ModelTest's, so either suite can remove its own without touching
// the other's.
class TextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("tarnix_runtime_text_" + std::to_string(::getpid()));
    RandomLlamaOptions o;
    o.seed = 2;
    o.init_std = 0.2;
    testing::write_random_llama(dir_ / "small", o);
    // o is reused, so seed and init_std carry over. The width is kept at 16 because the embedding
    // alone then holds about two million values.
    o.d_model = 16;
    o.n_heads = 2;
    o.n_key_value_heads = 1;
    o.n_layers = 1;
    o.d_mlp = 16;
    o.d_vocab = 128256;
    o.tokenizer = TokenizerKind::llama3;
    testing::write_random_llama(dir_ / "llama3", o);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static inline fs::path dir_;
};

TEST_F(TextTest, TokensStringsAndTheBeginningOfSequence) {
  HookedTransformer model = HookedTransformer::from_pretrained((dir_ / "llama3").string());
  torch::Tensor t = model.to_tokens("Hello world");
  EXPECT_EQ(t.sizes(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_TRUE(torch::equal(t, torch::tensor({128000, 9906, 1917}, torch::kInt64).view({1, 3})));
  // The leading space belongs to the token, so this text is one id and not a space plus a word.
  EXPECT_TRUE(torch::equal(model.to_tokens(" grabbed", false), torch::tensor({30418}, torch::kInt64).view({1, 1})));
  EXPECT_EQ(model.to_string(t), "<|begin_of_text|>Hello world");
  EXPECT_EQ(model.to_string(std::vector<std::int64_t>{9906, 1917, 0}), "Hello world!");
  // Common decoding clean-up would join the punctuation to the words and give "a, b."; the spaces
  // must survive.
  EXPECT_EQ(model.to_string(model.to_tokens("a , b .", false)), "a , b .");  // exact, no clean-up
  EXPECT_EQ(model.to_tokens("", false).sizes(), (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(model.to_tokens("").size(1), 1) << "BOS alone";
  EXPECT_EQ(model.to_str_tokens("Hello world"), (std::vector<std::string>{"<|begin_of_text|>", "Hello", " world"}));
  EXPECT_EQ(model.to_str_tokens(torch::tensor({9906}, torch::kInt64)), std::vector<std::string>{"Hello"});
  EXPECT_EQ(model.tokenizer().eos_token_id(), 128009);
}

TEST_F(TextTest, GeneratedTextBeginsWithThePrompt) {
  HookedTransformer model = HookedTransformer::from_pretrained((dir_ / "small").string());
  // The space before the comma is deliberate: decoding that tidied spaces would break the match
  // with the prompt below.
  const std::string prompt = "the cat sat , on";
  const std::string out = model.generate(prompt, {.max_new_tokens = 6});
  // rfind with start 0 can only match at the beginning, which makes this a starts-with test.
  ASSERT_EQ(out.rfind(prompt, 0), 0u) << out;
  EXPECT_GT(out.size(), prompt.size());
  EXPECT_EQ(model.generate(prompt, {.max_new_tokens = 6}), out);
  // The text is the prompt followed by the decoded new tokens of the id form.
  torch::Tensor ids = model.generate(model.to_tokens(prompt), {.max_new_tokens = 6});
  // The length includes BOS, which to_tokens adds by default, so cutting at it leaves the new ids
  // alone.
  const auto prompt_len = model.to_tokens(prompt).size(1);
  // The two forms agree here as long as none of the six tokens is an eos, because the text form
  // leaves that out while the id form keeps it.
  EXPECT_EQ(out, prompt + model.to_string(ids[0].narrow(0, prompt_len, ids.size(1) - prompt_len)));
}

TEST_F(TextTest, ModelsBuiltWithoutTokenizerSayso) {
  RandomLlamaOptions o;
  HookedTransformer model(testing::random_llama_config(o), testing::random_llama_weights(o));
  EXPECT_FALSE(model.has_tokenizer());
  EXPECT_THROW(model.to_tokens("hi"), RuntimeError);
  // Passes need only ids, so a model without a tokenizer still runs. The 1-D input counts as one
  // sequence, which puts the vocabulary in dimension 2.
  EXPECT_EQ(model(torch::tensor({256, 1, 2}, torch::kInt64)).size(2), o.d_vocab);
}

}  // namespace
}  // namespace tarnix::runtime
