/*
 * Exercises chat generation, noise tracing, prompt attribution and the logit lens on three tiny
 * random models registered under a temporary TARNIX_HOME. Tests that need known probabilities call
 * fixed_logits, which overwrites weights of the instance the model service holds; the functions
 * under test fetch that same instance by id and so see the change. TearDown reloads the registry
 * after each test, which drops the changed instance. Reference distributions come from own_probs,
 * a plain full forward pass, and must be taken after the weights are set. Tests that run the
 * binary use another process, which sees the files and not weights changed in memory.
 */
#include "compute/pathsift/pathsift.h"

#include <gtest/gtest.h>
#include <torch/cuda.h>
#include <torch/types.h>
#include <torch/utils.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/numbers.h"
#include "core/testing/run_command.h"
#include "core/unicode.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::compute::pathsift {
namespace {

namespace fs = std::filesystem;
using runtime::HookedTransformer;

// Registered fixture models: "tiny" (3 layers, untied unembedding, the small tokenizer with a
// chat template), "plain" (no chat template) and "blank" (an empty one). Their weights are
// drawn wide enough that noise moves next-token distributions far.
class PathsiftTest : public ::testing::Test {
 protected:
  // Writes the model folders, then edits two tokenizer configs, then writes models.json, and
  // reloads the registry last, so that the service reads a finished set of files under the new
  // TARNIX_HOME.
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("tarnix-pathsift-" + uuid4()));
    fs::create_directories(*root_ / "home");
    ::setenv("TARNIX_HOME", (*root_ / "home").c_str(), 1);
    // Passes of these tiny models are fastest on one thread, and a shared machine's load
    // makes a team of threads wait far longer than the work takes.
    ::setenv("TARNIX_NUM_THREADS", "1", 0);
    // The unembedding is untied so that fixed_logits can zero the embeddings and leave W_U as it
    // was; noise added to the embeddings reaches the logits through W_U.
    runtime::testing::RandomLlamaOptions options{.n_layers = 3, .d_model = 64, .d_mlp = 128, .d_vocab = 512,
                                                 .tie_word_embeddings = false, .seed = 11, .init_std = 0.3};
    Record registry = Record::object();
    // The three folders share options and seed and differ only in the chat template edited below.
    for (const char* id : {"tiny", "plain", "blank"}) {
      fs::path folder = runtime::testing::write_random_llama(*root_ / id, options);
      registry[id] = {{"path", folder.string()}};
    }
    // Null removes the key and "" keeps it with an empty value: the two ways a tokenizer can be
    // without a usable template.
    set_chat_template(*root_ / "plain", nullptr);
    set_chat_template(*root_ / "blank", "");
    atomic_write(*root_ / "home" / "models.json", registry.dump());
    keelyard::reload_registry();
  }
  static void TearDownTestSuite() {
    // Lets go of the held model before its folder is deleted.
    keelyard::reload_registry();
    fs::remove_all(*root_);
    delete root_;
  }
  // Tests change the held model's weights: every test starts from the files.
  void TearDown() override { keelyard::reload_registry(); }

  // Rewrites one key of the tokenizer's config and keeps the others; a null value erases the key.
  static void set_chat_template(const fs::path& folder, const Record& value) {
    Record config = read_json_file(folder / "tokenizer_config.json");
    if (value.is_null())
      config.erase("chat_template");
    else
      config["chat_template"] = value;
    atomic_write(folder / "tokenizer_config.json", config.dump());
  }

  // Makes the model's clean logits exactly `logits` (zero elsewhere) at every position: zero
  // embeddings keep the residual stream at zero. Noised embeddings add the unembedding of
  // whatever residual they give, so a token made near-certain here loses probability to noise.
  static keelyard::ModelHandle fixed_logits(const std::map<std::int64_t, double>& logits,
                                            const std::string& id = "tiny") {
    // This handle points at the service's shared instance, so writes through it are what run_chat,
    // run_trace and the others will compute with.
    keelyard::ModelHandle model = keelyard::load_model(id);
    // Autograd refuses in-place writes to a leaf tensor that requires a gradient; the guard lifts
    // that for this scope.
    torch::NoGradGuard no_grad;
    model->W_E().zero_();
    model->b_U().zero_();
    // b_U()[token] is a view, so fill_ writes into the bias itself. A single bias of 50 gives its
    // token e^50 / (e^50 + 511), which leaves about 1e-19 for all others together, so sampling is
    // as good as fixed. A bias of 10 gives about 0.9773.
    for (const auto& [token, value] : logits) model->b_U()[token].fill_(value);
    return model;
  }

  static std::int64_t token_id(const HookedTransformer& model, const std::string& text) {
    std::vector<std::int64_t> ids = model.tokenizer().encode(text, false);
    // Non-fatal, since a fatal assertion cannot be used in a function that returns a value; at(0)
    // below still throws when there is no id at all.
    EXPECT_EQ(ids.size(), 1u) << text;
    return ids.at(0);
  }

  // Takes the move-only stream by value and runs it to its end.
  static std::vector<std::string> pieces(ChatStream stream) {
    std::vector<std::string> out;
    for (const std::string& piece : stream) out.push_back(piece);
    return out;
  }

  // The model's own next-token distribution at the last position of text.
  static torch::Tensor own_probs(const std::string& text, const std::string& id = "tiny") {
    // Tokens include BOS, so even an empty text has one position to read. The result reflects the
    // weights at the time of the call.
    keelyard::ModelHandle model = keelyard::load_model(id);
    return torch::softmax(model->forward(model->to_tokens(text))[0][-1], -1);
  }

  static fs::path* root_;
};

fs::path* PathsiftTest::root_ = nullptr;

// Gives the keys in the record's own order, so comparing with a list checks the order of the
// fields as well as their names.
std::vector<std::string> keys(const Record& record) {
  std::vector<std::string> out;
  for (const auto& [key, value] : record.items()) out.push_back(key);
  return out;
}

// ---------------------------------------------------------------- device, chat prompt

TEST_F(PathsiftTest, DeviceAndDtypeFollowCudaAvailability) {
  const bool cuda = torch::cuda::is_available();
  EXPECT_EQ(DEVICE(), cuda ? "cuda" : "cpu");
  EXPECT_EQ(DTYPE(), cuda ? torch::kBFloat16 : torch::kFloat32);
}

TEST_F(PathsiftTest, FormatPromptWrapsOneUserMessageWhenThereIsATemplate) {
  EXPECT_EQ(_format_prompt(*keelyard::load_model("tiny"), "hello there"),
            "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nhello there<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
  // The blanks around the prompt show that it is handed back untouched, not stripped.
  for (const char* id : {"plain", "blank"})
    EXPECT_EQ(_format_prompt(*keelyard::load_model(id), " hello there "), " hello there ") << id;
}

// The constants and the chat prompt are operations too, called by name like the others.
TEST_F(PathsiftTest, ConstantsAndChatPromptThroughTheCommandLine) {
  const bool cuda = torch::cuda::is_available();
  struct Case {
    const char* op;
    Record args;
    Record result;
  } cases[] = {
      {"DEVICE", Record::object(), cuda ? "cuda" : "cpu"},
      {"DTYPE", Record::object(), cuda ? "bfloat16" : "float32"},
      {"_format_prompt", {{"prompt", "hello there"}, {"model_id", "tiny"}},
       "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nhello there<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"_format_prompt", {{"prompt", " hello there "}, {"model_id", "plain"}}, " hello there "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The single quotes keep the JSON one shell argument, so no case may contain a single quote.
    auto r = tarnix::testing::run_tarnix(std::string("call pathsift ") + c.op + " --args '" + c.args.dump() + "'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Record::parse(r.out), c.result);
  }
  auto unknown = tarnix::testing::run_tarnix(R"(call pathsift _format_prompt --args '{"prompt": "hi", "model_id": "nope"}')");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err.rfind("ValueError: ", 0), 0u) << unknown.err;
}

// ---------------------------------------------------------------- generation

TEST_F(PathsiftTest, ReplyRunsExactlyMaxNewTokensWithoutEndOfSequence) {
  // The id is looked up on the untouched model first; evaluating the argument finishes before
  // fixed_logits changes any weight.
  auto model = fixed_logits({{token_id(*keelyard::load_model("tiny"), " a"), 50.0}});
  // The four ids are decoded together and stripped, so the first blank is lost here while each
  // streamed piece below keeps its own.
  EXPECT_EQ(run_chat("hi", "tiny", 4), "a a a a");
  EXPECT_EQ(pieces(stream_chat("hi", "tiny", 4)), std::vector<std::string>(4, " a"));
}

TEST_F(PathsiftTest, EndOfSequenceAtTheFirstStepGivesNothing) {
  auto model = keelyard::load_model("tiny");
  fixed_logits({{*model->tokenizer().eos_token_id(), 50.0}});
  // Up to 200 tokens are allowed, so the empty reply comes from the end-of-sequence id and not
  // from the limit.
  EXPECT_EQ(run_chat("hi", "tiny"), "");
  EXPECT_TRUE(pieces(stream_chat("hi", "tiny")).empty());
}

TEST_F(PathsiftTest, OtherSpecialTokensAreSkippedInTheReplyAndEmptyInTheStream) {
  auto model = keelyard::load_model("tiny");
  fixed_logits({{*model->tokenizer().token_to_id("<|start_header_id|>"), 50.0}});
  EXPECT_EQ(run_chat("hi", "tiny", 3), "");
  // Each skipped token still yields a piece, so an empty string does not mean that the stream has
  // ended; only an absent value does.
  EXPECT_EQ(pieces(stream_chat("hi", "tiny", 3)), std::vector<std::string>(3, ""));
}

TEST_F(PathsiftTest, TemperatureZeroOrBelowStillSamples) {
  auto model = keelyard::load_model("tiny");
  const std::int64_t a = token_id(*model, " a"), b = token_id(*model, " b");
  // Both temperatures are raised to 1e-06, which turns the two biases into 5000000 against 0
  // elsewhere: each tied token gets one half and the rest nothing. A negative temperature used as
  // it is would turn the order round and favour the other tokens.
  fixed_logits({{a, 5.0}, {b, 5.0}});  // a tie: the arg-max would always give " a"
  for (double temperature : {0.0, -1.0}) {
    std::set<std::string> seen;
    for (const std::string& piece : stream_chat("hi", "tiny", 40, temperature)) seen.insert(piece);
    // Forty even draws all give the same token with a chance of 2 * 0.5^40, about 2e-12, so a
    // failure points at the sampling and not at bad luck.
    EXPECT_EQ(seen, (std::set<std::string>{" a", " b"})) << temperature;
    std::string reply = run_chat("hi", "tiny", 40, temperature);
    EXPECT_NE(reply.find('a'), std::string::npos);
    EXPECT_NE(reply.find('b'), std::string::npos);
  }
}

TEST_F(PathsiftTest, NoNewTokensStillFetchesTheModel) {
  for (int max_new_tokens : {0, -3}) {
    // Dropping the held model first means that "tiny" can be reported below only if run_chat
    // fetched it.
    keelyard::reload_registry();
    EXPECT_EQ(run_chat("hi", "tiny", max_new_tokens), "");
    EXPECT_EQ(keelyard::loaded_model_id(), "tiny");
    // Another id than above, so that the fetch by the stream shows as a change of the held model.
    EXPECT_TRUE(pieces(stream_chat("hi", "plain", max_new_tokens)).empty());
    EXPECT_EQ(keelyard::loaded_model_id(), "plain");
  }
}

TEST_F(PathsiftTest, StreamWorksOnlyWhenAskedAndMayBeDropped) {
  {
    ChatStream stream = stream_chat("hi", "plain", 5);
    // No model is held when a test starts, so this shows that making the stream has not asked the
    // service for one.
    EXPECT_EQ(keelyard::loaded_model_id(), std::nullopt);
    ASSERT_TRUE(stream.next().has_value());
    EXPECT_EQ(keelyard::loaded_model_id(), "plain");
  }  // dropped after one piece

  // An unknown id goes unnoticed until the first request, because the stream does no work before
  // it.
  ChatStream unknown = stream_chat("hi", "no-such-model");
  EXPECT_THROW(unknown.next(), ValueError);
  EXPECT_EQ(unknown.next(), std::nullopt);  // the error ended it
  // run_chat is not lazy, so the same mistake surfaces in the call itself.
  EXPECT_THROW(run_chat("hi", "no-such-model"), ValueError);
}

TEST_F(PathsiftTest, SampledReplyHasNoSurroundingWhitespace) {
  // Sampling is unseeded and the weights are random, so every round sees another reply; the
  // property must hold for any text, the empty one included.
  for (int i = 0; i < 5; ++i) {
    std::string reply = run_chat("hello", "tiny", 12, 1.5);
    EXPECT_EQ(reply, unicode::strip(reply));
  }
}

// ---------------------------------------------------------------- tracing

TEST_F(PathsiftTest, TraceHasOneRecordPerLayerAndRestoringTheLastLayerGivesTheBaseline) {
  const std::string prompt = "the cat sat on the mat";
  auto model = keelyard::load_model("tiny");
  // Takes the first id only, the same rule run_trace uses for its target, so it does not matter
  // into how many tokens " cat" is split.
  const std::int64_t target = model->to_tokens(" cat", false)[0][0].item<std::int64_t>();
  fixed_logits({{target, 10.0}});
  // Taken after fixed_logits, since the baseline of the trace is computed with the same changed
  // weights.
  const torch::Tensor clean = own_probs(prompt);

  // Four noise runs on three layers make 1 + 4 * (3 + 1) = 17 passes.
  Record records = run_trace(prompt, " cat", "tiny", 3.0, 4);
  ASSERT_EQ(records.size(), 3u);
  std::set<std::int64_t> layers;
  for (const Record& r : records) {
    EXPECT_EQ(keys(r), (std::vector<std::string>{"layer", "baseline_prob", "corrupted_prob", "corruption_effect", "drop",
                                                 "attn_drop", "mlp_drop", "patched_prob", "attn_patched_prob",
                                                 "mlp_patched_prob"}));
    layers.insert(r["layer"].get<std::int64_t>());
    for (const char* zero : {"attn_drop", "mlp_drop", "attn_patched_prob", "mlp_patched_prob"}) {
      // The placeholders must be stored as 0.0: an integer 0 would compare equal as a number but
      // print differently.
      EXPECT_TRUE(r[zero].is_number_float()) << zero;
      EXPECT_EQ(r[zero].get<double>(), 0.0) << zero;
    }
    // These values describe the prompt as a whole and are shared by every layer's record.
    for (const char* same : {"baseline_prob", "corrupted_prob", "corruption_effect"})
      EXPECT_EQ(r[same], records[0][same]) << same;
    EXPECT_GE(r["drop"].get<double>(), 0.0);
  }
  EXPECT_EQ(layers, (std::set<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(records[0]["baseline_prob"].get<double>(), round_places(clean[target].item<double>(), 4));
  for (std::size_t i = 1; i < records.size(); ++i)
    EXPECT_GE(records[i - 1]["drop"].get<double>(), records[i]["drop"].get<double>());

  // The records are ordered by drop, so layer 2 has to be searched for.
  const Record& last = *std::find_if(records.begin(), records.end(), [](const Record& r) { return r["layer"] == 2; });
  // After the last block only the final norm and the unembedding remain, and they work on each
  // position alone. Putting back the clean last position there gives the clean logits, so drop is
  // (baseline - corrupted) / (baseline - corrupted) = 1.
  EXPECT_EQ(last["patched_prob"], last["baseline_prob"]);
  // A condition for the next line: if noise did not lower the target's probability, patched -
  // corrupted would not be positive and drop would be 0.0 instead of 1.0.
  ASSERT_GT(last["corruption_effect"].get<double>(), 0.001) << "the noise should lower the arg-max token";
  EXPECT_EQ(last["drop"].get<double>(), 1.0);
}

TEST_F(PathsiftTest, TraceWithoutNoiseKeepsLayerOrderForItsEqualDrops) {
  // Noise times 0 leaves the embeddings clean, so all passes agree and each drop is 0 / 1e-06 = 0.
  // The order 0, 1, 2 then rests on the stable sort alone.
  Record records = run_trace("the cat sat", " a", "tiny", 0.0, 2);
  ASSERT_EQ(records.size(), 3u);
  for (std::int64_t layer = 0; layer < 3; ++layer) {
    const Record& r = records[static_cast<std::size_t>(layer)];
    EXPECT_EQ(r["layer"], layer);
    EXPECT_EQ(r["drop"].get<double>(), 0.0);
    EXPECT_EQ(r["corrupted_prob"], r["baseline_prob"]);
    EXPECT_EQ(r["patched_prob"], r["baseline_prob"]);
  }
}

TEST_F(PathsiftTest, TraceTargetsTheFirstTokenOfTheTargetText) {
  auto model = keelyard::load_model("tiny");
  const std::string target = " quiet zebra";
  const std::string first = model->to_str_tokens(target, false).at(0);
  // The target must split into several tokens, or the test could not tell its first token from the
  // whole text.
  ASSERT_NE(first, target);
  const std::string prompt = "hello";
  // The baseline comes from the clean pass and does not depend on the noise, so one run is enough
  // and any record would do.
  EXPECT_EQ(run_trace(prompt, target, "tiny", 1.0, 1)[0]["baseline_prob"],
            round_places(own_probs(prompt)[token_id(*model, first)].item<double>(), 4));
  // The empty prompt is traced at the BOS token alone.
  EXPECT_EQ(run_trace("", target, "tiny", 1.0, 1)[0]["baseline_prob"],
            round_places(own_probs("")[token_id(*model, first)].item<double>(), 4));
}

TEST_F(PathsiftTest, TraceErrors) {
  EXPECT_THROW(run_trace("the cat", "", "tiny"), IndexError);
  EXPECT_THROW(run_trace("the cat", " a", "tiny", 3.0, 0), ZeroDivisionError);
  // A negative count is refused just like 0.
  EXPECT_THROW(run_trace("the cat", " a", "tiny", 3.0, -2), ZeroDivisionError);
  EXPECT_THROW(run_trace("the cat", " a", "no-such-model"), ValueError);
}

TEST_F(PathsiftTest, NoiseHelpers) {
  auto model = keelyard::load_model("tiny");
  torch::Tensor tokens = model->to_tokens("the cat sat");
  torch::Tensor embeds = _get_embeds(tokens, "tiny");
  EXPECT_EQ(embeds.sizes(), (std::vector<std::int64_t>{1, tokens.size(1), 64}));
  EXPECT_FALSE(embeds.requires_grad());
  // Position 0 is BOS, so this compares the first token of the text with its row of W_E.
  EXPECT_TRUE(torch::equal(embeds[0][1], model->W_E()[tokens[0][1].item<std::int64_t>()]));

  torch::Tensor all = _corrupt_all(tokens, 1.0, "tiny");
  // any(-1) gives one flag per position and all() asks for each of them, so an untouched BOS
  // position would fail.
  EXPECT_TRUE((all - embeds).ne(0).any(-1).all().item<bool>()) << "every position is noised";
  // The helpers take new draws on each call, so code that needs the same noise twice must keep the
  // tensor.
  EXPECT_FALSE(torch::equal(all, _corrupt_all(tokens, 1.0, "tiny"))) << "fresh noise per call";

  torch::Tensor one = _corrupt_single_pos(tokens, 2, 1.0, "tiny");
  // One flag per position of the only batch row; the count and then the flag at 2 show that this
  // position changed and no other.
  torch::Tensor changed = (one - embeds).ne(0).any(-1)[0];
  ASSERT_EQ(changed.sum().item<std::int64_t>(), 1);
  EXPECT_TRUE(changed[2].item<bool>());
  // With n tokens the positions run from 0 to n - 1, so n is the first one outside.
  EXPECT_THROW(_corrupt_single_pos(tokens, tokens.size(1), 1.0, "tiny"), IndexError);
}

TEST_F(PathsiftTest, RestorationHookPutsBackTheCleanLastPositionOfEveryBatchRow) {
  auto model = keelyard::load_model("tiny");
  torch::Tensor tokens = model->to_tokens("the cat sat");
  runtime::CacheResult clean = model->run_with_cache(tokens);
  torch::Tensor noisy = _corrupt_all(tokens, 1.0, "tiny");
  runtime::FwdHooks hooks = make_hooks(noisy, 1, clean.cache);
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].first, "hook_embed");
  EXPECT_EQ(hooks[1].first, "blocks.1.hook_resid_post");
  // Zeros go in, so an equal result can only come from the stored noisy embeddings and not from
  // the activation.
  EXPECT_TRUE(torch::equal(hooks[0].second(torch::zeros_like(noisy), "hook_embed"), noisy));

  // Two batch rows against a clean cache of one row: the hook has to spread its single vector over
  // both.
  torch::Tensor v = torch::randn({2, tokens.size(1), 64});
  // The hook writes into v, so the earlier positions need a copy taken beforehand; comparing with
  // v itself would prove nothing.
  torch::Tensor before = v.clone();
  torch::Tensor out = hooks[1].second(v, "blocks.1.hook_resid_post");
  const torch::Tensor& resid = clean.cache["blocks.1.hook_resid_post"];
  for (int row = 0; row < 2; ++row) EXPECT_TRUE(torch::equal(out[row][-1], resid[0][-1]));
  // The hook must leave all positions before the last alone, or it would restore more than one
  // position's state.
  EXPECT_TRUE(torch::equal(out.narrow(1, 0, tokens.size(1) - 1), before.narrow(1, 0, tokens.size(1) - 1)));
  EXPECT_TRUE(torch::equal(v, out)) << "written in place";
}

// ---------------------------------------------------------------- prompt attribution

TEST_F(PathsiftTest, TokenPositionOfAPromptWord) {
  auto model = keelyard::load_model("tiny");
  // Counts BOS and subtracts one, which gives the position of the prefix's last token.
  auto bos_len = [&](const std::string& prefix) { return model->to_tokens(prefix).size(1) - 1; };
  // The expected prefixes follow the sum of word lengths plus one each, not the real place of the
  // word. In "the  cat sat", word 2 has 4 + 4 = 8 code points before it, which is "the  cat"
  // without the blank after it. In "  lead in", word 1 has 5, giving "  lea". For "héllo wörld"
  // the count is 6 code points; counting bytes would lose the blank, since é takes two.
  struct Case {
    std::string prompt;
    std::int64_t word_idx;
    std::optional<std::int64_t> pos;
  } cases[] = {
      {"the cat sat", 0, 0},  // the BOS position
      {"the cat sat", 1, bos_len("the ")},
      {"the cat sat", 2, bos_len("the cat ")},
      {"the cat sat", 3, std::nullopt},
      {"the cat sat", -1, std::nullopt},
      {"the  cat sat", 2, bos_len("the  cat")},     // other whitespace shifts the prefix
      {"héllo wörld", 1, bos_len("héllo ")},         // lengths in code points
      {"  lead in", 1, bos_len("  lea")},
      {"", 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(get_token_pos(c.word_idx, c.prompt, *model), c.pos) << c.prompt << " " << c.word_idx;
}

TEST_F(PathsiftTest, AttributionScoresRelativeToTheStrongestPromptWord) {
  const std::string prompt = "the cat sat on the mat", response = "it was a cat";
  // Eight entries for a prompt of six words: index 7 has a text to report but no position in the
  // prompt, so it scores 0.0 without being an error.
  const std::vector<std::string> prompt_tokens = {"the", "cat", "sat", "on", "the", "mat", "extra6", "extra7"};
  // " a " is reported with its blanks, while its probability is read for " a", the stripped text
  // after one blank.
  const std::vector<std::string> response_tokens = {"it", "was", " a ", "cat"};
  const std::vector<std::int64_t> sig_prompt = {2, 0, 7, 5, 2};  // 7: past the prompt's six words
  auto model = keelyard::load_model("tiny");
  fixed_logits({{model->to_tokens(" cat", false)[0][0].item<std::int64_t>(), 10.0}});
  // Of the five chosen prompt entries, 2, 0, 5 and the second 2 are noised, so this takes 1 + 3 *
  // 4 = 13 passes. The repeated 2 must still end with one shared score.
  Record report = run_prompt_attribution(prompt, response, prompt_tokens, response_tokens, sig_prompt, {3, 2, 3},
                                         "tiny", 10.0, 3);
  ASSERT_EQ(keys(report), std::vector<std::string>{"attributions"});
  const Record& attributions = report["attributions"];
  // Fatal, since both entries are indexed right after it.
  ASSERT_EQ(attributions.size(), 2u);  // index 3 once, at its first place
  EXPECT_EQ(attributions[0]["response_ti"], 3);
  EXPECT_EQ(attributions[1]["response_ti"], 2);
  EXPECT_EQ(attributions[1]["response_token"], " a ");

  // Response words are all read at the end of this one context, not each at its own place in the
  // response.
  const torch::Tensor clean = own_probs(prompt + "\n" + response);
  std::vector<double> max_raws;
  for (const Record& a : attributions) {
    EXPECT_EQ(keys(a), (std::vector<std::string>{"response_ti", "response_token", "baseline_prob", "prompt_scores"}));
    const std::string word = " " + unicode::strip(a["response_token"].get<std::string>());
    EXPECT_EQ(a["baseline_prob"], round_places(clean[model->to_tokens(word, false)[0][0].item<std::int64_t>()].item<double>(), 4));

    const Record& scores = a["prompt_scores"];
    // One score for each entry given, with the repeated 2 and the unplaced 7 included.
    ASSERT_EQ(scores.size(), sig_prompt.size());
    double max_raw = 0.0;
    std::map<std::int64_t, std::vector<double>> raws;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      const Record& s = scores[i];
      EXPECT_EQ(keys(s), (std::vector<std::string>{"prompt_ti", "prompt_token", "score", "raw_score"}));
      EXPECT_EQ(s["prompt_token"], prompt_tokens.at(s["prompt_ti"].get<std::size_t>()));
      EXPECT_GE(s["raw_score"].get<double>(), 0.0);
      // Finds the word's own maximum, because scores are relative within one response word and
      // cannot be compared between two of them.
      max_raw = std::max(max_raw, s["raw_score"].get<double>());
      raws[s["prompt_ti"]].push_back(s["raw_score"]);
      if (i > 0) EXPECT_GE(scores[i - 1]["score"].get<double>(), s["score"].get<double>());
    }
    EXPECT_EQ(raws[7], (std::vector<double>{0.0}));
    EXPECT_EQ(raws[2].size(), 2u);
    EXPECT_EQ(raws[2][0], raws[2][1]) << "a repeated index carries one raw score";
    for (const Record& s : scores) {
      // The quotient uses raw scores already rounded to 4 places, so it can be rebuilt exactly
      // from the report: raw 0.1 under a maximum of 0.4 gives 0.25. When no raw score is positive
      // the divisor is 1e-06 and every score stays 0.0.
      const double expected = max_raw > 0.0 ? round_places(s["raw_score"].get<double>() / max_raw, 4) : 0.0;
      EXPECT_EQ(s["score"].get<double>(), expected);
      if (max_raw > 0.0 && s["raw_score"].get<double>() == max_raw) EXPECT_EQ(s["score"].get<double>(), 1.0);
    }
    max_raws.push_back(max_raw);
  }
  EXPECT_GT(max_raws[0], 0.1) << "noise lowers the near-certain \" cat\"";
  // The token's clean probability is 1 / (e^10 + 511), about 0.000044, so even losing all of it
  // rounds to 0.0.
  EXPECT_EQ(max_raws[1], 0.0) << "\" a\" starts below 0.00005";
}

TEST_F(PathsiftTest, AttributionKeepsEqualScoresInTheGivenOrder) {
  // Every chosen prompt index lies past the prompt's words: nothing is noised, all score 0.0.
  for (int n_noise_runs : {5, 0}) {
    // The prompt has two words, so indices 2 to 4 have no position, though the five prompt_tokens
    // still name them. With nothing to noise, even 0 runs divide nothing and raise no error.
    Record report = run_prompt_attribution("one two", "three", {"a", "b", "c", "d", "e"}, {"three"}, {4, 2, 3, 2}, {0},
                                           "tiny", 3.0, n_noise_runs);
    const Record& scores = report["attributions"].at(0)["prompt_scores"];
    std::vector<std::int64_t> order;
    for (const Record& s : scores) {
      order.push_back(s["prompt_ti"]);
      EXPECT_EQ(s["score"].get<double>(), 0.0);
      EXPECT_EQ(s["raw_score"].get<double>(), 0.0);
    }
    // With equal scores the stable sort keeps the given order, repeats included.
    EXPECT_EQ(order, (std::vector<std::int64_t>{4, 2, 3, 2}));
  }
}

TEST_F(PathsiftTest, AttributionWithoutResponseWordsIsEmpty) {
  Record report = run_prompt_attribution("the cat", "sat", {"the", "cat"}, {"sat"}, {0, 1}, {}, "tiny");
  EXPECT_EQ(report.dump(), R"({"attributions":[]})");
}

TEST_F(PathsiftTest, AttributionErrors) {
  const std::vector<std::string> words = {"the", "cat"};
  EXPECT_THROW(run_prompt_attribution("the cat", "sat", words, {"sat"}, {0}, {1}, "tiny"), IndexError);
  // -1 is outside the list; it does not mean the last response word.
  EXPECT_THROW(run_prompt_attribution("the cat", "sat", words, {"sat"}, {0}, {-1}, "tiny"), IndexError);
  // Word 1 does exist in the prompt, so its passes run first; the error comes only when its text
  // is looked up in the shorter prompt_tokens.
  EXPECT_THROW(run_prompt_attribution("the cat", "sat", {"the"}, {"sat"}, {0, 1}, {0}, "tiny", 3.0, 1), IndexError);
  // The chosen word has to be one that gets noised, as 0 runs fail only then.
  EXPECT_THROW(run_prompt_attribution("the cat", "sat", words, {"sat"}, {1}, {0}, "tiny", 3.0, 0), ZeroDivisionError);
  EXPECT_THROW(run_prompt_attribution("the cat", "sat", words, {"sat"}, {1}, {0}, "no-such-model"), ValueError);
}

// ---------------------------------------------------------------- logit lens

TEST_F(PathsiftTest, LensLastLayerIsTheModelsOwnTopK) {
  const std::string prompt = "the cat sat on";
  Record records = run_logit_lens(prompt, "tiny", 4);
  ASSERT_EQ(records.size(), 3u);
  for (std::int64_t layer = 0; layer < 3; ++layer) {
    const Record& r = records[static_cast<std::size_t>(layer)];
    EXPECT_EQ(keys(r), (std::vector<std::string>{"layer", "top_tokens"}));
    EXPECT_EQ(r["layer"], layer);
    ASSERT_EQ(r["top_tokens"].size(), 4u);
    for (const Record& t : r["top_tokens"]) EXPECT_EQ(keys(t), (std::vector<std::string>{"token", "prob"}));
  }
  auto model = keelyard::load_model("tiny");
  auto [probs, ids] = own_probs(prompt).topk(4);
  // For the last layer, the lens applies the same final norm and unembedding as the model itself,
  // so its list must match the model's own top tokens.
  const Record& top = records[2]["top_tokens"];
  for (std::int64_t k = 0; k < 4; ++k) {
    EXPECT_EQ(top[k]["token"], model->to_string(std::vector<std::int64_t>{ids[k].item<std::int64_t>()}));
    // Two nearly equal values can round to neighbouring steps, for example 0.1234 and 0.1235
    // around 0.12345. The tolerance is that one step plus a little for the subtraction.
    EXPECT_NEAR(top[k]["prob"].get<double>(), round_places(probs[k].item<double>(), 4), 1.0001e-4);
  }
}

TEST_F(PathsiftTest, LensTokensAreUnstrippedAndProbabilitiesRounded) {
  auto model = keelyard::load_model("tiny");
  const std::int64_t a = token_id(*model, " a");
  fixed_logits({{a, 10.0}});
  // The target has bias 10 and the other 511 tokens 0, which makes about 0.97733, reported as
  // 0.9773. The residual stream is zero after each block, so all layers must give the same figure.
  const double expected = std::exp(10.0) / (std::exp(10.0) + 511.0);
  for (const std::string prompt : {"the cat", ""}) {
    for (const Record& r : run_logit_lens(prompt, "tiny", 2)) {
      EXPECT_EQ(r["top_tokens"][0]["token"], " a");
      EXPECT_NEAR(r["top_tokens"][0]["prob"].get<double>(), round_places(expected, 4), 1e-12);
      // The other 511 tokens tie, so which one comes second is open and only its probability is
      // checked: about 0.000044, which rounds to 0.0.
      EXPECT_EQ(r["top_tokens"][1]["prob"].get<double>(), round_places((1.0 - expected) / 511.0, 4));
    }
  }
}

TEST_F(PathsiftTest, LensTopKEdges) {
  for (const Record& r : run_logit_lens("the cat", "tiny", 0)) EXPECT_TRUE(r["top_tokens"].empty());
  // One more than the 512 tokens of the vocabulary.
  EXPECT_ANY_THROW(run_logit_lens("the cat", "tiny", 513));
  EXPECT_THROW(run_logit_lens("the cat", "no-such-model"), ValueError);
}

// ---------------------------------------------------------------- operation table

TEST_F(PathsiftTest, OperationsTakeJsonArguments) {
  host::Session session;
  auto model = keelyard::load_model("tiny");
  // The calls below run in this process and are meant to meet these weights. The expected replies
  // therefore also rely on the operations' configure step leaving the held model in place.
  fixed_logits({{token_id(*model, " a"), 50.0}});
  EXPECT_EQ(host::call("pathsift", "run_chat", {{"prompt", "hi"}, {"model_id", "tiny"}, {"max_new_tokens", 3}}, session),
            Record("a a a"));
  EXPECT_EQ(host::call("pathsift", "stream_chat", {{"prompt", "hi"}, {"model_id", "tiny"}, {"max_new_tokens", 2}}, session)
                .dump(),
            R"([" a"," a"])");
  EXPECT_EQ(host::call("pathsift", "run_logit_lens", {{"prompt", "hi"}, {"model_id", "tiny"}, {"top_k", 1}}, session)
                .size(),
            3u);
  EXPECT_EQ(host::call("pathsift", "run_trace",
                       {{"prompt", "hi"}, {"target_token", " a"}, {"model_id", "tiny"}, {"n_noise_runs", 1}}, session)
                .size(),
            3u);
  Record args = {{"prompt", "hi there"}, {"response", "a"},        {"prompt_tokens", {"hi", "there"}},
                 {"response_tokens", {"a"}}, {"sig_prompt_tis", {0}}, {"sig_response_tis", {0}},
                 {"model_id", "tiny"},       {"n_noise_runs", 1}};
  EXPECT_EQ(host::call("pathsift", "run_prompt_attribution", args, session)["attributions"].size(), 1u);
  // Replaces the integer index with a string, which must be refused and not converted.
  args["sig_prompt_tis"] = {"0"};
  EXPECT_THROW(host::call("pathsift", "run_prompt_attribution", args, session), TypeError);
  // target_token has no default, so leaving it out is an error.
  EXPECT_THROW(host::call("pathsift", "run_trace", {{"prompt", "hi"}, {"model_id", "tiny"}}, session), TypeError);
}

// LibTorch's errors reach the user as their kind and first line; the C++ backtrace they carry
// is shown with TARNIX_DEBUG only.
TEST_F(PathsiftTest, CommandLineShowsLibraryErrorsWithoutTheirBacktrace) {
  // One value below and one above what topk accepts; they stay text because they are pasted into
  // the JSON below.
  for (const char* top_k : {"-1", "1000000"}) {
    SCOPED_TRACE(top_k);
    std::string command = std::string(R"(call pathsift run_logit_lens --args '{"prompt": "hi", "model_id": "tiny", "top_k": )") +
                          top_k + "}'";
    auto r = tarnix::testing::run_tarnix(command);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("RuntimeError: ", 0), 0u) << r.err;
    // Exactly one line break means that the message is a single line with no backtrace after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    auto debug = tarnix::testing::run_tarnix(command, "TARNIX_DEBUG=1");
    EXPECT_GT(std::count(debug.err.begin(), debug.err.end(), '\n'), 1) << debug.err;
  }
}

}  // namespace
}  // namespace tarnix::compute::pathsift
