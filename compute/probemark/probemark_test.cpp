/*
 * Checks the ablation score, the effect size, the sentence requests, the purity and the whole
 * probe against values recomputed in the test or worked out by hand, then drives both operations
 * through the host and the command line. A local HTTP server plays the LLM service: a test sets
 * its replies, runs the code with a client pointed at it, then reads back the recorded requests.
 * Features with known activations come from random SAEs whose encoder weights are rewritten before
 * use. Fixture tests each get a fresh server, so their request counts start at zero.
 */
#include "compute/probemark/probemark.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "compute/lumscope/labelling_test_fixture.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/testing/run_command.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/testing/embedding_lookups.h"
#include "runtime/torch_file.h"

namespace tarnix::compute::probemark {
namespace {

using lumscope::testing::D_MODEL;
using lumscope::testing::hook_of;
using lumscope::testing::LabellingTest;
using lumscope::testing::N_FEATURES;
using lumscope::testing::SAE_LAYER;
using runtime::HookedTransformer;

// Plays the LLM service: labelling requests (20 tokens) get a label, every other chat request the
// sentence reply; embeddings requests get `vectors` by input position. Request bodies are kept.
class LlmService {
 public:
  // The routes are registered before the server starts, so the first request already finds them.
  // The handlers capture this, which ties the object to its address once it is built.
  LlmService() {
    server_.server().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      Record body = Record::parse(req.body);
      // The token limit is what tells the two kinds of chat request apart. If labelling asked for
      // another number of tokens, its requests would be counted as sentence requests and answered
      // with the sentence reply.
      const bool labelling = body["max_tokens"] == 20;
      (labelling ? labels_ : chats_).push_back(body);
      // A failing status applies to sentence requests alone. Labelling still succeeds, so
      // run_probemark gets as far as sentence generation before it meets the failure. The request
      // has been recorded by then, so failed attempts are counted too.
      if (!labelling && chat_status_ != 200) {
        res.status = chat_status_;
        res.set_content(R"({"error": {"message": "the sentence service is down"}})", "application/json");
        return;
      }
      // The sentence content goes out as the Record it is, so a test can send a null content as
      // well as a text; a std::string member could not hold the null.
      Record content = labelling ? Record(label_) : sentences_;
      Record reply = {{"choices", Record::array({{{"index", 0},
                                                  {"message", {{"role", "assistant"}, {"content", content}}},
                                                  {"finish_reason", "stop"}}})}};
      res.set_content(reply.dump(), "application/json");
    });
    server_.server().Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      Record body = Record::parse(req.body);
      embeddings_.push_back(body);
      if (embed_status_ != 200) {
        res.status = embed_status_;
        res.set_content(R"({"error": {"message": "no embeddings today"}})", "application/json");
        return;
      }
      Record data = Record::array();
      // The index i is the input position, which lets a test predict the vector a given sentence
      // gets. With two vectors and three inputs, input 2 gets vector 0 again.
      for (std::size_t i = 0; i < body["input"].size(); ++i)
        data.push_back({{"index", i}, {"embedding", vectors_.empty() ? one_hot(i) : vectors_[i % vectors_.size()]}});
      res.set_content(Record({{"data", data}}).dump(), "application/json");
    });
    server_.start();
  }

  // The content of the sentence reply (null: a message without content).
  void sentences(Record content) { set([&] { sentences_ = std::move(content); }); }
  void chat_fails(int status) { set([&] { chat_status_ = status; }); }
  // Embedding of input i: vectors[i % size]; none given: one-hot (orthogonal) vectors.
  void vectors(std::vector<Record> v) { set([&] { vectors_ = std::move(v); }); }
  void embeddings_fail(int status) { set([&] { embed_status_ = status; }); }

  // Without retries a 500 or 503 becomes an error after one request, which keeps failure tests
  // quick and the recorded request counts exact. The key is a dummy that the handlers do not look
  // at.
  LlmServiceClient client() const {
    chatwire::LlmServiceOptions options;
    options.base_url = base_url();
    options.max_retries = 0;
    return LlmServiceClient("test-key", options);
  }
  std::string base_url() const { return server_.url("/v1"); }

  std::vector<Record> label_requests() const { return get(labels_); }
  std::vector<Record> sentence_requests() const { return get(chats_); }
  std::vector<Record> embedding_requests() const { return get(embeddings_); }

 private:
  // Sixteen places cover the ten sentences that the purity score embeds at most. From input 16 on
  // the vector would be all zeros, with no direction to compare.
  static Record one_hot(std::size_t i) {
    Record v = Record::array();
    for (std::size_t j = 0; j < 16; ++j) v.push_back(i == j ? 1.0 : 0.0);
    return v;
  }
  // Runs the change under the mutex the handlers hold while they answer, so a request sees the
  // settings from before or after the change and not a half-moved value.
  template <class F>
  void set(F&& f) {
    std::lock_guard lock(mutex_);
    f();
  }
  // Takes the member by reference but reads it only after locking, and returns a copy. Tests can
  // then index the result without the lock while the server goes on recording.
  std::vector<Record> get(const std::vector<Record>& v) const {
    std::lock_guard lock(mutex_);
    return v;
  }

  tarnix::testing::LocalHttpServer server_;
  mutable std::mutex mutex_;
  std::string label_ = "a label";
  Record sentences_ = R"({"positive": ["the cat sat"], "negative": ["zz"]})";
  // These statuses stay set until a test changes them, so a loop over several cases has to set
  // them again for each case.
  int chat_status_ = 200, embed_status_ = 200;
  std::vector<Record> vectors_;
  std::vector<Record> labels_, chats_, embeddings_;
};

// tokens[0] drops the batch dimension, and contiguous() makes the row one block of memory, which
// the pointer range relies on. The ids are copied out before the temporary tensor goes away.
// Tokens of another type than int64 make data_ptr throw.
std::vector<std::int64_t> ids_of(const torch::Tensor& tokens) {
  torch::Tensor t = tokens[0].contiguous();
  return {t.data_ptr<std::int64_t>(), t.data_ptr<std::int64_t>() + t.numel()};
}

// Keeps the record's own key order, so comparing with a list checks the order of the fields as
// well as their presence.
std::vector<std::string> keys_of(const Record& r) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : r.items()) keys.push_back(key);
  return keys;
}

// KL(p || q) and the entropy of p in float64, probabilities floored at 1e-10.
double kl64(const torch::Tensor& p, const torch::Tensor& q) {
  // The floor keeps the logarithm and the division finite when a probability is zero. The floored
  // values are not normalised again; the added mass is 1e-10 per zero entry, far below the
  // tolerances used here.
  torch::Tensor a = p.to(torch::kFloat64).clamp_min(1e-10), b = q.to(torch::kFloat64).clamp_min(1e-10);
  return (a * (a / b).log()).sum().item<double>();
}
// A zero probability adds about 2.3e-9 (1e-10 times 23.03) to the entropy, where 0 * log(0) would
// turn the whole sum into NaN.
double entropy64(const torch::Tensor& p) {
  torch::Tensor a = p.to(torch::kFloat64).clamp_min(1e-10);
  return -(a * a.log()).sum().item<double>();
}

class ProbemarkTest : public LabellingTest {
 protected:
  // Has to give at least 10 tokens with BOS: the tests place activations at fixed positions up to
  // 7 and expect 8 entries from a feature that fires everywhere.
  const std::string prompt = "the cat sat on the mat and the dog";
  std::int64_t prompt_length() const { return model().to_tokens(prompt).size(1); }

  // Normalisation statistics for the model id's SAE layer; returns (mean, std).
  std::pair<torch::Tensor, torch::Tensor> write_stats(const std::string& id) {
    // The fixed seed makes the statistics the same on each run, and it resets the global
    // generator, so later draws from that generator repeat as well. The scale lies in [0.5, 1.5),
    // so dividing by it stays well conditioned.
    torch::NoGradGuard no_grad;
    torch::manual_seed(9);
    torch::Tensor mean = torch::randn({D_MODEL}) * 0.1, scale = torch::rand({D_MODEL}) + 0.5;
    fs::create_directories(sae_folder(id));
    runtime::TensorMap stats;
    stats.insert("mean", mean);
    stats.insert("std", scale);
    runtime::save_tensor_map(sae_folder(id) / "norm.pt", stats);
    return {mean, scale};
  }

  // A random SAE whose feature fi has activation targets[p] at position p of the normalised
  // residual `Rn` [positions, d_model], with a decoder row long enough to move the prediction.
  static SaeHandle sae_on_normalised(const torch::Tensor& Rn, std::int64_t fi, const std::vector<double>& targets) {
    torch::NoGradGuard no_grad;
    // The pseudo-inverse gives a column w with Rn * w = targets when the rows of Rn are linearly
    // independent, which needs no more positions than D_MODEL; otherwise w is only the
    // least-squares fit. It is solved in float64 and stored in float32, so the activations are
    // close to the targets, not equal. Callers that need exact values read them back from encode.
    torch::Tensor w = torch::linalg_pinv(Rn.to(torch::kFloat64)).matmul(torch::tensor(targets, torch::kFloat64));
    SaeHandle sae = random_sae();
    sae->W_enc.select(1, fi).copy_(w.to(torch::kFloat32));
    sae->W_dec[fi].mul_(300.0);
    return sae;
  }

  // A random SAE whose feature fi is `value` at every position of every text.
  static SaeHandle sae_constant(std::int64_t fi, float value) {
    // With the encoder column zeroed, the residual has no say in the activation and the bias alone
    // decides it. This allows values placed right at the 0.01 threshold, which a fitted column
    // could miss by rounding.
    torch::NoGradGuard no_grad;
    SaeHandle sae = random_sae();
    sae->W_enc.select(1, fi).zero_();
    sae->b_enc[fi].fill_(value);
    return sae;
  }

  // Gives the MUI fields of a probe result the names run_mui_score uses, so one comparison with a
  // separate run covers the scores, the entries and the entropy. This works for the error record
  // too, since it carries the same four fields.
  static Record mui_fields(const Record& r) {
    return {{"score", r["mui_score"]}, {"per_position", r["mui_per_position"]}, {"mean_kl", r["mui_mean_kl"]},
            {"baseline_entropy", r["baseline_entropy"]}};
  }
  // Takes the record by value, so erasing the field leaves the caller's record as it was.
  static Record without_feature_idx(Record mui) {
    mui.erase("feature_idx");
    return mui;
  }

  LlmService llm;
};

// ------------------------------------------------------------------ MUI score

// Every field against full ablated passes (the ablation written out again here) and float64
// KL and entropy, with normalisation statistics on the layer so that both the encoding and the
// ablation go through them.
TEST_F(ProbemarkTest, MuiScoreMatchesFullAblatedPassesInFloat64) {
  torch::NoGradGuard no_grad;
  // Larger weights than the fixture model's, for next-token distributions far from uniform and
  // divergences well above the 4 places of the record.
  tarnix::testing::TempDir dir;
  const HookedTransformer peaked = HookedTransformer::from_pretrained(
      runtime::testing::write_random_llama(dir / "peaked", {.n_layers = 3, .d_model = D_MODEL, .seed = 5,
                                                            .init_std = 0.2})
          .string());
  // The id supplies the configuration and the normalisation statistics, while the passes run on
  // peaked, which is handed over directly. The two fit together because peaked is built with the
  // same D_MODEL.
  std::string id = add_model({{"norm_path", "stats/norm.pt"}});
  auto [mean, scale] = write_stats(id);
  torch::Tensor tokens = peaked.to_tokens(prompt);
  const std::int64_t fi = 5, n = tokens.size(1);
  // With at least 10 tokens, n - 1 is 9 or more and cannot coincide with the fixed positions 0, 2,
  // 5 and 7 below.
  ASSERT_GE(n, 10);
  torch::Tensor resid = peaked.run_with_cache(tokens, hook_of(SAE_LAYER), runtime::ReturnType::none)
                            .cache.at(hook_of(SAE_LAYER))[0];
  torch::Tensor Rn = (resid - mean) / scale;
  std::vector<double> targets(n, 0.0);
  // Five positions fire and the others aim at zero. Positions 0 and n - 1 are among them to
  // exercise the context window where it is cut at either end, and the values differ so that the
  // strongest two are beyond doubt: 2.0, then 1.2.
  targets[0] = 0.9, targets[2] = 2.0, targets[5] = 0.6, targets[7] = 0.3, targets[n - 1] = 1.2;
  SaeHandle sae = sae_on_normalised(Rn, fi, targets);

  // Eight positions are allowed but five fire, so the threshold and not the limit decides how many
  // entries come back.
  Record r = run_mui_score(fi, prompt, peaked, sae, 8, id);

  const auto ids = ids_of(tokens);
  // The expected activations come from encode and not from targets, because the fit and the
  // float32 weights shift them slightly and the record is compared exactly after rounding.
  torch::Tensor acts = sae->encode(Rn).select(1, fi);
  torch::Tensor clean = torch::softmax(peaked.forward(tokens)[0][-1], -1);
  const double H = entropy64(clean);
  std::map<std::int64_t, double> kl;
  for (std::int64_t p = 0; p < n; ++p) {
    // Applies the same threshold as the score. Positions that aimed at zero may hold a tiny
    // rounding residue, and this keeps them out of the expected set.
    if (acts[p].item<double>() <= 0.01) continue;
    // Position p is captured by value, since each hook must act on its own position. Adding the
    // difference of two decodings, instead of replacing the residual by decode(a2), leaves the
    // SAE's reconstruction error in place, so the change in the output is due to this feature
    // alone.
    runtime::HookFn ablate = [&, p](torch::Tensor v, const std::string&) {
      torch::Tensor a = sae->encode((v[0][p] - mean) / scale);
      torch::Tensor a2 = a.clone();
      a2[fi] = 0.0;
      v[0][p] += sae->decode(a2) - sae->decode(a);
      return v;
    };
    kl[p] = kl64(clean, torch::softmax(peaked.run_with_hooks(tokens, {{hook_of(SAE_LAYER), ablate}})[0][-1], -1));
  }
  // Guards the setup: if the fitted feature fired at more or fewer positions, the comparisons
  // below would run on another case than the one intended.
  ASSERT_EQ(kl.size(), 5u);

  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"feature_idx", "score", "per_position", "mean_kl", "baseline_entropy"}));
  EXPECT_EQ(r["feature_idx"], fi);
  const Record& entries = r["per_position"];
  ASSERT_EQ(entries.size(), kl.size());
  double sum = 0.0, previous = 1e300;
  std::set<std::int64_t> seen;
  for (const Record& e : entries) {
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"position", "activation", "kl_divergence", "context"}));
    const std::int64_t p = e["position"];
    // Has to come before kl[p] is read: operator[] on a missing key would insert a zero, changing
    // both the sum and the size that the later checks use.
    ASSERT_TRUE(kl.count(p)) << p;
    seen.insert(p);
    sum += kl[p];
    EXPECT_EQ(e["activation"].get<double>(), round_places(acts[p].item<double>(), 3)) << p;
    // Rounding to 4 places can move a value by up to 5e-5. The small relative term allows for the
    // score being computed in float32 while the reference is float64.
    EXPECT_NEAR(e["kl_divergence"].get<double>(), kl[p], 5e-5 + 1e-6 * kl[p]) << p;
    EXPECT_GT(kl[p], 1e-3) << "the ablation moves the distribution";
    EXPECT_LE(e["kl_divergence"].get<double>(), previous) << "largest KL first";
    previous = e["kl_divergence"];
    // The context is up to three tokens on either side of p. Position 5 takes tokens 2 to 8, seven
    // in all; position 0 takes 0 to 3, and the last position takes the final four.
    const std::int64_t from = std::max<std::int64_t>(0, p - 3), to = std::min(n, p + 4);
    EXPECT_EQ(e["context"], peaked.tokenizer().decode({ids.begin() + from, ids.begin() + to})) << p;
  }
  // The entry count equals the number of firing positions, so a full set also shows that no
  // position is reported twice.
  EXPECT_EQ(seen.size(), kl.size());
  const double mean_kl = sum / static_cast<double>(kl.size());
  // The reference mean is taken over unrounded divergences. Averaging the 4-place values of the
  // entries instead could differ in the last place.
  EXPECT_NEAR(r["mean_kl"].get<double>(), mean_kl, 5e-5 + 1e-6);
  EXPECT_NEAR(r["baseline_entropy"].get<double>(), H, 5e-5 + 1e-6);
  EXPECT_NEAR(r["score"].get<double>(), std::min(mean_kl / std::max(H, 1e-6), 1.0), 5e-5 + 1e-6);
  EXPECT_TRUE(r["score"].is_number_float() && r["mean_kl"].is_number_float());

  // Position 0 opens the context at BOS; the last position closes it with the last token.
  for (const Record& e : entries) {
    if (e["position"] == 0) EXPECT_EQ(e["context"].get<std::string>().rfind("<|begin_of_text|>", 0), 0u);
    if (e["position"] == n - 1)
      EXPECT_EQ(e["context"], peaked.tokenizer().decode({ids.end() - 4, ids.end()}));
  }

  {
    // The counter sees the passes that go through the token embedding. A resumed pass starts after
    // it, so one lookup is the clean pass; with five full ablated passes it would be six.
    runtime::testing::EmbeddingLookups passes;
    EXPECT_EQ(run_mui_score(fi, prompt, peaked, sae, 8, id), r);
    EXPECT_EQ(passes.count(), 1) << "the ablated passes resume from the clean pass's residual";
  }

  Record two = run_mui_score(fi, prompt, peaked, sae, 2, id);
  std::set<std::int64_t> strongest;
  // Gathered in a set because the entries are ordered by KL, which need not follow the order of
  // the activations that selected them.
  for (const Record& e : two["per_position"]) strongest.insert(e["position"].get<std::int64_t>());
  EXPECT_EQ(strongest, (std::set<std::int64_t>{2, n - 1})) << "the two highest activations";
}

TEST_F(ProbemarkTest, MuiScoreWithoutQualifyingPositions) {
  std::string id = add_model();
  // The entropy is null and not 0.0, which tells "not computed" from a distribution that has no
  // uncertainty.
  const Record empty = {{"feature_idx", 3}, {"score", 0.0}, {"per_position", Record::array()}, {"mean_kl", 0.0},
                        {"baseline_entropy", nullptr}};
  {
    runtime::testing::EmbeddingLookups passes;
    EXPECT_EQ(run_mui_score(3, prompt, model(), sae_constant(3, 0.0f), 8, id), empty);
    EXPECT_EQ(passes.count(), 1) << "the clean pass alone";
  }
  // b_enc alone gives the activation exactly: float32(0.01) is not above 0.01.
  EXPECT_EQ(run_mui_score(3, prompt, model(), sae_constant(3, 0.01f), 8, id), empty);
  EXPECT_EQ(run_mui_score(3, prompt, model(), sae_constant(3, 0.0f), 8, id), empty);
  // The feature fires at each position here, so the limit of zero alone empties the result.
  EXPECT_EQ(run_mui_score(3, prompt, model(), sae_always_firing({3}), 0, id), empty) << "n_positions 0";
  EXPECT_EQ(run_mui_score(3, "", model(), sae_constant(3, 0.0f), 8, id), empty) << "BOS alone";
}

TEST_F(ProbemarkTest, MuiScoreAboveTheThresholdOnAShortPromptTakesEveryPositionInOrder) {
  std::string id = add_model();
  const std::string short_prompt = "hi yo";
  const std::int64_t n = model().to_tokens(short_prompt).size(1);
  // There must be fewer tokens than the 8 positions asked for, or the test would not show that
  // asking for more than the prompt has is allowed.
  ASSERT_LT(n, 8);
  Record r = run_mui_score(3, short_prompt, model(), sae_constant(3, 0.0101f), 8, id);
  ASSERT_EQ(r["per_position"].size(), static_cast<std::size_t>(n)) << "BOS included";
  std::set<std::int64_t> positions;
  for (const Record& e : r["per_position"]) {
    positions.insert(e["position"].get<std::int64_t>());
    // The activation is 0.0101, which passes the threshold and is then rounded to 3 places. A
    // reported 0.01 can therefore belong to a position that did qualify.
    EXPECT_EQ(e["activation"], 0.01);
  }
  EXPECT_EQ(positions.size(), static_cast<std::size_t>(n));
  EXPECT_FALSE(r["baseline_entropy"].is_null());
}

TEST_F(ProbemarkTest, MuiScoreErrors) {
  std::string id = add_model();
  // N_FEATURES is the first index past the end. The next line covers -1, which tensor indexing
  // would otherwise accept as the last feature.
  EXPECT_THROW(run_mui_score(N_FEATURES, prompt, model(), random_sae(), 8, id), IndexError);
  EXPECT_THROW(run_mui_score(-1, prompt, model(), random_sae(), 8, id), IndexError);
  EXPECT_THROW(run_mui_score(0, prompt, model(), sae_always_firing({0}), -1, id), ValueError);
  EXPECT_THROW(run_mui_score(0, prompt, model(), random_sae(), 8, "no-such-model", SAE_LAYER), ValueError)
      << "the configuration is read even with a layer given";
  std::string without_layer = add_model({{"sae_layer", nullptr}});
  EXPECT_THROW(run_mui_score(0, prompt, model(), random_sae(), 8, without_layer), KeyError);
  // A layer passed by the caller makes up for the null sae_layer, so the same configuration that
  // threw a KeyError above now works.
  EXPECT_NO_THROW(run_mui_score(0, prompt, model(), random_sae(), 8, without_layer, SAE_LAYER));
}

// ------------------------------------------------------------------ effect size

TEST(CohenDScore, DocumentedCases) {
  // First case traced: the means are 0.5 and 0.4, the joined mean is 0.45, the squared deviations
  // sum to 0.05, and sqrt(0.05 / 3) is 0.1291, so 0.1 / 0.1291 gives 0.7746. With four equal
  // values the spread is zero and the 1e-06 in the divisor turns 0 / 0 into 0.
  struct Case {
    std::vector<double> pos, neg;
    double expected;
  } cases[] = {
      {{0.4, 0.6}, {0.3, 0.5}, 0.7746},
      {{0.5, 0.7}, {0.1, 0.3}, 1.0},  // raw effect about 1.549
      {{0.3, 0.5}, {0.4, 0.6}, 0.0},  // reversed
      {{0.2, 0.2}, {0.2, 0.2}, 0.0},
      {{}, {0.1}, 0.0},
      {{0.9}, {}, 0.0},
      {{1.0}, {0.0}, 1.0},
  };
  for (const auto& c : cases) {
    std::string what = ::testing::PrintToString(c.pos) + " vs " + ::testing::PrintToString(c.neg);
    EXPECT_EQ(_cohen_d_score(c.pos, c.neg), c.expected) << what;
  }
}

// The spread is the standard deviation of all values together, not the pooled one: a float64
// recomputation of that formula on uneven groups.
TEST(CohenDScore, SpreadOfBothListsJoined) {
  // These values separate the two formulas. The means differ by 0.1083 and the joined deviation is
  // 0.1091, giving about 0.9925. The pooled deviation would be 0.1014, giving about 1.07, which is
  // clipped to 1.0.
  const std::vector<double> pos = {0.31, 0.35, 0.2, 0.44}, neg = {0.1, 0.3, 0.25};
  std::vector<double> all(pos);
  all.insert(all.end(), neg.begin(), neg.end());
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / v.size();
  };
  double ss = 0;
  for (double x : all) ss += (x - mean(all)) * (x - mean(all));
  const double d = (mean(pos) - mean(neg)) / (std::sqrt(ss / (all.size() - 1)) + 1e-6);
  ASSERT_GT(d, 0.0);
  // Both bounds matter: outside (0, 1) the clipping would hide a difference between the formulas.
  ASSERT_LT(d, 1.0);
  EXPECT_NEAR(_cohen_d_score(pos, neg), d, 5e-5 + 1e-6);
}

// ------------------------------------------------------------------ sentences

TEST_F(ProbemarkTest, SentencePromptAndRequestAsDocumented) {
  llm.sentences(R"({"positive": [], "negative": []})");
  // The quotes in the label show that it goes into the prompt as it stands, without escaping. The
  // result is ignored because this test is about the request.
  _generate_sentences("plural \"nouns\"", llm.client(), 7);
  ASSERT_EQ(llm.sentence_requests().size(), 1u);
  Record request = llm.sentence_requests()[0];
  EXPECT_EQ(request["model"], "gpt-4o-mini");
  EXPECT_EQ(request["max_tokens"], 800);
  EXPECT_EQ(request["temperature"], 0.7);
  ASSERT_EQ(request["messages"].size(), 1u);
  EXPECT_EQ(request["messages"][0]["role"], "user");
  EXPECT_EQ(request["messages"][0]["content"],
            "You are helping evaluate a sparse autoencoder feature with the label: \"plural \"nouns\"\"\n"
            "\n"
            "Generate 7 short sentences (5-15 words each) where this feature SHOULD fire strongly,\n"
            "and 7 short sentences where this feature should NOT fire.\n"
            "\n"
            "Reply ONLY with a JSON object in this exact format, no markdown:\n"
            "{\n"
            "  \"positive\": [\"sentence1\", \"sentence2\", ...],\n"
            "  \"negative\": [\"sentence1\", \"sentence2\", ...]\n"
            "}");
}

TEST_F(ProbemarkTest, SentenceRepliesFencedOrNot) {
  const Record object = Record::parse(R"({"positive": ["a b"], "negative": ["c"]})");
  const std::string bare = object.dump();
  struct Case {
    std::string reply;
    Record expected;  // null: a ValueError
  } cases[] = {
      {bare, object},
      {"```json\n" + bare + "\n```", object},
      {" \n\t```json\n" + bare + "\n```\n  ", object},
      {"```\n" + bare + "\n```", object},
      {"```json " + bare, object},  // no closing fence: up to the end
      {"```json\n" + bare + "\n```\nand some words after", object},
      {"```JSON\n" + bare + "\n```", nullptr},
      {"Here you go: " + bare, nullptr},
      {"", nullptr},
      {"[\"a\", 1]", Record::parse(R"(["a", 1])")},
  };
  for (const auto& c : cases) {
    llm.sentences(c.reply);
    // A null expectation stands for a ValueError. The last case parses to a list and is returned
    // unchanged: the shape of the reply is checked later, by run_probemark, and not here.
    if (c.expected.is_null())
      EXPECT_THROW(_generate_sentences("x", llm.client()), ValueError) << c.reply;
    else
      EXPECT_EQ(_generate_sentences("x", llm.client()), c.expected) << c.reply;
  }
}

TEST_F(ProbemarkTest, FeatureActivationIsTheMaximumOverPositionsBosIncluded) {
  torch::NoGradGuard no_grad;
  std::string id = add_model();
  SaeHandle sae = random_sae();
  // The empty sentence still yields the BOS position, so the maximum is defined for it.
  for (const std::string sentence : {"the dog ran home", "zz", ""}) {
    torch::Tensor acts = sae->encode(residual(sentence)).select(1, 4);
    EXPECT_FLOAT_EQ(_get_feature_activation(sentence, 4, model(), sae, id), acts.max().item<float>()) << sentence;
  }
  // Position 0 is BOS in every sentence, with the same residual: a feature that fires only there
  // reads the same on every one.
  const std::string first = "the cat sat on the mat and the dog";
  std::vector<double> targets(model().to_tokens(first).size(1), 0.0);
  targets[0] = 0.8;
  SaeHandle at_bos = sae_with_feature(first, 2, targets);
  const double expected = _get_feature_activation(first, 2, model(), at_bos, id);
  EXPECT_NEAR(expected, 0.8, 1e-3);
  // Exact equality holds because attention is causal: the residual at BOS does not depend on what
  // follows. It also needs the feature to stay below that value at the second sentence's other
  // positions, since the maximum runs over them too.
  EXPECT_EQ(_get_feature_activation("another sentence entirely", 2, model(), at_bos, id), expected);
  EXPECT_THROW(_get_feature_activation("x", N_FEATURES, model(), sae, id), IndexError);
}

// ------------------------------------------------------------------ purity

TEST_F(ProbemarkTest, PurityOfEmbeddings) {
  auto client = llm.client();
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("sentence " + std::to_string(i));
  EXPECT_EQ(_feature_purity_score(twelve, client), 0.5) << "orthogonal embeddings: mean cosine 0";
  ASSERT_EQ(llm.embedding_requests().size(), 1u);
  Record request = llm.embedding_requests()[0];
  EXPECT_EQ(request["model"], "text-embedding-3-large");
  EXPECT_EQ(request["input"], Record(std::vector<std::string>(twelve.begin(), twelve.begin() + 10)));

  EXPECT_EQ(_feature_purity_score({"only one"}, client), std::nullopt);
  EXPECT_EQ(_feature_purity_score({}, client), std::nullopt);
  EXPECT_EQ(_feature_purity_score({"a", "b"}, std::nullopt), std::nullopt);
  EXPECT_EQ(llm.embedding_requests().size(), 2u) << "one sentence is still embedded; none or no client is not";

  // Each vector is a multiple of (0.6, 0.8), so the pairwise cosines are 1 once lengths are
  // divided out, and (1 + 1) / 2 gives 1.0. The opposite vectors further down have cosine -1,
  // which gives 0.0.
  llm.vectors({Record::array({0.3, 0.4}), Record::array({3.0, 4.0}), Record::array({0.03, 0.04})});
  EXPECT_EQ(_feature_purity_score({"a", "b", "c"}, client), 1.0) << "one direction, lengths aside";
  llm.vectors({Record::array({1.0, 0.0}), Record::array({-2.0, 0.0})});
  EXPECT_EQ(_feature_purity_score({"a", "b"}, client), 0.0);

  // Pairs above the diagonal only: cosines 0.6, 0.0 and 0.8 (float64 by hand).
  llm.vectors({Record::array({1.0, 0.0, 0.0}), Record::array({0.6, 0.8, 0.0}), Record::array({0.0, 1.0, 0.0})});
  // The mean cosine is 1.4 / 3, about 0.4667, which maps to 0.7333. Counting the diagonal as well
  // would average 5.8 over 9 and give 0.8222.
  EXPECT_EQ(_feature_purity_score({"a", "b", "c"}, client), round_places((1.4 / 3 + 1.0) / 2.0, 4));
}

TEST_F(ProbemarkTest, PurityWhenEmbeddingsFail) {
  llm.embeddings_fail(500);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(_feature_purity_score({"a", "b"}, llm.client()), std::nullopt);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[purity] embedding error: ", 0), 0u) << out;
  EXPECT_NE(out.find("no embeddings today"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

  // Puts the service back to normal, so the failure that follows comes from the vectors
  // themselves: two and three numbers cannot form one matrix. It ends in the same printed line and
  // empty result as a failed request.
  llm.embeddings_fail(200);
  llm.vectors({Record::array({1.0, 0.0}), Record::array({1.0, 0.0, 0.0})});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(_feature_purity_score({"a", "b"}, llm.client()), std::nullopt) << "embeddings of two lengths";
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[purity] embedding error: ", 0), 0u) << out;
}

// ------------------------------------------------------------------ run_probemark

const std::vector<std::string> NORMAL_KEYS = {
    "feature_idx",      "label",         "score",         "purity_score",      "mui_score",        "mui_per_position",
    "mui_mean_kl",      "baseline_entropy", "positive_mean", "negative_mean", "positive_examples", "negative_examples"};
// The two means come last here but before the examples in a normal result. Tests compare the
// order, so moving a field in either record means changing its list.
const std::vector<std::string> ERROR_KEYS = {
    "feature_idx",      "label", "score",             "purity_score",      "mui_score",     "mui_per_position",
    "mui_mean_kl",      "baseline_entropy", "error",  "positive_examples", "negative_examples", "positive_mean",
    "negative_mean"};

TEST_F(ProbemarkTest, FullResultFromAFencedReply) {
  std::string id = add_model();
  const std::int64_t fi = 6;
  std::vector<double> targets(prompt_length(), 0.0);
  targets[3] = 1.5, targets[6] = 0.7;
  SaeHandle sae = sae_with_feature(prompt, fi, targets);
  const std::vector<std::string> positive = {"the cat sat on the mat", "a dog and a cat", "mats and hats"};
  const std::vector<std::string> negative = {"zz qq", "the dog"};
  // The blank line before the fence and the JSON spread over several lines check that unwrapping
  // works beyond a one-line reply.
  llm.sentences("\n```json\n" + Record({{"positive", positive}, {"negative", negative}}).dump(2) + "\n```\n");

  // Four sentences per side are asked for, but the reply holds three and two. The count only
  // shapes the prompt, and a reply with another number is used as it comes.
  Record r = run_probemark(fi, prompt, model(), sae, llm.client(), 4, id);

  EXPECT_EQ(keys_of(r), NORMAL_KEYS);
  EXPECT_EQ(r["feature_idx"], fi);
  EXPECT_EQ(r["label"], "a label");
  ASSERT_EQ(llm.label_requests().size(), 1u);
  ASSERT_EQ(llm.sentence_requests().size(), 1u);
  EXPECT_NE(llm.sentence_requests()[0]["messages"][0]["content"].get<std::string>().find(
                "with the label: \"a label\"\n\nGenerate 4 short sentences"),
            std::string::npos);
  EXPECT_EQ(mui_fields(r), without_feature_idx(run_mui_score(fi, prompt, model(), sae, 8, id)));
  EXPECT_FALSE(r["mui_per_position"].empty());

  // Works out one side afresh: activations rounded to 4 places, sorted from high to low with ties
  // kept in reply order, and their mean. It divides by the number of sentences, so it needs a
  // non-empty side in which no sentence failed.
  auto expect_side = [&](const std::vector<std::string>& sentences, const Record& examples, const Record& mean) {
    std::vector<std::pair<double, std::string>> expected;
    double sum = 0;
    for (const auto& s : sentences) {
      torch::NoGradGuard no_grad;
      double a = round_places(sae->encode(residual(s)).select(1, fi).max().item<double>(), 4);
      expected.emplace_back(a, s);
      sum += a;
    }
    std::stable_sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.first > y.first; });
    ASSERT_EQ(examples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(keys_of(examples[i]), (std::vector<std::string>{"sentence", "activation"}));
      EXPECT_EQ(examples[i]["sentence"], expected[i].second);
      EXPECT_NEAR(examples[i]["activation"].get<double>(), expected[i].first, 1e-4);
    }
    EXPECT_NEAR(mean.get<double>(), sum / sentences.size(), 1e-4);
  };
  expect_side(positive, r["positive_examples"], r["positive_mean"]);
  expect_side(negative, r["negative_examples"], r["negative_mean"]);
  std::vector<double> pos_in_order, neg_in_order;
  for (const auto& e : r["positive_examples"]) pos_in_order.push_back(e["activation"]);
  for (const auto& e : r["negative_examples"]) neg_in_order.push_back(e["activation"]);
  // The examples are sorted while the activations were measured in reply order. Means and
  // deviation do not depend on order, so the score can be recomputed from the record itself.
  EXPECT_EQ(r["score"], _cohen_d_score(pos_in_order, neg_in_order));
  EXPECT_EQ(r["purity_score"], 0.5) << "one-hot embeddings";
  ASSERT_EQ(llm.embedding_requests().size(), 1u);
  EXPECT_EQ(llm.embedding_requests()[0]["input"], Record(positive)) << "positive sentences in generation order";
}

TEST_F(ProbemarkTest, WithoutAClientTheErrorRecordCarriesTheMuiScore) {
  std::string id = add_model();
  SaeHandle sae = sae_always_firing({2});
  Record r = run_probemark(2, prompt, model(), sae, std::nullopt, 10, id);
  EXPECT_EQ(keys_of(r), ERROR_KEYS);
  EXPECT_EQ(r["error"], NO_CLIENT_ERROR);
  EXPECT_EQ(r["error"],
            "OpenAI not available. Set OPENAI_API_KEY on this machine, or run tarnix connect with TARNIX_BASE_URL "
            "pointing at the web app (uses its .env key).");
  // With no client to ask, the label is a fallback built from the feature index.
  EXPECT_EQ(r["label"], "feature_2");
  EXPECT_TRUE(r["score"].is_null() && r["purity_score"].is_null());
  EXPECT_TRUE(r["positive_mean"].is_null() && r["negative_mean"].is_null());
  EXPECT_EQ(r["positive_examples"], Record::array());
  EXPECT_EQ(r["negative_examples"], Record::array());
  // run_probemark has no parameter for the number of positions, so a feature that fires everywhere
  // yields the default of 8 entries.
  EXPECT_EQ(r["mui_per_position"].size(), 8u);
  EXPECT_EQ(mui_fields(r), without_feature_idx(run_mui_score(2, prompt, model(), sae, 8, id)));
  EXPECT_TRUE(llm.label_requests().empty() && llm.sentence_requests().empty());
}

TEST_F(ProbemarkTest, SentenceGenerationFailuresGiveTheErrorRecord) {
  std::string id = add_model();
  SaeHandle sae = sae_always_firing({1});
  const std::string ok = R"({"positive": ["a"], "negative": ["b"]})";
  struct Case {
    const char* what;
    Record reply;
    int status;
    const char* message;  // after "Sentence generation failed: "
  } cases[] = {
      {"upper-case JSON after the fence", "```JSON\n" + ok + "\n```", 200, "[json.exception.parse_error"},
      {"not JSON", "Sure! Here they are.", 200, "[json.exception.parse_error"},
      {"no text in the reply", nullptr, 200, ""},
      {"the service fails", ok, 503, ""},
  };
  for (const auto& c : cases) {
    // The reply and the status are both set for each case because the service keeps its settings
    // from one case to the next.
    llm.sentences(c.reply);
    llm.chat_fails(c.status);
    Record r = run_probemark(1, prompt, model(), sae, llm.client(), 10, id);
    EXPECT_EQ(keys_of(r), ERROR_KEYS) << c.what;
    const std::string error = r["error"];
    // Only the start of the message is compared. The cases with an empty text check just the
    // common prefix, as the rest is the client's own wording.
    EXPECT_EQ(error.rfind(std::string("Sentence generation failed: ") + c.message, 0), 0u) << c.what << ": " << error;
    EXPECT_EQ(r["label"], "a label") << c.what;
    EXPECT_FALSE(r["mui_per_position"].empty()) << c.what;
    EXPECT_EQ(r["positive_examples"], Record::array()) << c.what;
  }
  EXPECT_TRUE(llm.embedding_requests().empty());
}

TEST_F(ProbemarkTest, RepliesOfOtherShapes) {
  std::string id = add_model();
  SaeHandle sae = sae_always_firing({1});
  // An always firing feature keeps the MUI part the same from run to run, so differences between
  // these results come from the reply.
  auto run = [&](const std::string& reply) {
    llm.sentences(reply);
    return run_probemark(1, prompt, model(), sae, llm.client(), 10, id);
  };

  // A missing member counts as an empty list. The score is then 0.0 because one group is empty,
  // while the purity is still computed, since it needs the positive sentences alone.
  Record no_negative = run(R"({"positive": ["the cat", "a mat"]})");
  EXPECT_EQ(keys_of(no_negative), NORMAL_KEYS);
  EXPECT_EQ(no_negative["negative_examples"], Record::array());
  EXPECT_TRUE(no_negative["negative_mean"].is_null());
  EXPECT_EQ(no_negative["score"], 0.0);
  EXPECT_EQ(no_negative["positive_examples"].size(), 2u);
  EXPECT_EQ(no_negative["purity_score"], 0.5);

  Record one_text = run(R"({"positive": "just one sentence", "negative": []})");
  ASSERT_EQ(one_text["positive_examples"].size(), 1u);
  EXPECT_EQ(one_text["positive_examples"][0]["sentence"], "just one sentence");
  EXPECT_TRUE(one_text["purity_score"].is_null()) << "one positive sentence";

  Record none = run("{}");
  EXPECT_EQ(none["score"], 0.0);
  EXPECT_TRUE(none["positive_mean"].is_null() && none["purity_score"].is_null());

  // These replies are valid JSON, so generation itself succeeds; the wrong shape then reaches the
  // caller as a TypeError and does not become an error record.
  for (const char* reply : {R"(["the cat", "a mat"])", R"("a text")", R"({"positive": null})",
                            R"({"positive": ["a"], "negative": 3})", R"({"negative": {"a": 1}})"})
    EXPECT_THROW(run(reply), TypeError) << reply;
}

TEST_F(ProbemarkTest, ASentenceThatFailsIsPrintedAndLeftOut) {
  std::string id = add_model();
  SaeHandle sae = sae_always_firing({1});
  llm.sentences(R"({"positive": ["the cat", 5, "a mat"], "negative": [null, "zz"]})");
  ::testing::internal::CaptureStdout();
  Record r = run_probemark(1, prompt, model(), sae, llm.client(), 10, id);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[probemark] positive sentence failed: a sentence must be a text, got number\n"
            "[probemark] negative sentence failed: a sentence must be a text, got null\n");
  EXPECT_EQ(r["positive_examples"].size(), 2u);
  EXPECT_EQ(r["negative_examples"].size(), 1u);
  // The sentence that could not be measured is left out of the purity as well, so the number 5 is
  // not sent to be embedded.
  EXPECT_EQ(llm.embedding_requests().back()["input"], Record::parse(R"(["the cat", "a mat"])"));
}

TEST_F(ProbemarkTest, ErrorsOfLabellingAndOfTheScoreReachTheCaller) {
  EXPECT_THROW(run_probemark(0, prompt, model(), random_sae(), llm.client(), 10, "no-such-model"), ValueError);
  std::string id = add_model();
  EXPECT_THROW(run_probemark(N_FEATURES, prompt, model(), sae_always_firing({0}), llm.client(), 10, id), IndexError);
  // Both failures happen before sentence generation, so a bad model id or feature index costs no
  // sentence request.
  EXPECT_TRUE(llm.sentence_requests().empty());
}

// ------------------------------------------------------------------ through the host

TEST_F(ProbemarkTest, OperationsThroughTheHost) {
  std::string id = add_model();
  SaeHandle sae = sae_always_firing({4});
  // The host loads the SAE by model id, unlike the direct calls above that pass a handle. It has
  // to be on disk before the first call.
  save_sae(id, sae);
  host::Session session;
  Record args = {{"feature_idx", 4}, {"prompt", prompt}, {"model_id", id}, {"n_positions", 3}};
  Record mui = host::call("probemark", "run_mui_score", args, session);
  EXPECT_EQ(mui, run_mui_score(4, prompt, model(), sae, 3, id));
  EXPECT_EQ(mui["per_position"].size(), 3u);

  Record probe_args = {{"feature_idx", 4}, {"prompt", prompt}, {"model_id", id}, {"n_samples", 2}};
  Record without = host::call("probemark", "run_probemark", probe_args, session);
  EXPECT_EQ(without["error"], NO_CLIENT_ERROR) << "no LLM service configured";

  // The same session is used again: the client is resolved anew on each call, so settings changed
  // in between take effect without a new session.
  session.settings.set("OPENAI_API_KEY", "test-key");
  session.settings.set("OPENAI_BASE_URL", llm.base_url());
  Record with = host::call("probemark", "run_probemark", probe_args, session);
  EXPECT_EQ(keys_of(with), NORMAL_KEYS);
  EXPECT_NE(llm.sentence_requests().back()["messages"][0]["content"].get<std::string>().find("Generate 2 short"),
            std::string::npos);

  // Through the host a missing required argument shows up as a TypeError, although required_int on
  // its own throws a KeyError.
  EXPECT_THROW(host::call("probemark", "run_mui_score", {{"prompt", prompt}, {"model_id", id}}, session), TypeError);
  EXPECT_THROW(host::call("probemark", "run_probemark", {{"feature_idx", 4}, {"model_id", id}}, session), TypeError);
}

TEST_F(ProbemarkTest, OperationsThroughTheCommandLine) {
  std::string id = add_model();
  save_sae(id, sae_always_firing({4}));
  // The key is set to empty on purpose: a key inherited from the developer's environment would
  // give the command a client, and the last check expects the record without one.
  const std::string env = "TARNIX_HOME=" + home_->path().string() + " OPENAI_API_KEY= ";
  auto mui = tarnix::testing::run_tarnix(
      "call probemark run_mui_score --args '" + Record({{"feature_idx", 4}, {"prompt", prompt}, {"model_id", id}}).dump() + "'",
      env);
  ASSERT_EQ(mui.exit_code, 0) << mui.err;
  EXPECT_EQ(Record::parse(mui.out)["per_position"].size(), 8u);
  auto probe = tarnix::testing::run_tarnix(
      "call probemark run_probemark --args '" + Record({{"feature_idx", 4}, {"prompt", prompt}, {"model_id", id}}).dump() + "'",
      env);
  // The exit code is 0 even though the record carries an error. A missing client is an ordinary
  // result, so scripts have to look at the error field and not at the exit code.
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(Record::parse(probe.out)["error"], NO_CLIENT_ERROR);
}

}  // namespace
}  // namespace tarnix::compute::probemark
