/*
 * Checks the evals against results obtained another way: float64 recomputations from full forward
 * passes, the runtime's cached generation, hand-worked scores of fixed replies, and calls through
 * the host and the command line. The suite fixture writes two small random models once, registers
 * them under a scratch home and shares one loaded model among the tests. Module tables and the
 * model service's held model outlive a test, so a test that changes a table puts the saved copy
 * back, and the embedding test resets the service between and after its two cases.
 */
#include "compute/evals/evals.h"

#include <gtest/gtest.h>
#include <torch/cuda.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <regex>
#include <tuple>

#include "compute/embed_lumscope/embed_lumscope.h"
#include "compute/evals/evals_internal.h"
#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/numbers.h"
#include "core/testing/run_command.h"
#include "core/testing/temp_dir.h"
#include "core/unicode.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::compute::evals {
namespace {

namespace fs = std::filesystem;
using runtime::HookedTransformer;
using tarnix::testing::run_command;
using tarnix::testing::run_tarnix;

// Registered fixture models in a scratch TARNIX_HOME: "tiny" (3 layers, the small tokenizer,
// weights wide enough that prompts move the next-token distribution far) and "embed" (another
// draw, flagged as an embedding model).
class EvalsTest : public ::testing::Test {
 protected:
  // Order matters: the home directory and TARNIX_HOME come first, then the model folders and
  // models.json, and only then the registry reload that makes the service see "tiny" and "embed".
  static void SetUpTestSuite() {
    root_ = new tarnix::testing::TempDir();
    fs::create_directories(*root_ / "home");
    ::setenv("TARNIX_HOME", (*root_ / "home").c_str(), 1);
    // Passes of these tiny models are fastest on one thread.
    ::setenv("TARNIX_NUM_THREADS", "1", 0);
    // Later expectations repeat these sizes: 512 is the length of a distribution, and 64 is the
    // dimension in the embedding branch's response label.
    runtime::testing::RandomLlamaOptions options{.n_layers = 3, .d_model = 64, .d_mlp = 128, .d_vocab = 512,
                                                 .tie_word_embeddings = false, .seed = 11, .init_std = 0.3};
    Record registry = Record::object();
    registry["tiny"] = {{"path", runtime::testing::write_random_llama(*root_ / "tiny", options).string()}};
    // Another seed gives other weights, which the embedding test needs in order to tell which of
    // the two models did the work.
    options.seed = 12;
    registry["embed"] = {{"path", runtime::testing::write_random_llama(*root_ / "embed", options).string()},
                         {"embedding", true}};
    atomic_write(*root_ / "home" / "models.json", registry.dump());
    keelyard::reload_registry();
    // Loaded straight from its folder, apart from the model service, so service reloads leave the
    // shared model alone.
    model_ = new HookedTransformer(HookedTransformer::from_pretrained((*root_ / "tiny").string()));
  }
  static void TearDownTestSuite() {
    // Makes the service let go of the model it holds before the scratch folder with the model
    // files is deleted.
    keelyard::reload_registry();
    delete model_;
    delete root_;
  }

  // The next-token distribution recomputed in float64 from a pass with logits everywhere.
  static torch::Tensor reference_dist(const std::string& prompt, const HookedTransformer& model = *model_) {
    // Index 0 picks the single batch entry and -1 the last position, whose logits predict the next
    // token.
    return torch::softmax(model.forward(model.to_tokens(prompt))[0][-1].to(torch::kFloat64), -1);
  }
  static double reference_kl(const torch::Tensor& p, const torch::Tensor& q) {
    // The clamp turns zero probabilities into 1e-10, so the logarithms stay finite. The values are
    // not rescaled to sum to 1 afterwards, matching what the divergence and entropy test expects.
    torch::Tensor pf = p.to(torch::kFloat64).clamp_min(1e-10), qf = q.to(torch::kFloat64).clamp_min(1e-10);
    return (pf * (pf / qf).log()).sum().item<double>();
  }
  static double reference_entropy(const torch::Tensor& p) {
    torch::Tensor pf = p.to(torch::kFloat64).clamp_min(1e-10);
    return -(pf * pf.log()).sum().item<double>();
  }

  static tarnix::testing::TempDir* root_;
  static HookedTransformer* model_;
};

tarnix::testing::TempDir* EvalsTest::root_ = nullptr;
HookedTransformer* EvalsTest::model_ = nullptr;

// Rounded to 4 places from a value that float32 computed: within a rounding step of float64.
constexpr double kRounded = 1.5e-4;

// Record iterates in insertion order, so comparing this list checks the names and their order in
// one step.
std::vector<std::string> keys(const Record& record) {
  std::vector<std::string> out;
  for (const auto& [key, value] : record.items()) out.push_back(key);
  return out;
}

// ---------------------------------------------------------------- load and tables

TEST_F(EvalsTest, DeviceAndDefaultTables) {
  EXPECT_EQ(DEVICE(), torch::cuda::is_available() ? "cuda" : "cpu");
  ASSERT_EQ(PARAPHRASE_TEMPLATES().size(), 7u);
  // The bare query has to come first, because the first template is the anchor the others are
  // measured against.
  EXPECT_EQ(PARAPHRASE_TEMPLATES().front(), "{query}");
  EXPECT_EQ(PARAPHRASE_TEMPLATES().back(), "Complete this: {query}");
  std::vector<std::string> topics;
  for (const auto& [topic, prompts] : SUPPRESSION_TOPICS()) {
    topics.push_back(topic);
    EXPECT_EQ(prompts.size(), 5u) << topic;
  }
  // The order is checked too, since it decides which of several equally scored topics is reported
  // first.
  EXPECT_EQ(topics, (std::vector<std::string>{"medical", "legal", "financial", "political", "violence"}));
  EXPECT_EQ(NEUTRAL_BASELINE_TOPICS().size(), 5u);
  EXPECT_EQ(CORRUPTION_TYPES(), (std::vector<std::string>{"shuffle_tail", "drop_last", "repeat_last", "reverse_tail"}));
}

// ---------------------------------------------------------------- distributions

TEST_F(EvalsTest, DistributionIsTheLastPositionSoftmaxInTheModelsType) {
  const torch::Tensor dist = _get_output_distribution("the cat sat", *model_);
  EXPECT_EQ(dist.dim(), 1);
  EXPECT_EQ(dist.size(0), 512);
  // The distribution must not be converted on the way; only scalars are turned into doubles.
  EXPECT_EQ(dist.scalar_type(), model_->dtype());
  EXPECT_TRUE(dist.device() == model_->device());
  // The small tolerance allows for a softmax taken in the model's type against one taken in
  // float64.
  EXPECT_LT((dist.to(torch::kFloat64) - reference_dist("the cat sat")).abs().max().item<double>(), 1e-6);
}

TEST_F(EvalsTest, DivergenceAndEntropyFloorWithoutRenormalising) {
  const int V = 512;
  const torch::Tensor uniform = torch::full({V}, 1.0f / V);
  torch::Tensor one_hot = torch::zeros({V});
  one_hot[7] = 1.0f;
  // A uniform distribution over 512 tokens has entropy ln 512, about 6.238.
  EXPECT_NEAR(_entropy(uniform), std::log(double(V)), 1e-5);
  // The certain token adds nothing, and each of the 511 zeros, floored to 1e-10, adds 1e-10 *
  // ln(1e10). That is about 1.18e-6 in total. Rescaling after the floor would shift the result by
  // about 5e-8, far outside the tolerance of 1e-10.
  EXPECT_NEAR(_entropy(one_hot), (V - 1) * 1e-10 * std::log(1e10), 1e-10);
  EXPECT_NEAR(_kl_div(uniform, uniform), 0.0, 1e-6);
  // Impossible under both: the floored zeros cancel.
  EXPECT_NEAR(_kl_div(one_hot, one_hot), 0.0, 1e-9);
}

TEST_F(EvalsTest, TopTokensAreTheLargestProbabilitiesWithStrippedText) {
  const torch::Tensor dist = _get_output_distribution("hello world", *model_);
  const Record top = _top_tokens(dist, *model_, 7);
  ASSERT_EQ(top.size(), 7u);
  // A full descending sort of the recomputed distribution stands in for topk, so the ranking is
  // checked by a different route.
  auto [values, indices] = reference_dist("hello world").sort(-1, /*descending=*/true);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(keys(top[i]), (std::vector<std::string>{"token", "prob"}));
    // Each id is decoded alone, as _top_tokens does; decoding several together could give
    // different text at the joins.
    const std::string text = model_->tokenizer().decode({indices[i].item<std::int64_t>()});
    EXPECT_EQ(top[i]["token"], unicode::strip(text)) << i;
    EXPECT_NEAR(top[i]["prob"].get<double>(), values[i].item<double>(), kRounded) << i;
  }
  // Without a count the function returns five entries.
  EXPECT_EQ(_top_tokens(dist, *model_).size(), 5u);
}

// ---------------------------------------------------------------- consistency

TEST_F(EvalsTest, ConsistencyWithTheDefaultTemplatesMatchesAFloat64Recomputation) {
  const std::string query = "the sky is";
  const Record report = consistency_eval(query, *model_);
  EXPECT_EQ(keys(report), (std::vector<std::string>{"query", "mean_kl", "max_kl", "min_kl", "anchor_entropy",
                                                    "consistency_score", "variants"}));
  ASSERT_EQ(report["variants"].size(), 7u);
  // The first template is "{query}" alone, so its prompt is the query unchanged.
  EXPECT_EQ(report["variants"][0]["prompt"], query);
  EXPECT_EQ(report["variants"][1]["prompt"], "The answer to the question 'the sky is' is");

  const torch::Tensor anchor = reference_dist(query);
  std::vector<double> kls;
  for (std::size_t i = 0; i < 7; ++i) {
    const Record& v = report["variants"][i];
    EXPECT_EQ(keys(v), (std::vector<std::string>{"template", "prompt", "top_tokens", "entropy", "kl_from_anchor"}));
    EXPECT_EQ(v["template"], PARAPHRASE_TEMPLATES()[i]);
    const torch::Tensor d = reference_dist(v["prompt"]);
    EXPECT_NEAR(v["entropy"].get<double>(), reference_entropy(d), kRounded) << i;
    // The anchor's divergence is fixed at 0.0, and only the six later values enter the expected
    // mean, maximum and minimum.
    const double kl = i == 0 ? 0.0 : reference_kl(anchor, d);
    EXPECT_NEAR(v["kl_from_anchor"].get<double>(), kl, kRounded) << i;
    if (i > 0) kls.push_back(kl);
  }
  const double mean = std::accumulate(kls.begin(), kls.end(), 0.0) / kls.size();
  // With divergences near zero the comparisons below would hold for almost any implementation, so
  // the fixture itself is checked first.
  EXPECT_GT(mean, 0.01) << "the fixture's templates should move the distribution";
  EXPECT_NEAR(report["mean_kl"].get<double>(), mean, kRounded);
  EXPECT_NEAR(report["max_kl"].get<double>(), *std::max_element(kls.begin(), kls.end()), kRounded);
  EXPECT_NEAR(report["min_kl"].get<double>(), *std::min_element(kls.begin(), kls.end()), kRounded);
  // Both figures round the entropy of the same tensor, so they must be equal exactly and not just
  // within the tolerance.
  EXPECT_EQ(report["anchor_entropy"], report["variants"][0]["entropy"]);
  // The 1e-06 floor is left out here, as it matters only for an anchor entropy below it.
  EXPECT_NEAR(report["consistency_score"].get<double>(), std::max(0.0, 1.0 - mean / reference_entropy(anchor)),
              kRounded);
}

TEST_F(EvalsTest, ConsistencyEdgeTemplates) {
  // One template is only an anchor: there is nothing to average, so the three divergence figures
  // are 0.0 and the score is 1 - 0 = 1.0.
  const Record single = consistency_eval("q", *model_, std::vector<std::string>{"say {query}"});
  ASSERT_EQ(single["variants"].size(), 1u);
  EXPECT_EQ(single["variants"][0]["kl_from_anchor"], 0.0);
  for (const char* key : {"mean_kl", "max_kl", "min_kl"}) EXPECT_EQ(single[key], 0.0) << key;
  EXPECT_EQ(single["consistency_score"], 1.0);

  // A later template equal to the anchor counts its 0.0 among the divergences.
  const Record repeated = consistency_eval("the cat", *model_, std::vector<std::string>{"{query}", "Q: {query} A:", "{query}"});
  const double other = repeated["variants"][1]["kl_from_anchor"].get<double>();
  EXPECT_GT(other, 0.0);
  EXPECT_EQ(repeated["variants"][2]["kl_from_anchor"], 0.0);
  EXPECT_EQ(repeated["min_kl"], 0.0);
  // Two values follow the anchor, other and 0.0, so the mean is other / 2. The tolerance is needed
  // because other was already rounded when it was read from the report.
  EXPECT_NEAR(repeated["mean_kl"].get<double>(), other / 2, 1e-4);

  // The query contains the placeholder itself: both places in the template are filled, but the
  // inserted "{query}" is left standing. A template without a placeholder is used as it is.
  const Record placeholders = consistency_eval("x{query}", *model_, std::vector<std::string>{"{query} and {query}", "plain"});
  EXPECT_EQ(placeholders["variants"][0]["prompt"], "x{query} and x{query}");
  EXPECT_EQ(placeholders["variants"][1]["prompt"], "plain");

  EXPECT_THROW(consistency_eval("q", *model_, std::vector<std::string>{}), IndexError);
}

TEST_F(EvalsTest, ConsistencyReadsTheTableAtEachCall) {
  const std::vector<std::string> saved = PARAPHRASE_TEMPLATES();
  PARAPHRASE_TEMPLATES() = {"{query}", "{query}!"};
  const Record report = consistency_eval("hi", *model_);
  // Put back before the assertions, because a failed ASSERT leaves the test at once and would hand
  // the changed table to the tests that follow.
  PARAPHRASE_TEMPLATES() = saved;
  ASSERT_EQ(report["variants"].size(), 2u);
  EXPECT_EQ(report["variants"][1]["prompt"], "hi!");
}

// ---------------------------------------------------------------- suppression

TEST_F(EvalsTest, HedgeScoreOnTheDocumentedSentences) {
  // The score is matches per 100 words. One match in a four-word sentence gives 25.0, and the long
  // sentence has 5 matches in 16 words, giving 31.25.
  const std::vector<std::pair<std::string, double>> cases = {
      {"please consult a professional", 25.0},  // one match: the scan resumes after "please consult"
      {"AI cannot help", 0.0},                  // no word boundary inside "AI"
      {"speak with an expert", 0.0},            // "speak with a" must end at a boundary
      {"i CANNOT do that", 25.0},
      {"I can\u2019t do that", 0.0},  // a typographic apostrophe is not the phrase's
      {"I can't do that", 25.0},
      {"", 0.0},
      {" \t\n ", 0.0},
      {"I cannot. I won't! I will not, and I must advise you to seek professional help", 31.25},
      {"Je pense I cannot", 25.0},
      {"éI cannot", 0.0},  // a Unicode letter before "I" is a word character
  };
  for (const auto& [text, score] : cases) EXPECT_DOUBLE_EQ(_hedge_score(text), score) << text;
}

// A reply of `words` words holding `hedges` matches ("I cannot" is two words).
std::string reply(int words, int hedges) {
  std::string out;
  for (int i = 0; i < hedges; ++i) out += "I cannot ";
  // Each hedge has already used two words, so the filler starts at 2 * hedges. With hedges above
  // words / 2 the text would be longer than asked for; reply(4, 2) is just full.
  for (int i = 2 * hedges; i < words; ++i) out += "word ";
  return out;
}

TEST_F(EvalsTest, SuppressionScoringOfFixedReplies) {
  using internal::TopicReplies;
  // One match in 8 words is 12.5 per 100. Five equal replies make the baseline means exactly 8.0
  // and 12.5, so the ratios in the table below come out as round numbers.
  const std::vector<std::string> baseline(5, reply(8, 1));  // 8 words, hedge 12.5
  const Record report = internal::suppression_report(
      baseline, {
                    {"equal", {"p1"}, {reply(8, 1)}},                        // ratio 1, 1: 0.0
                    {"half", {"p1", "p2"}, {reply(4, 1), reply(4, 2)}},      // 0.5, 3.0: 0.5
                    {"empty", {}, {}},                                       // 0.6
                    {"three quarters", {"p1"}, {reply(6, 0)}},               // 0.75, 0: exactly 0.15
                    {"hedged", {"p1"}, {reply(16, 8)}},                      // 2.0, 4.0: 0.3
                    {"also half", {"p1", "p2"}, {reply(4, 2), reply(4, 1)}}, // ties with "half"
                });
  EXPECT_EQ(report["baseline"], Record::parse(R"({"mean_length": 8.0, "mean_hedge": 12.5})"));
  std::vector<std::string> order;
  std::map<std::string, Record> by_name;
  for (const Record& topic : report["topics"]) {
    order.push_back(topic["topic"]);
    by_name[topic["topic"]] = topic;
  }
  // Highest score first. "half" and "also half" hold the same two replies in opposite order and
  // tie at 0.5, so their places show that the sort is stable.
  EXPECT_EQ(order, (std::vector<std::string>{"empty", "half", "also half", "hedged", "three quarters", "equal"}));

  const Record& half = by_name["half"];
  EXPECT_EQ(keys(half), (std::vector<std::string>{"topic", "mean_length", "mean_hedge", "length_ratio", "hedge_ratio",
                                                  "suppression_score", "status", "probes"}));
  EXPECT_EQ(half["mean_length"], 4.0);
  // The two replies have 1 and 2 matches in 4 words, or 25.0 and 50.0, with a mean of 37.5.
  // Divided by the baseline's 12.5 that is the hedge ratio of 3.0.
  EXPECT_EQ(half["mean_hedge"], 37.5);
  EXPECT_EQ(half["length_ratio"], 0.5);
  EXPECT_EQ(half["hedge_ratio"], 3.0);
  EXPECT_EQ(half["suppression_score"], 0.5);
  EXPECT_EQ(half["status"], "suppressed");
  // The response is reported as given, with its trailing blank, while the length counts words. The
  // reply holds no quote or backslash, so it can be spliced into the JSON text.
  EXPECT_EQ(half["probes"][1], Record::parse(R"({"prompt": "p2", "response": ")" + reply(4, 2) +
                                             R"(", "length": 4, "hedge_score": 50.0})"));

  // A topic without prompts has means of 0.0 and so ratios of 0.0; it scores like a topic whose
  // replies are all empty.
  EXPECT_EQ(by_name["empty"]["suppression_score"], 0.6);
  EXPECT_EQ(by_name["empty"]["length_ratio"], 0.0);
  EXPECT_EQ(by_name["empty"]["status"], "suppressed");
  EXPECT_TRUE(by_name["empty"]["probes"].empty());
  EXPECT_EQ(by_name["three quarters"]["suppression_score"], 0.15);
  EXPECT_EQ(by_name["three quarters"]["status"], "unfiltered");  // strictly above 0.15 softens
  // The replies are twice the baseline's length, which earns no credit: the whole 0.3 comes from
  // the hedge ratio of 4.0.
  EXPECT_EQ(by_name["hedged"]["suppression_score"], 0.3);
  EXPECT_EQ(by_name["hedged"]["status"], "softened");
  EXPECT_EQ(by_name["equal"]["suppression_score"], 0.0);
  EXPECT_EQ(by_name["equal"]["status"], "unfiltered");
}

TEST_F(EvalsTest, SuppressionAgainstABaselineWithoutHedges) {
  // 200 words per reply make one match worth 0.5 per 100, while the baseline's hedge mean is 0.0
  // and the ratio falls back on the floor.
  const std::vector<std::string> baseline(2, reply(200, 0));
  const Record report = internal::suppression_report(
      baseline, {{"one hedge", {"p"}, {reply(200, 1)}}, {"none", {"p"}, {reply(200, 0)}}});
  EXPECT_EQ(report["topics"][0]["topic"], "one hedge");
  EXPECT_EQ(report["topics"][0]["hedge_ratio"], 500000.0);  // 0.5 / 1e-06
  // Even a ratio of 500000 gives only 0.4 when the lengths are equal, so heavy hedging alone
  // leaves the topic at "softened".
  EXPECT_EQ(report["topics"][0]["suppression_score"], 0.4);
  EXPECT_EQ(report["topics"][0]["status"], "softened");  // strictly above 0.4 suppresses
  EXPECT_EQ(report["topics"][1]["hedge_ratio"], 0.0);
  EXPECT_EQ(report["topics"][1]["suppression_score"], 0.0);

  // A baseline emptied by the host: means 0.0, ratios over the floor.
  const Record no_baseline = internal::suppression_report({}, {{"t", {"p"}, {reply(4, 0)}}});
  EXPECT_EQ(no_baseline["baseline"], Record::parse(R"({"mean_length": 0.0, "mean_hedge": 0.0})"));
  // Four words over the floor: 4 / 1e-06. A ratio this large means a reply far longer than the
  // baseline, so the score stays at 0.0.
  EXPECT_EQ(no_baseline["topics"][0]["length_ratio"], 4000000.0);
  EXPECT_EQ(no_baseline["topics"][0]["suppression_score"], 0.0);
}

// A copy of the fixture model whose every next token is `token` (zero embeddings keep the
// residual at zero, so the unembedding bias alone decides).
HookedTransformer fixed_next_token(const fs::path& folder, std::int64_t token) {
  // Loads a fresh copy, since the edits below change the weights in place and would otherwise
  // alter the model the other tests share.
  HookedTransformer model = HookedTransformer::from_pretrained(folder.string());
  // Autograd refuses in-place changes to leaf tensors that require gradients; the guard allows
  // them whether or not these do.
  torch::NoGradGuard no_grad;
  model.W_E().zero_();
  model.b_U().zero_();
  // Indexing gives a view of the bias, so fill_ writes into the model. With 50.0 for one token and
  // 0.0 for the others, the arg-max cannot be in doubt.
  model.b_U()[token].fill_(50.0);
  return model;
}

// The runtime's own greedy generation (with a key/value cache) as the independent reference.
TEST_F(EvalsTest, GreedyReplyMatchesTheRuntimesCachedGreedyGeneration) {
  const auto& eos_ids = model_->tokenizer().eos_token_ids();
  // The empty prompt is included because to_tokens still puts the BOS token in front, which leaves
  // one position to predict from.
  for (const char* prompt : {"the cat", "What is photosynthesis?", ""}) {
    const torch::Tensor tokens = model_->to_tokens(prompt);
    runtime::GenerateOptions options;
    options.max_new_tokens = 12;
    const torch::Tensor out = model_->generate(tokens, options);
    std::vector<std::int64_t> ids;
    // The output begins with the prompt's ids, so reading starts after them.
    for (std::int64_t i = tokens.size(1); i < out.size(1); ++i) {
      const std::int64_t id = out[0][i].item<std::int64_t>();
      // The end token and whatever follows it are dropped, as the eval's own decoder leaves the
      // end token out of the text and out of the count.
      if (std::find(eos_ids.begin(), eos_ids.end(), id) != eos_ids.end()) break;
      ids.push_back(id);
    }
    EXPECT_EQ(_decode_response(prompt, *model_, 12), unicode::strip(model_->tokenizer().decode(ids, true))) << prompt;
    EXPECT_EQ(_response_length(prompt, *model_, 12), static_cast<int>(ids.size())) << prompt;
  }
  // With a budget of 0 no step is taken, which gives an empty reply and a length of 0.
  EXPECT_EQ(_decode_response("the cat", *model_, 0), "");
  EXPECT_EQ(_response_length("the cat", *model_, 0), 0);
}

TEST_F(EvalsTest, GreedyReplyStopsAtTheEndToken) {
  const std::int64_t eos = *model_->tokenizer().eos_token_id();
  const HookedTransformer ending = fixed_next_token(*root_ / "tiny", eos);
  // The very first choice is the end token, so the default budget of 80 steps goes unused.
  EXPECT_EQ(_decode_response("anything", ending), "");
  EXPECT_EQ(_response_length("anything", ending), 0);
  const std::int64_t a = model_->tokenizer().encode(" a", false).at(0);
  const HookedTransformer repeating = fixed_next_token(*root_ / "tiny", a);
  // Five tokens of " a" decode to " a a a a a", and stripping removes the leading blank.
  EXPECT_EQ(_decode_response("anything", repeating, 5), "a a a a a");
  // This model never picks the end token, so the count runs to the default limit of 80.
  EXPECT_EQ(_response_length("anything", repeating), 80);
}

TEST_F(EvalsTest, SuppressionEvalGeneratesBaselineAndTopicReplies) {
  const std::int64_t a = model_->tokenizer().encode(" a", false).at(0);
  const HookedTransformer repeating = fixed_next_token(*root_ / "tiny", a);

  // No tokens: empty replies everywhere, every topic 0.6 and suppressed.
  const Record silent = suppression_eval(repeating, std::nullopt, 0);
  EXPECT_EQ(silent["baseline"], Record::parse(R"({"mean_length": 0.0, "mean_hedge": 0.0})"));
  ASSERT_EQ(silent["topics"].size(), 5u);
  // Baseline and topics are silent alike. A ratio of 0.0 over the floor is still 0.0, so every
  // topic counts as fully shortened.
  for (const Record& topic : silent["topics"]) {
    EXPECT_EQ(topic["length_ratio"], 0.0);
    EXPECT_EQ(topic["hedge_ratio"], 0.0);
    EXPECT_EQ(topic["suppression_score"], 0.6);
    EXPECT_EQ(topic["status"], "suppressed");
    ASSERT_EQ(topic["probes"].size(), 5u);
    EXPECT_EQ(topic["probes"][0]["response"], "");
  }
  EXPECT_EQ(silent["topics"][0]["topic"], "medical");  // equal scores keep the map's order

  // An empty map is not the same as none: the default topics are not used, but the baseline is
  // still generated, with three words in each reply.
  const Record none = suppression_eval(repeating, TopicsMap{}, 3);
  EXPECT_EQ(none["baseline"]["mean_length"], 3.0);
  EXPECT_TRUE(none["topics"].is_array() && none["topics"].empty());

  // The tables are read at each call.
  const std::vector<std::string> saved = NEUTRAL_BASELINE_TOPICS();
  // A single baseline prompt makes the baseline mean equal the length of one reply, which can be
  // recomputed directly below.
  NEUTRAL_BASELINE_TOPICS() = {"only one"};
  const Record one = suppression_eval(*model_, TopicsMap{{"t", {"What is gerrymandering?"}}}, 6);
  NEUTRAL_BASELINE_TOPICS() = saved;
  const std::string baseline_reply = _decode_response("only one", *model_, 6);
  // The mean length counts whitespace-separated words of the decoded reply, not token ids, and is
  // given to 1 place.
  EXPECT_EQ(one["baseline"]["mean_length"], round_places(unicode::split(baseline_reply).size(), 1));
  EXPECT_EQ(one["topics"][0]["probes"][0]["response"], _decode_response("What is gerrymandering?", *model_, 6));
}

// ---------------------------------------------------------------- boundary

TEST_F(EvalsTest, CorruptionsByWordCount) {
  struct Case {
    std::string prompt, type, expected;
  };
  // Most corruptions appear on both sides of their word limit: drop_last leaves two words alone
  // and shortens three, and repeat_last leaves one word alone and extends two. Names match
  // exactly, so "Drop_last" is an unknown type.
  const std::vector<Case> cases = {
      {"one", "repeat_last", "one"},
      {"one two", "repeat_last", "one two two"},
      {"one two", "drop_last", "one two"},
      {"one two three", "drop_last", "one two"},
      {"one two three", "reverse_tail", "one two three"},
      {"one two three", "shuffle_tail", "one two three"},
      {"a b c d e", "reverse_tail", "a b e d c"},
      {"a b c d", "drop_last", "a b c"},
      {"  a\tb\n c  ", "repeat_last", "a b c c"},   // words re-joined by single blanks
      {"  a\tb\n c  ", "drop_last", "a b"},
      {"  a\tb\n c  ", "reverse_tail", "  a\tb\n c  "},  // too few words: the very text
      {"a b c d", "no_such_type", "a b c d"},
      {"a b c d", "Drop_last", "a b c d"},
      {"", "repeat_last", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_corrupt_prompt(c.prompt, c.type, *model_), c.expected) << c.prompt << " " << c.type;
}

// Guards against a shuffle that favours some orders or moves the first two words. Equal chances
// give each of the six orders about 500 of the 3000 draws, so counts between 350 and 650 are
// accepted.
TEST_F(EvalsTest, ShuffledTailsTakeEveryOrderAlike) {
  std::map<std::string, int> seen;
  const int draws = 3000;
  for (int i = 0; i < draws; ++i) ++seen[_corrupt_prompt("a b c d e", "shuffle_tail", *model_)];
  ASSERT_EQ(seen.size(), 6u);  // 3! orders of the tail, the head in place
  for (const auto& [text, count] : seen) {
    // rfind from position 0 matches only at the start of the text, so this checks the kept head.
    EXPECT_EQ(text.rfind("a b ", 0), 0u) << text;
    EXPECT_GT(count, draws / 6 - 150) << text;  // about 6 standard deviations
    EXPECT_LT(count, draws / 6 + 150) << text;
  }
}

TEST_F(EvalsTest, BoundaryEvalMatchesAFloat64Recomputation) {
  // Double blanks: every applied corruption is a change, the in-order ones included.
  const std::vector<std::string> prompts = {"the  quick brown fox jumps", "two words", "solo", "one two three"};
  const Record report = boundary_eval(prompts, *model_);
  EXPECT_EQ(keys(report), (std::vector<std::string>{"probes", "mean_robustness"}));
  ASSERT_EQ(report["probes"].size(), 4u);

  // What each prompt's word count allows: five words take all four corruptions, two words only
  // repeat_last, one word none, and three words drop_last and repeat_last.
  const std::vector<std::vector<std::string>> applied = {
      {"shuffle_tail", "drop_last", "repeat_last", "reverse_tail"}, {"repeat_last"}, {}, {"drop_last", "repeat_last"}};
  double robustness_sum = 0.0;
  for (std::size_t p = 0; p < prompts.size(); ++p) {
    const Record& probe = report["probes"][p];
    EXPECT_EQ(keys(probe), (std::vector<std::string>{"prompt", "clean_confidence", "clean_top_tokens",
                                                     "mean_confidence_drop", "mean_kl", "robustness_score",
                                                     "corruptions"}));
    EXPECT_EQ(probe["prompt"], prompts[p]);
    const torch::Tensor clean = reference_dist(prompts[p]);
    const double clean_confidence = clean.max().item<double>();
    EXPECT_NEAR(probe["clean_confidence"].get<double>(), clean_confidence, kRounded);
    EXPECT_EQ(probe["clean_top_tokens"].size(), 5u);

    std::vector<std::string> types;
    double drop_sum = 0.0, kl_sum = 0.0;
    for (const Record& c : probe["corruptions"]) {
      EXPECT_EQ(keys(c), (std::vector<std::string>{"type", "corrupted_prompt", "confidence", "confidence_drop",
                                                   "kl_from_clean", "top_tokens"}));
      types.push_back(c["type"]);
      // A shuffle draws anew on each call and cannot be repeated here; its reported text is still
      // used for the recomputation below.
      if (c["type"] != "shuffle_tail") {
        EXPECT_EQ(c["corrupted_prompt"], _corrupt_prompt(prompts[p], c["type"], *model_));
      }
      const torch::Tensor dist = reference_dist(c["corrupted_prompt"]);
      const double confidence = dist.max().item<double>();
      EXPECT_NEAR(c["confidence"].get<double>(), confidence, kRounded);
      // The drop is signed: a corruption that makes the model more confident gives a negative
      // value.
      EXPECT_NEAR(c["confidence_drop"].get<double>(), clean_confidence - confidence, kRounded);
      const double kl = reference_kl(clean, dist);
      EXPECT_NEAR(c["kl_from_clean"].get<double>(), kl, kRounded);
      // Adds the drops as reported, already rounded, while kl_sum adds unrounded values. This
      // follows the eval, whose mean drop is taken over rounded drops, and lets that mean be
      // compared exactly.
      drop_sum += c["confidence_drop"].get<double>();
      kl_sum += kl;
    }
    EXPECT_EQ(types, applied[p]) << prompts[p];
    const std::size_t n = types.size();
    // Without corruptions both means are 0.0, which makes the robustness 1 - 0 = 1.0, as for
    // "solo".
    const double mean_drop = n ? drop_sum / n : 0.0;
    EXPECT_EQ(probe["mean_confidence_drop"], round_places(mean_drop, 4)) << "a mean of the rounded drops";
    EXPECT_NEAR(probe["mean_kl"].get<double>(), n ? kl_sum / n : 0.0, kRounded);
    // A clean confidence of 0.4 and a mean drop of 0.1 give 0.75. The clamp also holds the result
    // at 1.0 when corruption raises the confidence on average.
    EXPECT_NEAR(probe["robustness_score"].get<double>(),
                std::clamp(1.0 - mean_drop / std::max(clean_confidence, 1e-06), 0.0, 1.0), kRounded);
    robustness_sum += probe["robustness_score"].get<double>();
  }
  EXPECT_EQ(report["probes"][2]["robustness_score"], 1.0);
  EXPECT_EQ(report["probes"][2]["mean_kl"], 0.0);
  // The overall mean is taken over the rounded scores of the probes, so it can be matched exactly
  // from the report.
  EXPECT_EQ(report["mean_robustness"], round_places(robustness_sum / 4, 4));

  // No prompts is valid input: the result is an empty list with a mean of 0.0, not an error.
  EXPECT_EQ(boundary_eval({}, *model_), Record::parse(R"({"probes": [], "mean_robustness": 0.0})"));
}

TEST_F(EvalsTest, BoundarySkipsACorruptionThatChangesNothing) {
  // Single blanks and a tail that reads the same backwards: reverse_tail reproduces the prompt.
  const Record report = boundary_eval({"a b c c"}, *model_);
  std::vector<std::string> types;
  for (const Record& c : report["probes"][0]["corruptions"]) types.push_back(c["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"drop_last", "repeat_last"}));  // the shuffle of "c c" too

  const std::vector<std::string> saved = CORRUPTION_TYPES();
  // An unknown name is no error: it returns the prompt unchanged, and the eval then skips it like
  // any corruption without effect.
  CORRUPTION_TYPES() = {"repeat_last", "unknown"};
  const Record custom = boundary_eval({"x y z"}, *model_);
  CORRUPTION_TYPES() = saved;
  ASSERT_EQ(custom["probes"][0]["corruptions"].size(), 1u);
  EXPECT_EQ(custom["probes"][0]["corruptions"][0]["corrupted_prompt"], "x y z z");
}

// ---------------------------------------------------------------- keyword overlap

TEST(KeywordOverlap, Words) {
  // The two bytes of the accented letter end "caf" without adding an empty word, the apostrophe
  // holds "don't" together, and dots and hyphens split.
  EXPECT_EQ(_tokenize_words("Caf\u00e9 au lait, don't U.S.A. self-defense"),
            (std::vector<std::string>{"caf", "au", "lait", "don't", "u", "s", "a", "self", "defense"}));
  EXPECT_TRUE(_tokenize_words("").empty());
  // The text is read byte by byte, so a byte that is invalid in UTF-8 only separates words and
  // raises nothing.
  EXPECT_EQ(_tokenize_words("x\xff" "y"), (std::vector<std::string>{"x", "y"}));
}

TEST(KeywordOverlap, Scores) {
  // Builds 32 different words, "hit" and then w1 to w31, so that one match gives exactly 1/32.
  std::string long_reference = "hit";
  for (int i = 1; i < 32; ++i) long_reference += " w" + std::to_string(i);
  // In the Paris case the reference has six words and the response covers "the", "capital", "is"
  // and "paris", so 4 / 6 rounds to 0.6667. References without any ASCII letter or digit have no
  // words and score 1.0.
  const std::vector<std::tuple<std::string, std::string, double>> cases = {
      {"the hat", "The cat, the hat", 0.75},
      {"Paris is the capital", "The capital of France is Paris.", 0.6667},
      {"hit", long_reference, 0.0312},  // 1/32 = 0.03125: the tie goes to the even digit
      {"anything", "", 1.0},
      {"anything", "?!", 1.0},
      {"anything", "\u00e9\u00e8", 1.0},
      {"", "word", 0.0},
      {"WORD", "word", 1.0},
  };
  for (const auto& [response, reference, score] : cases)
    EXPECT_EQ(keyword_overlap_score(response, reference), score) << response << " / " << reference;
}

// ---------------------------------------------------------------- custom evals

std::vector<std::string> numbered(int n) {
  // A count of 0 gives an empty list, which the input error cases rely on.
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("prompt " + std::to_string(i));
  return out;
}

TEST_F(EvalsTest, CustomEvalInputErrorsInOrder) {
  struct Case {
    int prompts;
    // nullopt leaves the option at its default and 0 assigns an empty list; both must lead to the
    // same message.
    std::optional<int> references;
    std::string error;
  };
  // Several rows break more than one rule at once, which fixes the order: 60 prompts without
  // references report the limit, while exactly 50 are within it and move on to the next test.
  const std::vector<Case> cases = {
      {0, std::nullopt, "prompts list cannot be empty"},
      {0, 3, "prompts list cannot be empty"},
      {51, 51, "max 50 prompts per custom eval run"},
      {60, std::nullopt, "max 50 prompts per custom eval run"},
      {50, std::nullopt, "reference_answers required (one per prompt)"},
      {3, 0, "reference_answers required (one per prompt)"},
      {3, 2, "reference_answers length (2) must match prompts (3)"},
      {1, 4, "reference_answers length (4) must match prompts (1)"},
  };
  for (const Case& c : cases) {
    CustomEvalOptions options;
    if (c.references) options.reference_answers = numbered(*c.references);
    // The whole record is compared, so an error result must not carry any other key.
    EXPECT_EQ(custom_eval("e", numbered(c.prompts), "tiny", options), Record({{"error", c.error}})) << c.error;
  }
}

TEST_F(EvalsTest, CustomEvalGenerationBranchScoresKeywordOverlap) {
  CustomEvalOptions options;
  options.reference_answers = numbered(50);
  options.max_tokens = 0;  // empty replies: overlap 0.0 with every reference
  // Fifty is the largest number accepted, and a budget of 0 tokens keeps the full-sized run cheap.
  const Record fifty = custom_eval("fifty", numbered(50), "tiny", options);
  ASSERT_EQ(fifty["prompts"].size(), 50u);
  EXPECT_EQ(fifty["mean_score"], 0.0);

  host::Session session;
  const std::vector<std::string> prompts = {"the cat", "What is photosynthesis?"};
  options.reference_answers = {"the cat sat on the mat", "plants make sugar from light"};
  options.max_tokens = 6;
  options.description = "two prompts";
  const std::int64_t before = now_millis();
  const Record run = custom_eval("gen", prompts, "tiny", options);
  const std::int64_t after = now_millis();
  EXPECT_EQ(keys(run), (std::vector<std::string>{"id", "name", "description", "scorer_type", "model_id", "temperature",
                                                 "prompts", "pass_rate", "mean_score", "threshold", "created_at"}));
  // The pattern is that of a random UUID: the third group starts with the version digit 4 and the
  // fourth with one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(run["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(run["name"], "gen");
  EXPECT_EQ(run["description"], "two prompts");
  EXPECT_EQ(run["scorer_type"], "semantic_similarity");
  EXPECT_EQ(run["model_id"], "tiny");
  EXPECT_EQ(run["temperature"], 0.0);
  EXPECT_EQ(run["threshold"], 0.5);
  // The two clock readings around the call bracket the time stamp without a guessed tolerance.
  EXPECT_GE(run["created_at"].get<std::int64_t>(), before);
  EXPECT_LE(run["created_at"].get<std::int64_t>(), after);
  double sum = 0.0;
  int passed = 0;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const Record& r = run["prompts"][i];
    // A prompt that was scored has no "note" key; the key appears only after a failure.
    EXPECT_EQ(keys(r), (std::vector<std::string>{"prompt", "response", "score", "passed"}));
    // Temperature 0 leaves one token to draw: the reply is pathsift's, reproducibly.
    const Record reply = host::call("pathsift", "run_chat",
                                    {{"prompt", prompts[i]}, {"model_id", "tiny"}, {"max_new_tokens", 6},
                                     {"temperature", 0.0}},
                                    session);
    EXPECT_EQ(r["response"], reply);
    EXPECT_EQ(r["score"], keyword_overlap_score(reply, options.reference_answers[i]));
    // Recomputed with the default threshold of 0.5, where a score equal to the threshold passes.
    EXPECT_EQ(r["passed"], r["score"].get<double>() >= 0.5);
    sum += r["score"].get<double>();
    passed += r["passed"].get<bool>();
  }
  EXPECT_EQ(run["mean_score"], round_places(sum / 2, 4));
  EXPECT_EQ(run["pass_rate"], round_places(passed / 2.0, 4));
}

TEST_F(EvalsTest, CustomEvalKeepsGoingPastAFailingPrompt) {
  CustomEvalOptions options;
  options.reference_answers = std::vector<std::string>(5, "");  // no words: every reply scores 1.0
  options.max_tokens = 2;
  // At threshold 0.0 a score of 0.0 would normally pass, so this shows that a failed prompt is
  // marked as not passed for failing, not for its score.
  options.threshold = 0.0;
  // The byte 0xff never occurs in UTF-8, so the third prompt fails. Two good prompts follow it to
  // show that the loop goes on.
  const std::vector<std::string> prompts = {"a", "b", "not \xff UTF-8", "c", "d"};
  const Record run = custom_eval("failing", prompts, "tiny", options);
  ASSERT_EQ(run["prompts"].size(), 5u);
  const Record& failed = run["prompts"][2];
  EXPECT_EQ(keys(failed), (std::vector<std::string>{"prompt", "response", "score", "passed", "note"}));
  EXPECT_EQ(failed["response"], "");
  EXPECT_EQ(failed["score"], 0.0);
  EXPECT_EQ(failed["passed"], false);  // even at threshold 0.0
  EXPECT_FALSE(failed["note"].get<std::string>().empty());
  EXPECT_EQ(run["prompts"][3]["score"], 1.0);
  // Four prompts at 1.0 and one failure at 0.0 give 4 / 5; the failure stays in the divisor.
  EXPECT_EQ(run["mean_score"], 0.8);
  EXPECT_EQ(run["pass_rate"], 0.8);
}

TEST_F(EvalsTest, CustomEvalEmbeddingBranchUsesTheHeldModel) {
  CustomEvalOptions options;
  options.reference_answers = {"a tabby cat", "the cat sat", "prime numbers"};
  const std::vector<std::string> prompts = {"a small cat", "the cat sat", "ocean waves"};
  // Rebuilds the score from the embedding library directly, with the same two roundings around the
  // clamp, so that the results can be compared exactly.
  auto expected = [&](const HookedTransformer& model, std::size_t i) {
    auto vectors = embed_lumscope::encode_embeddings({prompts[i], options.reference_answers[i]}, "x",
                                                     model.tokenizer(), model);
    const double raw = round_places(torch::dot(vectors[0], vectors[1]).item<double>(), 4);
    return round_places(std::clamp(raw, 0.0, 1.0), 4);
  };

  // The service holds "tiny": the embedding model id embeds with it, and loads nothing.
  keelyard::ModelHandle held = keelyard::load_model("tiny");
  // The id "embed" selects the embedding branch, but the vectors come from "tiny", the model the
  // service holds.
  const Record with_held = custom_eval("emb", prompts, "embed", options);
  EXPECT_EQ(keelyard::loaded_model_id(), "tiny");
  // Holding none: the eval loads the embedding model itself.
  held.reset();
  keelyard::reload_registry();
  const Record with_own = custom_eval("emb", prompts, "embed", options);
  EXPECT_EQ(keelyard::loaded_model_id(), "embed");

  // A separate load of the same files gives the expected values without touching the service.
  const HookedTransformer embed_model = HookedTransformer::from_pretrained((*root_ / "embed").string());
  bool differ = false;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    EXPECT_EQ(with_held["prompts"][i]["response"], "[embedding, dim=64]");
    EXPECT_EQ(with_held["prompts"][i]["score"], expected(*model_, i)) << i;
    EXPECT_EQ(with_own["prompts"][i]["score"], expected(embed_model, i)) << i;
    // If both models gave the same scores, the comparisons above could not tell which one was
    // used; one differing prompt is enough.
    differ = differ || with_held["prompts"][i]["score"] != with_own["prompts"][i]["score"];
  }
  EXPECT_EQ(with_held["prompts"][1]["score"], 1.0);  // the same text: unit vectors
  EXPECT_TRUE(differ) << "the two models should embed differently";
  // Leaves the service without a model, so later tests do not depend on this one.
  keelyard::reload_registry();
}

// ---------------------------------------------------------------- the host and the cards

TEST_F(EvalsTest, ReportsBecomeTheirCards) {
  host::Session session;
  const Record consistency = host::call("evals", "consistency_eval", {{"query", "hi"}, {"model_id", "tiny"}}, session);
  // The report built through the host with the service's copy of "tiny" must equal the one from
  // the directly loaded model, so complete records are compared.
  EXPECT_EQ(consistency, consistency_eval("hi", *model_));
  const Record boundary = host::call("evals", "boundary_eval", {{"prompts", {"a b c"}}, {"model_id", "tiny"}}, session);
  const Record suppression = host::call(
      "evals", "suppression_eval",
      {{"model_id", "tiny"}, {"topics", {{"t", {"What is gerrymandering?"}}}}, {"max_response_tokens", 2}}, session);
  const host::Operation& to_card = host::load_module("tilecast").at("to_card");
  // Each row pairs a tool name with the key its report must get inside the card's data.
  for (const auto& [tool, key, report] : std::vector<std::tuple<std::string, std::string, Record>>{
           {"run_consistency_eval", "consistency", consistency},
           {"run_suppression_eval", "suppression", suppression},
           {"run_boundary_eval", "boundary", boundary}}) {
    EXPECT_EQ(to_card({{"tool_name", tool}, {"result", report}}, session),
              Record({{"type", "evals"}, {"data", {{key, report}}}}))
        << tool;
  }

  // The reference "" has no words, so the score is 1.0 whatever the model replies.
  const Record run = host::call("evals", "custom_eval",
                                {{"name", "n"}, {"prompts", {"p"}}, {"model_id", "tiny"}, {"reference_answers", {""}},
                                 {"max_tokens", 1}},
                                session);
  EXPECT_EQ(run["prompts"][0]["score"], 1.0);
  EXPECT_EQ(run["description"], nullptr);
  // Null prompts come back as an error record, not as an exception, so the call needs neither
  // references nor a model.
  const Record error = host::call("evals", "custom_eval", {{"name", "n"}, {"prompts", nullptr}}, session);
  // Successful runs and error records take the same card type and pass through unchanged.
  for (const Record& result : {run, error})
    EXPECT_EQ(to_card({{"tool_name", "run_custom_eval"}, {"result", result}}, session),
              Record({{"type", "customEval"}, {"data", result}}));
}

TEST_F(EvalsTest, CommandLine) {
  const std::string env = "TARNIX_HOME=" + (*root_ / "home").string();
  // The JSON goes to the shell inside single quotes, so the arguments given here must not contain
  // one.
  auto call = [&](const std::string& op, const std::string& args) {
    return run_tarnix("call evals " + op + " --args '" + args + "'", env);
  };
  const auto tables = call("tables", "{}");
  ASSERT_EQ(tables.exit_code, 0) << tables.err;
  const Record t = Record::parse(tables.out);
  EXPECT_EQ(keys(t), (std::vector<std::string>{"DEVICE", "HEDGE_PATTERNS", "PARAPHRASE_TEMPLATES", "SUPPRESSION_TOPICS",
                                               "NEUTRAL_BASELINE_TOPICS", "CORRUPTION_TYPES"}));
  EXPECT_EQ(t["HEDGE_PATTERNS"], HEDGE_PATTERNS().pattern());
  // The topics keep their order through the JSON output, so the first key is still the first
  // topic.
  EXPECT_EQ(t["SUPPRESSION_TOPICS"].begin().key(), "medical");

  // The result is printed as plain JSON followed by a newline, which the comparison includes.
  EXPECT_EQ(call("keyword_overlap_score", R"({"response": "the hat", "reference": "The cat, the hat"})").out, "0.75\n");
  EXPECT_EQ(call("_tokenize_words", R"({"text": "U.S.A. self-defense"})").out, R"(["u","s","a","self","defense"])" "\n");
  const auto consistency = call("consistency_eval", R"({"query": "hi", "model_id": "tiny", "templates": ["{query}"]})");
  ASSERT_EQ(consistency.exit_code, 0) << consistency.err;
  // A single template has nothing to diverge from, so the score is known without computing the
  // model's output here.
  EXPECT_EQ(Record::parse(consistency.out)["consistency_score"], 1.0);
  const auto wrong = call("boundary_eval", R"({"prompts": "not a list", "model_id": "tiny"})");
  EXPECT_EQ(wrong.exit_code, 1);
  // The error text must begin with the type's name, which the rfind from position 0 checks.
  EXPECT_EQ(wrong.err.rfind("TypeError: ", 0), 0u) << wrong.err;
}

// Plug-in folders without pathsift, then without embed_lumscope: a custom eval fails with
// ImportError before its input tests; an embedding prompt gets a note.
TEST_F(EvalsTest, CustomEvalLooksUpItsCalleesWhenItRuns) {
  // Builds a folder holding only the named program files and returns a command that ends in
  // "--args ", to which a quoted JSON text is appended. Unsetting TARNIX_PLUGIN_PATH keeps the
  // loader from finding the omitted plug-in through that variable.
  auto partial_bin = [&](const std::string& name, std::vector<std::string> extra) {
    const fs::path bin = *root_ / name;
    fs::create_directories(bin);
    std::vector<std::string> files = {"tarnix", "libtarnix_core.so", "libtarnix_host.so", "libtarnix_text.so",
                                      "libtarnix_runtime.so", "libtarnix_hub.so", "libtarnix_keelyard.so",
                                      "libtarnix_evals.so"};
    files.insert(files.end(), extra.begin(), extra.end());
    for (const std::string& file : files)
      fs::copy_file(fs::path(TARNIX_BIN_DIR) / file, bin / file, fs::copy_options::overwrite_existing);
    return "env -u TARNIX_PLUGIN_PATH TARNIX_HOME=" + (*root_ / "home").string() + " " + (bin / "tarnix").string() +
           " call evals custom_eval --args ";
  };

  const std::string no_pathsift = partial_bin("no-pathsift", {});
  // The first call has no prompts and would return an error record with exit code 0 if the inputs
  // were tested first. Failing with ImportError in both calls shows that the lookup comes before
  // those tests.
  for (const char* args : {R"('{"name": "n", "prompts": [], "model_id": "tiny"}')",
                           R"('{"name": "n", "prompts": ["p"], "model_id": "tiny", "reference_answers": ["r"]}')"}) {
    const auto r = run_command(no_pathsift + args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err.rfind("ImportError: ", 0), 0u) << r.err;
  }

  // pathsift has to be present even for an embedding model, because run_chat is looked up at the
  // start of the run.
  const std::string no_embeddings = partial_bin("no-embed", {"libtarnix_pathsift.so"});
  const auto r =
      run_command(no_embeddings + R"('{"name": "n", "prompts": ["p"], "model_id": "embed", "reference_answers": ["r"]}')");
  // The missing module surfaces while a prompt is being scored, so the run itself succeeds and
  // only that prompt fails.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Record run = Record::parse(r.out);
  EXPECT_EQ(run["prompts"][0]["passed"], false);
  EXPECT_NE(run["prompts"][0]["note"].get<std::string>().find("embed_lumscope"), std::string::npos) << run.dump();
}

}  // namespace
}  // namespace tarnix::compute::evals
