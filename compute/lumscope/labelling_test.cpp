/*
 * Tests causal labelling with SAEs whose chosen feature has chosen activations, and with local
 * HTTP servers that play the LLM service and the explanation service. A typical test registers a
 * model id, builds an SAE, queues a reply, calls the labeller, and then reads the captured prompt
 * back through blocks_of to see which positions were ablated. The label cache and the service
 * address belong to the whole process, so the cache tests put a fresh uuid in their prompts and
 * the tests that change the address set it back. The expected contexts, tokens and probability
 * changes are recomputed here from the model, not copied from the labeller.
 */
#include "compute/lumscope/labelling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <regex>

#include "compute/lumscope/labelling_test_fixture.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/testing/run_command.h"
#include "core/unicode.h"
#include "runtime/testing/embedding_lookups.h"
#include "runtime/torch_file.h"

namespace tarnix::compute::lumscope {
namespace {

using testing::LabellingTest;
using testing::LlmServer;
using testing::D_MODEL;
using testing::N_FEATURES;
using testing::SAE_LAYER;

TEST(FormatFeatureRef, IndexThenLabel) {
  EXPECT_EQ(format_feature_ref(12, "plural nouns"), "12 \u00b7 plural nouns");
  EXPECT_EQ(format_feature_ref(12, std::nullopt), "12");
  // An empty label is a possible result of labelling, and the separator must not be left dangling
  // after the index.
  EXPECT_EQ(format_feature_ref(12, ""), "12");
  // A placeholder is treated as an ordinary label, so the index appears twice.
  EXPECT_EQ(format_feature_ref(7, "feature_7"), "7 \u00b7 feature_7");
}

TEST(LabellingPrompt, SmallCaseCharacterForCharacter) {
  // The texts are picked for their quoting: an apostrophe, double quotes, a tab, a backslash with
  // a newline, and empty strings.
  std::vector<CausalExample> examples{
      {0.5, "<|begin_of_text|>The cat", "cat", {{"sat", 0.1234}, {"it's", 0.002}}, {}},
      {1.0, "a\\b\n", "", {{"\"q\"", 0.5}}, {{"tab\t", 0.0123}, {"", 0.01}}},
  };
  // Tokens in the lists are quoted as Python's repr does it: single quotes, or double quotes when
  // the text holds an apostrophe but no double quote, so it's becomes "it's" while "q" keeps
  // single quotes outside. A tab becomes backslash and t there, whereas the context goes in raw,
  // with its newline breaking the line. Whole activations keep their decimal, as 1.0.
  const std::string expected =
      "A sparse autoencoder feature causally influences a language model's predictions as follows:\n\n"
      "  Context: \"...<|begin_of_text|>The cat...\" (token: \"cat\", activation: 0.5)\n"
      "  Causally boosts: [('sat', 0.1234), (\"it's\", 0.002)]\n"
      "  Causally suppresses: []\n"
      "  Context: \"...a\\b\n...\" (token: \"\", activation: 1.0)\n"
      "  Causally boosts: [('\"q\"', 0.5)]\n"
      "  Causally suppresses: [('tab\\t', 0.0123), ('', 0.01)]\n\n"
      "Based on what this feature causally promotes and suppresses in this context, give a concise 2-6 word label "
      "for its functional role. Good label examples: \"promotes plural nouns\", \"suppresses hedging language\", "
      "\"boosts location names after prepositions\".\n\nReply with ONLY the label.";
  EXPECT_EQ(labelling_prompt(examples), expected);
}

// The example blocks of a labelling prompt.
struct Block {
  // The activation is kept as text, so that the tests compare its exact printed form, "0.9" and
  // not a nearby double.
  std::string context, pivot, activation;
};
std::vector<Block> blocks_of(const std::string& prompt) {
  // The context may hold newlines, which a dot would not match, hence [\s\S]; it is lazy so that
  // one match does not swallow the following blocks. The pivot group stops at the first double
  // quote, so a block whose pivot token contains one is not found.
  static const std::regex block(R"re(  Context: "\.\.\.([\s\S]*?)\.\.\." \(token: "([^"]*)", activation: ([0-9.e+-]+)\)\n  Causally boosts: )re");
  std::vector<Block> out;
  for (std::sregex_iterator it(prompt.begin(), prompt.end(), block), end; it != end; ++it)
    out.push_back({(*it)[1], (*it)[2], (*it)[3]});
  return out;
}

std::vector<std::int64_t> ids_of(const torch::Tensor& tokens) {
  // The range below reads numel() adjacent values from a raw pointer, which is right only for
  // contiguous memory. The local tensor keeps that memory alive during the copy.
  torch::Tensor t = tokens[0].contiguous();
  return {t.data_ptr<std::int64_t>(), t.data_ptr<std::int64_t>() + t.numel()};
}

class CausalLabellerTest : public LabellingTest {
 protected:
  const std::string prompt = "the cat sat on the mat and the dog";
  // One activation per token of the prompt with BOS at index 0, so an index into this vector is a
  // token position.
  std::vector<double> zeros() const { return std::vector<double>(model().to_tokens(prompt).size(1), 0.0); }
  std::string context_at(std::int64_t p) const {
    auto ids = ids_of(model().to_tokens(prompt));
    auto n = static_cast<std::int64_t>(ids.size());
    // The end is exclusive, so p + 5 takes in four tokens after the pivot, and both ends are
    // clipped to the prompt. For p = 1 the window starts at max(0, -3) = 0 and ends before token
    // 6, giving tokens 0 to 5.
    return model().tokenizer().decode({ids.begin() + std::max<std::int64_t>(0, p - 4), ids.begin() + std::min(n, p + 5)});
  }
  std::string pivot_at(std::int64_t p) const {
    // Trimmed, unlike the context: a token that decodes with a leading blank appears in the prompt
    // without it.
    return unicode::strip(model().tokenizer().decode({ids_of(model().to_tokens(prompt))[p]}));
  }
  LlmServer llm;
};

TEST_F(CausalLabellerTest, AblatesTheThreeEarliestFiringPositionsAndOrdersThemByActivation) {
  auto targets = zeros();
  const std::int64_t last = static_cast<std::int64_t>(targets.size()) - 1;
  // Keeps the last position apart from positions 1 to 5, so the five targets below do not
  // overwrite one another.
  ASSERT_GE(last, 7);
  // Five positions exceed 0.5, but only the earliest three, 1, 3 and 4, are ablated. Position 5
  // has the largest activation and is still left out, which shows that the choice goes by position
  // and not by strength.
  targets[1] = 0.6, targets[3] = 0.9, targets[4] = 0.7, targets[5] = 2.0, targets[last] = 0.8;
  std::string id = add_model();
  auto sae = sae_with_feature(prompt, 5, targets);
  // Blanks outside the quotes and the quotes themselves are removed from the reply.
  llm.reply("  \"promotes plural nouns\"  ");

  EXPECT_EQ(label_feature_causally(5, prompt, model(), sae, llm.client(), 5, id), "promotes plural nouns");
  // The three ablations share one request; there is not one per position.
  ASSERT_EQ(llm.count(), 1u);
  auto blocks = blocks_of(llm.last_prompt());
  ASSERT_EQ(blocks.size(), 3u);
  // Chosen by position, then listed by activation: 0.9 at 3, 0.7 at 4, 0.6 at 1.
  const std::int64_t order[] = {3, 4, 1};
  const char* activations[] = {"0.9", "0.7", "0.6"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[i].activation, activations[i]);
    EXPECT_EQ(blocks[i].pivot, pivot_at(order[i]));
    EXPECT_EQ(blocks[i].context, context_at(order[i]));
  }
  EXPECT_EQ(blocks[2].context.rfind("<|begin_of_text|>", 0), 0u) << "the window of position 1 reaches BOS";
}

TEST_F(CausalLabellerTest, AblatingTheLastPositionMovesTheDistributionIntoBothLists) {
  auto targets = zeros();
  // The next-token distribution is read at the last position, so ablating the feature there acts
  // on it directly and not only through attention from an earlier token.
  targets.back() = 1.5;
  std::string id = add_model();
  auto sae = sae_with_feature(prompt, 2, targets);
  // A top_k of 3 caps each list separately, so a prompt may show up to three boosted and three
  // suppressed tokens.
  label_feature_causally(2, prompt, model(), sae, llm.client(), 3, id);
  std::string text = llm.last_prompt();
  // Counts only tokens in single quotes with a change written as 0.something. Tokens quoted the
  // other way are skipped, so n is a lower bound on the list's length.
  static const std::regex pair(R"(\('[^']*', (0\.[0-9]+)\))");
  for (const char* list : {"Causally boosts: [", "Causally suppresses: ["}) {
    auto start = text.find(list);
    ASSERT_NE(start, std::string::npos);
    std::string items = text.substr(start, text.find(']', start) - start);
    int n = 0;
    // A probability change cannot exceed 1, so the first value passes the order check.
    double previous = 2.0;
    for (std::sregex_iterator it(items.begin(), items.end(), pair), end; it != end; ++it, ++n) {
      double v = std::stod((*it)[1]);
      // Equality is allowed because the threshold is applied before rounding to four places: a
      // change of 0.00104 passes it and is printed as 0.001.
      EXPECT_GE(v, 0.001) << "above 0.001 before rounding";
      EXPECT_LE(v, previous) << "largest first";
      previous = v;
    }
    EXPECT_GE(n, 1) << list;
    EXPECT_LE(n, 3) << list;
  }
}

TEST_F(CausalLabellerTest, AFeatureBelowHalfIsAblatedAtItsPeakOnly) {
  auto targets = zeros();
  // Neither value exceeds 0.5, so no position counts as firing. The maximum, 0.3, is at least 0.01
  // and position 2 alone is used; the 0.2 at position 4 gets no block.
  targets[2] = 0.3, targets[4] = 0.2;
  std::string id = add_model();
  auto sae = sae_with_feature(prompt, 0, targets);
  label_feature_causally(0, prompt, model(), sae, llm.client(), 5, id);
  auto blocks = blocks_of(llm.last_prompt());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].activation, "0.3");
  EXPECT_EQ(blocks[0].pivot, pivot_at(2));
}

TEST_F(CausalLabellerTest, AFeatureFiringOnlyAtBosIsAblatedThere) {
  auto targets = zeros();
  // BOS is a position like the others. Were it skipped, the feature would have no activation left
  // and the result would be the placeholder.
  targets[0] = 0.75;
  std::string id = add_model();
  auto sae = sae_with_feature(prompt, 1, targets);
  label_feature_causally(1, prompt, model(), sae, llm.client(), 5, id);
  auto blocks = blocks_of(llm.last_prompt());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].activation, "0.75");
  EXPECT_EQ(blocks[0].pivot, "<|begin_of_text|>");
  // The window starts at the pivot itself here and holds tokens 0 to 4, as there is nothing before
  // BOS.
  EXPECT_EQ(blocks[0].context, context_at(0));
  EXPECT_EQ(blocks[0].context.rfind("<|begin_of_text|>", 0), 0u);
}

TEST_F(CausalLabellerTest, PlaceholderWithoutAnLlmCall) {
  std::string id = add_model();
  auto quiet = zeros();
  // Just under the 0.01 that a peak needs when no position exceeds 0.5.
  quiet[3] = 0.009;
  auto weak = sae_with_feature(prompt, 4, quiet);
  // This feature fires at every token, so the short prompts below end in a placeholder because of
  // their length and not because the feature is quiet.
  auto firing = sae_always_firing({4});
  struct Case {
    const char* what;
    std::string prompt;
    SaeHandle sae;
    bool with_client;
  } cases[] = {
      {"peak below 0.01", prompt, weak, true},
      {"empty prompt", "", firing, true},
      {"two tokens with BOS", "a", firing, true},
      {"no client", prompt, firing, false},
  };
  for (const auto& c : cases) {
    // Stays empty in the last case, where the prompt and the feature would otherwise be good
    // enough for a request.
    std::optional<LlmServiceClient> client;
    if (c.with_client) client = llm.client();
    EXPECT_EQ(label_feature_causally(4, c.prompt, model(), c.sae, client, 5, id), "feature_4") << c.what;
  }
  // Checked once after the loop, so it covers the three cases that had a client and could have
  // sent something.
  EXPECT_EQ(llm.count(), 0u);
}

TEST_F(CausalLabellerTest, RepliesBecomeLabelsAndFailuresPlaceholders) {
  std::string id = add_model();
  auto sae = sae_always_firing({6});
  // The outer blanks go first, then the run of quotes, and nothing is trimmed after that: a reply
  // of quoted text with blanks inside the quotes keeps those blanks. Doubled quotes go as a pair.
  // An empty reply is a valid, empty label and does not turn into the placeholder.
  struct Case {
    Record reply;
    std::string label;
  } cases[] = {
      {"suppresses hedging language", "suppresses hedging language"},
      {"\n \"\"boosts names\"\" \n", "boosts names"},
      {"\" inner blanks \"", " inner blanks "},
      {"", ""},
  };
  for (const auto& c : cases) {
    llm.reply(c.reply);
    EXPECT_EQ(label_feature_causally(6, prompt, model(), sae, llm.client(), 5, id), c.label) << c.reply;
  }

  // An error status from the service must not escape as an exception: the caller gets the
  // placeholder, and the service's own message shows up in the printed line.
  llm.answer(400, R"({"error":{"message":"model overloaded"}})");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(label_feature_causally(6, prompt, model(), sae, llm.client(), 5, id), "feature_6");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[label] error on feature 6: ", 0), 0u) << out;
  EXPECT_NE(out.find("model overloaded"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

  // A null reply is a failure, unlike the empty text above: it prints the error line and gives the
  // placeholder.
  llm.reply(nullptr);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(label_feature_causally(6, prompt, model(), sae, llm.client(), 5, id), "feature_6");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[label] error on feature 6: ", 0), 0u) << out;
}

TEST_F(CausalLabellerTest, AsksTheLlmServiceAsDocumented) {
  std::string id = add_model();
  {
    // Counts how often the model starts from its token embedding. The inner scope limits the count
    // to the one labelling call; of that call's passes only the first embeds tokens, while the
    // others continue from its residual.
    runtime::testing::EmbeddingLookups passes;
    label_feature_causally(3, prompt, model(), sae_always_firing({3}), llm.client(), 5, id);
    EXPECT_EQ(passes.count(), 1) << "the baseline and ablated passes resume from the first pass's residual";
  }
  ASSERT_EQ(llm.count(), 1u);
  Record request = llm.requests()[0];
  EXPECT_EQ(request["model"], "gpt-4o-mini");
  EXPECT_EQ(request["max_tokens"], 20);
  EXPECT_EQ(request["temperature"], 0.0);
  ASSERT_EQ(request["messages"].size(), 1u);
  EXPECT_EQ(request["messages"][0]["role"], "user");
  std::string text = request["messages"][0]["content"];
  EXPECT_EQ(blocks_of(text).size(), 3u) << "fires everywhere: the first three positions";
  EXPECT_EQ(text.rfind("A sparse autoencoder feature causally influences", 0), 0u);
}

// The whole labelling prompt against a recomputation from full-logit passes, with normalisation
// statistics on the layer (so both the encoding and the ablation go through normalize).
TEST_F(CausalLabellerTest, PromptMatchesARecomputationWithStatistics) {
  torch::NoGradGuard no_grad;
  std::string id = add_model({{"norm_path", "stats/norm.pt"}});
  // Fixes the draws of the mean and the scale, so that they are the same on each run.
  torch::manual_seed(5);
  // rand lies in [0, 1), so each scale is between 0.5 and 1.5 and the division by it stays
  // well-behaved.
  torch::Tensor mean = torch::randn({D_MODEL}) * 0.1, scale = torch::rand({D_MODEL}) + 0.5;
  fs::create_directories(sae_folder(id));
  runtime::TensorMap stats;
  stats.insert("mean", mean);
  stats.insert("std", scale);
  // The statistics must be on disk before the labeller is called, since it is given only the model
  // id and finds them from there.
  runtime::save_tensor_map(sae_folder(id) / "norm.pt", stats);

  const std::int64_t fi = 7;
  auto tokens = model().to_tokens(prompt);
  const std::int64_t n = tokens.size(1);
  // One row per token, in the normalised space in which the SAE encodes.
  torch::Tensor Rn = (residual(prompt) - mean) / scale;
  std::vector<double> targets(n, 0.0);
  // Both exceed 0.5, and the later position is the stronger one, so order of position and order of
  // activation differ and the final sort is put to the test.
  targets[n - 3] = 0.8, targets[n - 1] = 1.7;
  // Solves Rn * w = targets by least squares, which gives an encoder direction whose product with
  // each token's row is near the wanted activation. It is done in double precision and narrowed to
  // float only when copied into the SAE.
  torch::Tensor w =
      torch::linalg_pinv(Rn.to(torch::kFloat64)).matmul(torch::tensor(targets, torch::kFloat64));
  SaeHandle sae = random_sae();
  sae->W_enc.select(1, fi).copy_(w.to(torch::kFloat32));
  // A larger decoder row makes the ablation move the residual further, so that probabilities
  // change by more than the 0.001 a token needs to be listed. The check that the first boosts are
  // not empty confirms it.
  sae->W_dec[fi].mul_(30.0);
  // Read back through the SAE and not taken from targets, because the prompt prints what encode
  // really gives.
  torch::Tensor acts = sae->encode(Rn).select(1, fi);

  const auto& tok = model().tokenizer();
  torch::Tensor baseline = torch::softmax(model().forward(tokens)[0][-1], -1);
  // topk returns the largest changes first, and the threshold is tested on the unrounded value, in
  // the same order of steps as the labeller.
  auto pairs_of = [&](const torch::Tensor& change) {
    auto [values, indices] = change.topk(5);
    std::vector<std::pair<std::string, double>> out;
    for (std::int64_t i = 0; i < 5; ++i)
      if (values[i].item<double>() > 0.001)
        out.emplace_back(unicode::strip(tok.decode({indices[i].item<std::int64_t>()})),
                         round_places(values[i].item<double>(), 4));
    return out;
  };
  std::vector<CausalExample> expected;
  for (std::int64_t p : {n - 1, n - 3}) {  // by activation, largest first
    // p is captured by value, the rest by reference; that is enough because the hook runs within
    // this turn of the loop. Indexing v gives a view, so the addition writes into the tensor that
    // the pass goes on with.
    runtime::HookFn hook = [&, p](torch::Tensor v, const std::string&) {
      torch::Tensor a = sae->encode((v[0][p] - mean) / scale);
      torch::Tensor a2 = a.clone();
      a2[fi] = 0.0;
      v[0][p] += sae->decode(a2) - sae->decode(a);
      return v;
    };
    torch::Tensor logits = model().run_with_hooks(tokens, {{testing::hook_of(SAE_LAYER), hook}});
    // Unablated minus ablated: a token at 0.30 with the feature and 0.25 without it has +0.05, so
    // the feature boosts it. Negating the difference puts the suppressed tokens on top for the
    // second list.
    torch::Tensor delta = baseline - torch::softmax(logits[0][-1], -1);
    expected.push_back(
        {round_places(acts[p].item<double>(), 3), context_at(p), pivot_at(p), pairs_of(delta), pairs_of(-delta)});
  }
  llm.reply("a label");
  EXPECT_EQ(label_feature_causally(fi, prompt, model(), sae, llm.client(), 5, id), "a label");
  // Without this the comparison below could succeed on two prompts with empty lists and prove
  // little about the numbers.
  EXPECT_FALSE(expected[0].boosts.empty());
  EXPECT_EQ(llm.last_prompt(), labelling_prompt(expected));
}

TEST_F(CausalLabellerTest, FeatureIndexOutsideTheSaeIsAnIndexError) {
  std::string id = add_model();
  // N_FEATURES is the first index past the end. The missing client does not hide the error behind
  // a placeholder.
  EXPECT_THROW(label_feature_causally(N_FEATURES, prompt, model(), random_sae(), std::nullopt, 5, id), IndexError);
  EXPECT_THROW(label_feature_causally(-1, prompt, model(), random_sae(), std::nullopt, 5, id), IndexError);
}

// The causal labeller as a user calls it: the model and the SAE come from "model_id", the LLM
// client from "ctx" (or the host's settings: an empty key is no service).
TEST_F(CausalLabellerTest, LabellerThroughTheCommandLine) {
  std::string id = add_model();
  // The command loads the SAE by model id, so it has to be saved before the first call.
  save_sae(id, sae_always_firing({4}));
  llm.reply("labelled by name");
  const Record service = {{"openai_api_key", "k"}, {"openai_base_url", llm.base_url()}};
  struct Case {
    Record args;
    Record result;
  } cases[] = {
      {{{"fi", 4}, {"prompt", prompt}, {"model_id", id}, {"ctx", service}}, "labelled by name"},
      {{{"fi", 4}, {"prompt", prompt}, {"model_id", id}, {"top_k", 2}, {"layer", SAE_LAYER}}, "feature_4"},  // no client
      {{{"fi", 4}, {"prompt", "a"}, {"model_id", id}, {"ctx", service}}, "feature_4"},  // too short: no request
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The JSON is wrapped in single quotes on the command line, so the arguments of a case must
    // not contain an apostrophe. The empty key in the environment makes "ctx" the only source of a
    // client.
    auto r = tarnix::testing::run_tarnix("call lumscope label_feature_causally --args '" + c.args.dump() + "'",
                                         "OPENAI_API_KEY=");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Record::parse(r.out), c.result);
  }
  // One request for three calls: the call without a client and the one with the short prompt sent
  // nothing.
  EXPECT_EQ(llm.count(), 1u);
  auto outside = tarnix::testing::run_tarnix("call lumscope label_feature_causally --args '" +
                                             Record{{"fi", N_FEATURES}, {"prompt", prompt}, {"model_id", id}}.dump() + "'");
  // An error that leaves the operation ends the command with status 1, and its type opens the
  // error output.
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.err.rfind("IndexError: ", 0), 0u) << outside.err;
}

TEST_F(LabellingTest, AblationHookRemovesTheFeatureShareOfItsRowOnly) {
  for (bool with_stats : {false, true}) {
    torch::NoGradGuard no_grad;
    std::string id = add_model(with_stats ? Record{{"norm_path", "stats/norm.pt"}} : Record::object());
    torch::Tensor mean = torch::randn({D_MODEL}) * 0.1, scale = torch::rand({D_MODEL}) * 2 + 0.5;
    if (with_stats) {
      fs::create_directories(sae_folder(id));
      runtime::TensorMap stats;
      stats.insert("mean", mean);
      stats.insert("std", scale);
      runtime::save_tensor_map(sae_folder(id) / "norm.pt", stats);
    }
    auto sae = random_sae();
    // Two batch rows and six positions, so that there is a second row and there are neighbours to
    // compare for unwanted changes.
    torch::Tensor value = torch::randn({2, 6, D_MODEL});
    // The hook writes into value, so the comparison needs its own copy of the data.
    const torch::Tensor before = value.clone();
    const std::int64_t pos = 3;
    // Encoded as a batch of one row and unpacked again with [0] below.
    torch::Tensor x = before[0][pos].unsqueeze(0);
    if (with_stats) x = (x - mean) / scale;
    torch::Tensor a = sae->encode(x)[0];
    // The strongest feature is sure to be active if one is, which the assertion then checks. An
    // inactive feature would already be 0, and ablating it would change nothing.
    const std::int64_t fi = a.argmax().item<std::int64_t>();
    ASSERT_GT(a[fi].item<float>(), 0.0f);
    torch::Tensor ablated = a.clone();
    ablated[fi] = 0.0;
    torch::Tensor expected_change = sae->decode(ablated) - sae->decode(a);

    torch::Tensor out = _sae_feature_ablate_hook(value, pos, fi, sae, id, SAE_LAYER);
    EXPECT_EQ(out.data_ptr(), value.data_ptr()) << "changed in place";
    EXPECT_TRUE(torch::equal(value[1], before[1]));
    for (std::int64_t p = 0; p < 6; ++p)
      if (p != pos) EXPECT_TRUE(torch::equal(value[0][p], before[0][p])) << p;
    // Exact equality also shows that the reconstruction error is kept: the row is the old residual
    // plus a difference, not a fresh decoding. With statistics the same holds without multiplying
    // the difference by the scale.
    EXPECT_TRUE(torch::equal(value[0][pos], before[0][pos] + expected_change)) << "unscaled by std: " << with_stats;
    EXPECT_GT(expected_change.abs().max().item<float>(), 0.0f);
  }
}

TEST_F(LabellingTest, AblationHookInsideAPassLeavesOtherPositionsOfItsPointBitIdentical) {
  std::string id = add_model();
  auto sae = sae_always_firing({2});
  auto tokens = model().to_tokens("the cat sat on the mat");
  const std::string hook = testing::hook_of(SAE_LAYER);
  runtime::RunOptions plain;
  // Only this hook point is compared. In later layers attention carries the edit to following
  // positions, which would then rightly differ.
  plain.names_filter = runtime::NamesFilter(hook);
  plain.return_type = runtime::ReturnType::none;
  torch::Tensor base = model().run(tokens, plain).cache.at(hook);
  // Copied after the filter and return type are set, so the two runs differ in the hook alone.
  runtime::RunOptions hooked = plain;
  hooked.fwd_hooks = {{hook, [&](torch::Tensor v, const std::string&) {
                         // The arguments 2, 2 are the position and the feature index. The hook's
                         // result is also what the cache holds for this point, which is why the
                         // edit can be read from it.
                         return _sae_feature_ablate_hook(std::move(v), 2, 2, sae, id, SAE_LAYER);
                       }}};
  torch::Tensor edited = model().run(tokens, hooked).cache.at(hook);
  for (std::int64_t p = 0; p < base.size(1); ++p) {
    if (p == 2)
      EXPECT_FALSE(torch::equal(edited[0][p], base[0][p]));
    else
      EXPECT_TRUE(torch::equal(edited[0][p], base[0][p])) << p;
  }
}

TEST_F(LabellingTest, AblationHookRefusesAFeatureOutsideTheSae) {
  std::string id = add_model();
  // Position 0 exists in this tensor, so the feature index is the only thing that can be refused.
  torch::Tensor value = torch::randn({1, 3, D_MODEL});
  EXPECT_THROW(_sae_feature_ablate_hook(value, 0, N_FEATURES, random_sae(), id, SAE_LAYER), IndexError);
}

class CausalLabelCacheTest : public LabellingTest {
 protected:
  LlmServer llm;
};

TEST_F(CausalLabelCacheTest, CachedLabelsRunNoPassAndSendNoRequest) {
  std::string id = add_model();
  auto sae = sae_always_firing({1, 2});
  // Entries last as long as the process, so a fixed prompt could meet an entry from an earlier
  // repetition. The uuid makes the first call a miss.
  const std::string prompt = "cached labels " + uuid4();
  // Labelled without a client, so the placeholder is what gets stored. The next call has a client
  // and a waiting reply and still gets the placeholder.
  EXPECT_EQ(get_causal_label(1, prompt, model(), sae, std::nullopt, id), "feature_1");
  llm.reply("late label");
  // The tokenizer-less model fails any pass: a hit must not run one.
  EXPECT_EQ(get_causal_label(1, prompt, *no_tokenizer_, sae, llm.client(), id), "feature_1");
  EXPECT_EQ(llm.count(), 0u);

  // Another feature index is another key, so this call labels afresh and picks up the reply queued
  // above.
  EXPECT_EQ(get_causal_label(2, prompt, model(), sae, llm.client(), id), "late label");
  llm.reply("other label");
  EXPECT_EQ(get_causal_label(2, prompt, *no_tokenizer_, sae, llm.client(), id, SAE_LAYER), "late label")
      << "the configured layer given explicitly is the same entry";
  EXPECT_EQ(llm.count(), 1u);

  // The key holds the layer as resolved, SAE_LAYER, although the call that stored the entry passed
  // none.
  LabelKey key{2, md5_hex(prompt).substr(0, 8), id, SAE_LAYER};
  ASSERT_TRUE(_session_label_cache().count(key));
  EXPECT_EQ(_session_label_cache().at(key), "late label");
  // Layer 0 misses the cache, so the labeller goes on to the model without a tokenizer and fails
  // there. The error confirms that the earlier calls with this model were true hits.
  EXPECT_THROW(get_causal_label(2, prompt, *no_tokenizer_, sae, llm.client(), id, 0), RuntimeError)
      << "another layer is another entry, and labelling it needs a pass";
}

TEST_F(CausalLabelCacheTest, EmptyLabelsAreCachedToo) {
  std::string id = add_model();
  auto sae = sae_always_firing({0});
  const std::string prompt = "empty label " + uuid4();
  llm.reply("");
  EXPECT_EQ(get_causal_label(0, prompt, model(), sae, llm.client(), id), "");
  llm.reply("now a label");
  // A hit is decided by the key being present, not by the label having text. Otherwise features
  // with an empty label would send a request on each call.
  EXPECT_EQ(get_causal_label(0, prompt, model(), sae, llm.client(), id), "");
  EXPECT_EQ(llm.count(), 1u);
}

TEST_F(CausalLabelCacheTest, KeysAreModelIdAsGivenAndTheWholePromptsHash) {
  std::string first = add_model(), second = add_model();  // one model under two ids
  auto sae = sae_always_firing({3});
  std::string head = uuid4() + " ";
  while (unicode::length(head) < 512) head += "ab ";
  // Cut to exactly 512 code points, the part of a prompt that the labeller reads, so both tails
  // lie wholly beyond it. The uuid at the start keeps the prompts new to the cache.
  head = unicode::prefix(head, 512);
  const std::string prompt_a = head + "tail one", prompt_b = head + "tail two";

  get_causal_label(3, prompt_a, model(), sae, llm.client(), first);
  get_causal_label(3, prompt_a, model(), sae, llm.client(), second);
  EXPECT_EQ(llm.count(), 2u) << "two ids, two entries";
  get_causal_label(3, prompt_b, model(), sae, llm.client(), first);
  ASSERT_EQ(llm.count(), 3u) << "prompts differing after the cut are separate entries";
  auto requests = llm.requests();
  EXPECT_EQ(requests[0]["messages"], requests[2]["messages"]) << "labelled from the same first 512 characters";
  // The second prompt has its own entry by now, so the count stays at three.
  get_causal_label(3, prompt_b, model(), sae, llm.client(), first);
  EXPECT_EQ(llm.count(), 3u);
}

TEST_F(CausalLabelCacheTest, ErrorsReachTheCallerAndCacheNothing) {
  std::string id = add_model();
  const std::string prompt = "errors " + uuid4();
  EXPECT_THROW(get_causal_label(0, prompt, model(), random_sae(), std::nullopt, "no-such-model"), ValueError);
  // The id is known but names no layer, so the key cannot be built and the error comes before
  // labelling starts.
  std::string without_layer = add_model({{"sae_layer", nullptr}});
  EXPECT_THROW(get_causal_label(0, prompt, model(), random_sae(), std::nullopt, without_layer), KeyError);
  // Taken just before the call that gets as far as the model, so the comparison shows that an
  // error during labelling leaves no entry behind.
  auto size = _session_label_cache().size();
  EXPECT_THROW(get_causal_label(0, prompt, *no_tokenizer_, random_sae(), std::nullopt, id), RuntimeError);
  EXPECT_EQ(_session_label_cache().size(), size);
}

// Plays the feature-explanation service.
class ExplanationServer {
 public:
  ExplanationServer() {
    // The pattern takes slashes too, since a slug may contain them. The handler runs on the
    // server's side while the test waits for its answer, so a test sets status, body and hold
    // before it makes the call.
    server_.server().Get(R"(/api/feature/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      paths.push_back(req.path);
      if (hold) {
        // Waits at most 2000 times 10 ms, about 20 seconds, so the handler ends even if the test
        // never releases it.
        for (int i = 0; i < 2000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  std::vector<std::string> paths;
  int status = 200;
  std::string body;
  bool hold = false;
  // Atomic because the test sets it while the handler is polling it, unlike the fields set before
  // the request.
  std::atomic<bool> released{false};

 private:
  // Declared last and therefore destroyed first, before the fields that its handler uses.
  tarnix::testing::LocalHttpServer server_;
};

class NeuronpediaTest : public LabellingTest {
 protected:
  void SetUp() override {
    LabellingTest::SetUp();
    // The added slash has to be dropped by the setter; otherwise the paths recorded by the server
    // would begin with two.
    set_NEURONPEDIA_BASE_URL(service.url() + "/");
    id = add_model({{"sae_source", "neuronpedia"}, {"neuronpedia_slug", "llama3.1-8b/15-res"}});
  }
  void TearDown() override {
    // The address outlives the fixture, so without this later tests would call a server that is
    // gone.
    set_NEURONPEDIA_BASE_URL(DEFAULT_NEURONPEDIA_BASE_URL);
    LabellingTest::TearDown();
  }
  // The label through get_causal_label with a model that cannot run and a client: neither may be used.
  std::string label(std::int64_t fi) {
    // A new prompt on each call gives a new cache key, so each case in a loop reaches the server.
    return get_causal_label(fi, "neuronpedia " + uuid4(), *no_tokenizer_, random_sae(), llm.client(), id);
  }
  ExplanationServer service;
  LlmServer llm;
  std::string id;
};

TEST_F(NeuronpediaTest, AnswersAndTheirLabels) {
  // `line` says whether a printed error line is expected. An empty description falls back to the
  // label, and with neither the placeholder results. Missing, null or empty explanations and a
  // status other than 200 are ordinary outcomes and stay silent, while a body that is not JSON or
  // has the wrong shape prints one line.
  struct Case {
    int status;
    std::string body;
    std::string label;
    bool line;
  } cases[] = {
      {200, R"({"explanations":[{"description":"plural nouns","label":"x"},{"description":"second"}]})", "plural nouns", false},
      {200, R"({"explanations":[{"description":"","label":"fallback label"}]})", "fallback label", false},
      {200, R"({"explanations":[{"label":"only a label"}]})", "only a label", false},
      {200, R"({"explanations":[{"description":""}]})", "feature_7", false},
      {200, R"({"explanations":[]})", "feature_7", false},
      {200, R"({"explanations":null})", "feature_7", false},
      {200, R"({"index":7})", "feature_7", false},
      {404, R"({"error":"not found"})", "feature_7", false},
      {200, "not json", "feature_7", true},
      {200, R"([{"description":"a list"}])", "feature_7", true},
      {200, R"({"explanations":["text"]})", "feature_7", true},
  };
  for (const auto& c : cases) {
    service.status = c.status;
    service.body = c.body;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(label(7), c.label) << c.body;
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.line) {
      EXPECT_EQ(out.rfind("[label/neuronpedia] feature 7: ", 0), 0u) << c.body << " printed " << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(out, "") << c.body;
    }
  }
  // One request per case: no answer came from the cache and none was asked for twice.
  ASSERT_EQ(service.paths.size(), std::size(cases));
  EXPECT_EQ(service.paths[0], "/api/feature/llama3.1-8b/15-res/7");
  EXPECT_EQ(llm.count(), 0u);
}

TEST_F(NeuronpediaTest, ATimeOutAfterEightSecondsPrintsOneLine) {
  service.hold = true;
  service.body = R"({"explanations":[{"description":"too late"}]})";
  ::testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  // The held answer would be a good description, so the placeholder can only come from giving up
  // on the wait.
  std::string got = label(9);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Released before the checks, so that the handler finishes soon and does not hold up the end of
  // the test.
  service.released = true;
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, "feature_9");
  EXPECT_EQ(out.rfind("[label/neuronpedia] feature 9: ", 0), 0u) << out;
  // A tenth of a second of slack below the eight seconds allows for timer differences. The upper
  // bound is loose, to tolerate a busy machine.
  EXPECT_GE(seconds, 7.9);
  EXPECT_LT(seconds, 20.0);
}

TEST_F(NeuronpediaTest, NoSlugMeansNoRequest) {
  for (Record slug : {Record(nullptr), Record("")}) {
    std::string bare = add_model({{"sae_source", "neuronpedia"}, {"neuronpedia_slug", slug}});
    ::testing::internal::CaptureStdout();
    // Called directly, because get_causal_label would turn the missing result into a placeholder
    // and hide the difference. A null slug and an empty one behave alike.
    EXPECT_EQ(_fetch_neuronpedia_label(3, bare), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_TRUE(service.paths.empty());
}

TEST(NeuronpediaBaseUrl, DefaultsToThePublicServiceAndDropsTrailingSlashes) {
  // Holds only while tests that ran earlier in this process have put the default back, as the
  // Neuronpedia fixture does when it is torn down.
  EXPECT_EQ(NEURONPEDIA_BASE_URL(), DEFAULT_NEURONPEDIA_BASE_URL);
  set_NEURONPEDIA_BASE_URL("http://127.0.0.1:9//");
  // Both trailing slashes are gone, not just one.
  EXPECT_EQ(NEURONPEDIA_BASE_URL(), "http://127.0.0.1:9");
  set_NEURONPEDIA_BASE_URL(DEFAULT_NEURONPEDIA_BASE_URL);
}

}  // namespace
}  // namespace tarnix::compute::lumscope
