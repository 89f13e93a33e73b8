/*
 * Tests of the unlabelled inspection pass: which features it lists per position, which it ranks on
 * top, and which prompt features it names as drivers of a response token. Most tests replace the
 * network by one whose residual stream is the embedding table and pair it with an identity SAE, so
 * a chosen embedding value is the activation that the record must show. The tests on random
 * weights compare the published tensors with an encoding done in the test, and cover failing
 * passes, labels written back and the call through the host. The SAE files are written into a
 * scratch home before a pass first asks for them.
 */
#include "compute/lumscope/inspection.h"

#include <gtest/gtest.h>

#include <map>

#include "compute/lumscope/test_support.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/torch_file.h"

namespace tarnix::compute::lumscope {
namespace {

using testing::fixture_model;
using testing::ScratchHome;

using EmbeddingRows = std::map<std::string, std::map<int, float>>;

std::int64_t single_token(const std::string& text) {
  // The false leaves out the BOS token; with it the size check below would reject even a text that
  // is a single token.
  torch::Tensor ids = fixture_model().to_tokens(text, false);
  if (ids.size(1) != 1) throw std::runtime_error("'" + text + "' is not one token");
  return ids[0][0].item<std::int64_t>();
}

// A model whose blocks add nothing (zero output projections), so that the residual stream after
// every block is the token's embedding: rows give a token's embedding values by dimension, every
// other embedding is zero. With the identity SAE a test thus sets each position's activations
// exactly.
runtime::HookedTransformer transparent_model(const EmbeddingRows& rows) {
  // The width of 64 is that of the identity SAE below, so that feature f reads dimension f.
  runtime::testing::RandomLlamaOptions o{.n_layers = 2, .d_model = 64, .seed = 3};
  runtime::StateDict weights = runtime::testing::random_llama_weights(o);
  for (int i = 0; i < o.n_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // Attention and MLP both write to the residual stream through these output projections; with
    // zeros there, whatever the random weights before them compute adds nothing.
    weights[p + "self_attn.o_proj.weight"].zero_();
    weights[p + "mlp.down_proj.weight"].zero_();
  }
  torch::Tensor embed = torch::zeros({o.d_vocab, o.d_model});
  // The ids come from the fixture model's tokenizer, and the returned model loads its tokenizer
  // from the fixture folder; the two have to agree, or the rows would land on other tokens.
  for (const auto& [text, dims] : rows)
    for (const auto& [dim, value] : dims) embed[single_token(text)][dim] = value;
  weights["model.embed_tokens.weight"] = embed;
  return runtime::HookedTransformer(runtime::testing::random_llama_config(o), std::move(weights),
                                    runtime::Tokenizer::from_folder(testing::fixture_model_folder()));
}

// With the identity as encoder and decoder, feature f fires with the value of residual dimension
// f: an embedding of 0.5 in dimension 0 becomes feature 0 at 0.5.
void save_identity_sae(const fs::path& file) {
  sae::SparseAutoencoder sae(64, 64);
  {
    // Torch refuses an in-place copy into a leaf tensor that requires gradients, unless gradient
    // tracking is off.
    torch::NoGradGuard no_grad;
    sae.W_enc.copy_(torch::eye(64));
    sae.W_dec.copy_(torch::eye(64));
  }
  fs::create_directories(file.parent_path());
  sae.save(file);
}

// Starts from an explicit array, so that no items give [] and pairs are not read as a map, which
// is what braces of key and value make elsewhere in these tests.
Record list(std::vector<Record> items) {
  Record out = Record::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

// The expected records are compared as dumped text, so the order of keys in this builder and the
// next two is part of what is tested. Here the activation stands before the label.
Record hit(int f, double activation) {
  return {{"feature_idx", f}, {"activation", activation}, {"label", "feature_" + std::to_string(f)}};
}

// The two lists run in parallel: positions {1} with tokens {""} says that the feature also fires
// at prompt entry 1, whose text is empty. The label stands before the activation here.
Record driving(int f, double activation, Record positions, Record tokens) {
  return {{"feature_idx", f},
          {"label", "feature_" + std::to_string(f)},
          {"activation", activation},
          {"also_in_prompt_positions", std::move(positions)},
          {"also_in_prompt_tokens", std::move(tokens)}};
}

// The token and its index tell where in the response the feature is strongest, counted from the
// first response token: in "234", token "3" has index 1.
Record top(int f, double activation, const std::string& token, int token_idx) {
  return {{"feature_idx", f},
          {"activation", activation},
          {"label", "feature_" + std::to_string(f)},
          {"token", token},
          {"token_idx", token_idx}};
}

// Gives each derived suite a scratch home with one model config and an identity SAE for layer 1.
// The id differs between suites, while tests of one suite share it, which does no harm because
// they write the same SAE again.
class TransparentPass : public ::testing::Test {
 protected:
  explicit TransparentPass(const std::string& id) : id_(id), home_({{id, {{"d_model", 64}, {"sae_layer", 1}}}}) {
    save_identity_sae(home_.sae_folder(id) / "sae_layer1.pt");
  }
  std::string id_;
  ScratchHome home_;
};

// The prompt "1" ends in a digit, so its newline is a token of its own: the last prompt entry
// is "" and carries the newline's features. Exactly 0.001 counts for the top features and as
// a driving activation, not in the per-position lists nor as presence in the prompt.
class Thresholds : public TransparentPass {
 protected:
  Thresholds() : TransparentPass("pass-thresholds") {}
  runtime::HookedTransformer model_ = transparent_model({{"1", {{0, 0.5f}, {1, 0.001f}}},
                                                         {"\n", {{5, 0.9f}}},
                                                         {"2", {{0, 0.001f}, {2, 0.3f}}},
                                                         {"3", {{1, 0.4f}}},
                                                         {"4", {{5, 0.2f}}}});
  // Sorted by activation over the whole response "234": 0.4, 0.3, 0.2 and last 0.001, which sits
  // on the limit and still counts.
  Record expected_top_ = list({top(1, 0.4, "3", 1), top(2, 0.3, "2", 0), top(5, 0.2, "4", 2), top(0, 0.001, "2", 0)});
};

TEST_F(Thresholds, ExactRecord) {
  // Feature 0 drives "2" because the prompt has it at 0.5, although it is only at 0.001 in the
  // response. Feature 2, the strongest there, is absent from the prompt and so drives nothing. The
  // token without drivers gets no item, hence the step of response_ti from 0 to 2.
  Record expected = {
      {"prompt_tokens", list({"1", ""})},
      {"response_tokens", list({"2", "3", "4"})},
      {"prompt_features", list({list({hit(0, 0.5)}), list({hit(5, 0.9)})})},
      {"response_features", list({list({hit(2, 0.3)}), list({hit(1, 0.4)}), list({hit(5, 0.2)})})},
      {"top_response_features", expected_top_},
      {"attribution",
       list({{{"response_token", "2"}, {"response_ti", 0}, {"driven_by_features", list({driving(0, 0.001, list({0}), list({"1"}))})}},
             // "3" is driven by nothing: feature 1 is at 0.001 in the prompt, which is no presence.
             {{"response_token", "4"}, {"response_ti", 2}, {"driven_by_features", list({driving(5, 0.2, list({1}), list({""}))})}}})},
      {"sae_layer", 1}};
  EXPECT_EQ(run_lumscope_unlabeled("1", "234", model_, id_).dump(), expected.dump());
}

// A top_k of 0 empties the per-position lists and the attribution but keeps one list per position:
// two for the prompt, three for the response. The ranking over the response does not depend on it.
TEST_F(Thresholds, TopKZeroKeepsTheTopResponseFeatures) {
  Record r = _run_sae_pass("1", "234", model_, 0, id_);
  EXPECT_EQ(r["prompt_features"], Record::parse("[[], []]"));
  EXPECT_EQ(r["response_features"], Record::parse("[[], [], []]"));
  EXPECT_EQ(r["attribution"], Record::array());
  EXPECT_EQ(r["top_response_features"].dump(), expected_top_.dump());
}

// The config names layer 1 only, so the 0 in the result can come from nothing but the argument.
// The residual stream is the same after both blocks, which is why only the reported layer is
// checked.
TEST_F(Thresholds, ExplicitLayerIsReported) {
  save_identity_sae(home_.sae_folder(id_) / "sae_layer0.pt");
  EXPECT_EQ(run_lumscope_unlabeled("1", "234", model_, id_, 0)["sae_layer"], 0);
}

class StopWords : public TransparentPass {
 protected:
  StopWords() : TransparentPass("pass-stop-words") {}
};

TEST_F(StopWords, SkipsStopWordsAndEmptyTokensInTheAttributionOnly) {
  // Feature 0 is in the prompt and in every response token, so each of the five would have a
  // driver if no token were skipped. The single space is shown as "" in the token list.
  auto model = transparent_model({{"1", {{0, 0.5f}}}, {"a", {{0, 0.7f}}}, {".", {{0, 0.6f}}}, {",", {{0, 0.4f}}},
                                  {" ", {{0, 0.2f}}}, {"5", {{0, 0.3f}}}});
  Record r = run_lumscope_unlabeled("1", "a.,5 ", model, id_);
  EXPECT_EQ(r["response_tokens"], Record::parse(R"(["a", ".", ",", "5", ""])"));
  EXPECT_EQ(r["response_features"],
            list({list({hit(0, 0.7)}), list({hit(0, 0.6)}), list({hit(0, 0.4)}), list({hit(0, 0.3)}), list({hit(0, 0.2)})}));
  ASSERT_EQ(r["attribution"].size(), 1u);
  EXPECT_EQ(r["attribution"][0]["response_token"], "5");
  // The index counts all response tokens, skipped ones included: "a", "." and "," take 0 to 2.
  EXPECT_EQ(r["attribution"][0]["response_ti"], 3);
}

class Limits : public TransparentPass {
 protected:
  Limits() : TransparentPass("pass-limits") {}
};

TEST_F(Limits, TwentyTopFeaturesFiveDriversStrongestFirst) {
  std::map<int, float> prompt_row, response_row;
  // Thirty features fire at both positions, more than any of the limits, and grow with their
  // index, so the strongest are the highest: feature 29 has 0.5 + 0.29 = 0.79 in the response.
  for (int d = 0; d < 30; ++d) {
    prompt_row[d] = 1.0f + 0.01f * static_cast<float>(d);
    response_row[d] = 0.5f + 0.01f * static_cast<float>(d);
  }
  auto model = transparent_model({{"1", prompt_row}, {"2", response_row}});
  Record r = run_lumscope_unlabeled("1", "2", model, id_);
  ASSERT_EQ(r["response_features"][0].size(), 10u);
  EXPECT_EQ(r["response_features"][0][0]["feature_idx"], 29);
  ASSERT_EQ(r["top_response_features"].size(), 20u);
  EXPECT_EQ(r["top_response_features"][0]["feature_idx"], 29);
  // Twenty entries counted down from 29 end at 29 - 19 = 10.
  EXPECT_EQ(r["top_response_features"][19]["feature_idx"], 10);
  const Record& drivers = r["attribution"][0]["driven_by_features"];
  ASSERT_EQ(drivers.size(), 5u);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(drivers[k]["feature_idx"], 29 - k);
  // Comparing with the double 0.79 works because the record holds rounded values, not the float
  // sum itself.
  EXPECT_EQ(drivers[0]["activation"], 0.79);
}

TEST(Pass, StatisticsNormaliseBeforeEncoding) {
  ScratchHome home({{"pass-normalised", {{"d_model", 64}, {"sae_layer", 1}, {"norm_path", "norm.pt"}}}});
  save_identity_sae(home.sae_folder("pass-normalised") / "sae_layer1.pt");
  // The mean is 0.1 in every dimension, so the 63 dimensions without a value become (0 - 0.1) / 2
  // = -0.05. The lists below, with feature 3 alone, also show that these yield no hit.
  runtime::save_tensor_map(home.sae_folder("pass-normalised") / "norm.pt",
                           {{"mean", torch::full({64}, 0.1f)}, {"std", torch::full({64}, 2.0f)}});
  auto model = transparent_model({{"1", {{3, 0.9f}}}, {"2", {{3, 0.5f}}}});
  Record r = run_lumscope_unlabeled("1", "2", model, "pass-normalised");
  EXPECT_EQ(r["prompt_features"][0], list({hit(3, 0.4)}));    // (0.9 - 0.1) / 2
  EXPECT_EQ(r["response_features"][0], list({hit(3, 0.2)}));  // (0.5 - 0.1) / 2
}

// On the random fixture model: the layer that is encoded, and what the pass publishes.
class RealPass : public ::testing::Test {
 protected:
  // One model id per test: the SAE cache lives for the process and each test writes its own SAEs.
  static std::string id() {
    // GoogleTest knows the current test only while one runs; the fixture is constructed within
    // that time, so the name is there for the member initialisers and the constructor alike.
    return std::string("pass-real-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Runs after home_ is initialised, so the folders belong to this test's scratch home. The two
  // SAEs are random and distinct, which lets a test tell which layer was encoded.
  RealPass() {
    sae1_ = testing::save_random_sae(home_.sae_folder(id()) / "sae_layer1.pt");
    sae0_ = testing::save_random_sae(home_.sae_folder(id()) / "layer0.pt");
  }
  // Layer 1 is the default, and its file has the usual name; layer 0 is found through its entry in
  // sae_layers, under a file name of its own.
  ScratchHome home_{{{id(), {{"d_model", 64}, {"sae_layer", 1}, {"sae_layers", {{"0", "layer0.pt"}}}}}}};
  std::shared_ptr<sae::SparseAutoencoder> sae1_, sae0_;
};

TEST_F(RealPass, EncodesTheResolvedLayerAndPublishesIt) {
  const auto& model = fixture_model();
  const std::string prompt = "hello world", response = "quick fox";
  torch::Tensor tokens = model.to_tokens(prompt + "\n" + response);
  auto full = model.run_with_cache(tokens);
  // The first round gives no layer and must resolve to 1, the second asks for 0. Each pass
  // replaces the published tensors, so they are compared within the round.
  for (auto [layer, sae] : {std::pair{std::optional<int>{}, sae1_}, {std::optional<int>{0}, sae0_}}) {
    Record r = run_lumscope_unlabeled(prompt, response, model, id(), layer);
    const int used = layer.value_or(1);
    EXPECT_EQ(r["sae_layer"], used);
    torch::Tensor resid = full.cache["blocks." + std::to_string(used) + ".hook_resid_post"][0];
    ASSERT_TRUE(_kernel_resid() && _kernel_feature_acts());
    EXPECT_TRUE(torch::allclose(*_kernel_resid(), resid, 1e-5, 1e-6));
    // Encoded here with the SAE object that the fixture saved, independently of the pass; the
    // wrong layer's residual or SAE would give other values.
    torch::Tensor acts = sae->encode(resid);
    EXPECT_TRUE(torch::allclose(*_kernel_feature_acts(), acts, 1e-5, 1e-6));
    EXPECT_EQ(_kernel_feature_acts()->size(0), tokens.size(1));  // BOS included
    EXPECT_EQ(_kernel_top_features(), r["top_response_features"]);

    // Entries point at the right rows: prompt index i is position i + 1.
    const std::int64_t n_prompt = r["prompt_tokens"].size();
    ASSERT_EQ(r["prompt_features"].size(), static_cast<std::size_t>(n_prompt));
    // The 1 is the BOS token, which has a row in the tensors but no entry in the token lists.
    ASSERT_EQ(r["response_tokens"].size() + n_prompt + 1, static_cast<std::size_t>(tokens.size(1)));
    const Record& first = r["response_features"][0][0];
    // Row 0 is BOS and rows 1 to n_prompt are the prompt, so the first response token is at
    // n_prompt + 1: with three prompt entries, at row 4.
    float a = acts[n_prompt + 1][first["feature_idx"].get<int>()].item<float>();
    EXPECT_EQ(first["activation"], round_places(a, 3));
  }
}

// A response that begins with a newline: the Llama-3 tokenizer joins it with the separating
// newline, and that joined token is the last prompt position (the boundary is the token count
// of "prompt\n", not found in the full sequence).
TEST(Pass, NewlineJoinedWithTheResponseIsTheLastPromptToken) {
  tarnix::testing::TempDir models;
  // The vocabulary has to be large enough for the ids of the Llama-3 tokenizer, since the
  // embedding table is indexed with them.
  fs::path folder = runtime::testing::write_random_llama(
      models / "llama3-tok", {.n_layers = 2, .d_model = 64, .d_vocab = 128256,
                              .tokenizer = runtime::testing::TokenizerKind::llama3, .seed = 5});
  ScratchHome home({{"pass-joined", {{"path", folder.string()}, {"d_model", 64}, {"sae_layer", 1}}}});
  testing::save_random_sae(home.sae_folder("pass-joined") / "sae_layer1.pt");
  auto model = runtime::HookedTransformer::from_pretrained(folder.string());
  const std::int64_t prompt_ctx_len = model.to_tokens("Hello\n").size(1);
  torch::Tensor full = model.to_tokens("Hello\n\nworld");
  // Makes sure of the premise: "Hello\n" is BOS, "Hello" and the newline, three tokens, and in the
  // full text the token at index 2 is the joined "\n\n". Without this the checks below would prove
  // nothing about joining.
  ASSERT_EQ(model.to_string(std::vector{full[0][prompt_ctx_len - 1].item<std::int64_t>()}), "\n\n");

  Record r = run_lumscope_unlabeled("Hello", "\nworld", model, "pass-joined");
  EXPECT_EQ(r["prompt_tokens"], list({"Hello", ""}));
  EXPECT_EQ(r["response_tokens"], list({"world"}));
  EXPECT_EQ(r["prompt_features"].size(), 2u);
  EXPECT_EQ(r["response_features"].size(), 1u);
}

TEST_F(RealPass, FailingPassLeavesThePreviousValues) {
  const auto& model = fixture_model();
  Record r = run_lumscope_unlabeled("hello", "world", model, id());
  torch::Tensor acts = *_kernel_feature_acts();
  EXPECT_THROW(run_lumscope_unlabeled("hello", "", model, id()), RuntimeError);  // no response token
  EXPECT_THROW(run_lumscope_unlabeled("hello", "world", model, "pass-unknown", 1), ValueError);
  // Compares the identity of the tensor, not its values, so that publishing an equal copy during a
  // failing pass would be noticed too.
  EXPECT_TRUE(_kernel_feature_acts()->is_same(acts));
  EXPECT_EQ(_kernel_top_features(), r["top_response_features"]);
}

TEST_F(RealPass, LabelsWrittenIntoTheResultReachThePublishedList) {
  Record r = run_lumscope_unlabeled("hello world", "quick brown fox", fixture_model(), id());
  ASSERT_FALSE(r["top_response_features"].empty());
  Record other = r;
  // A list whose activation differs is not taken for the published one, so the label changed along
  // with it must not get through either.
  other["top_response_features"][0]["activation"] = 99.0;
  other["top_response_features"][0]["label"] = "not this one";
  _share_top_features(other);
  EXPECT_EQ(_kernel_top_features(), r["top_response_features"]);

  // Now only a label and a new key differ from what the pass published, and both are taken over.
  r["top_response_features"][0]["label"] = "greeting";
  r["top_response_features"][0]["feature_ref"] = "7 · greeting";
  _share_top_features(r);
  EXPECT_EQ(_kernel_top_features()[0]["label"], "greeting");
  EXPECT_EQ(_kernel_top_features()[0]["feature_ref"], "7 · greeting");
}

TEST_F(RealPass, OperationResolvesTheModelFromItsId) {
  host::Session session;
  // No model is passed, only its id; the result must equal that of a direct call with the fixture
  // model.
  Record args = {{"prompt", "hello world"}, {"response", "quick fox"}, {"model_id", id()}, {"layer", 0}};
  Record through_host = host::call("lumscope", "run_lumscope_unlabeled", args, session);
  EXPECT_EQ(through_host, run_lumscope_unlabeled("hello world", "quick fox", fixture_model(), id(), 0));
  // The response has no default, so leaving it out is a TypeError and not an empty response.
  EXPECT_THROW(host::call("lumscope", "run_lumscope_unlabeled", {{"prompt", "x"}, {"model_id", id()}}, session),
               TypeError);
}

}  // namespace
}  // namespace tarnix::compute::lumscope
