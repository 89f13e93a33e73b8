#include "compute/lumscope/feature_logits.h"

#include <gtest/gtest.h>

#include "compute/lumscope/test_support.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::lumscope {
namespace {

using testing::fixture_model;
using testing::ScratchHome;

std::int64_t token_id(const std::string& text) { return fixture_model().to_tokens(text, false)[0][0].item<std::int64_t>(); }

// Decoder rows chosen against the fixture model's (tied) embeddings:
//   0: the embedding of "q"     1: its negative     2: the embedding of " "
//   3: zeros                    4: twice row 0      5-7: random
class FeatureViews : public ::testing::Test {
 protected:
  FeatureViews() {
    const torch::Tensor& W_E = fixture_model().W_E();
    sae::SparseAutoencoder sae(64, 8);
    {
      torch::NoGradGuard no_grad;
      sae.W_dec[0].copy_(W_E[token_id("q")]);
      sae.W_dec[1].copy_(-W_E[token_id("q")]);
      sae.W_dec[2].copy_(W_E[token_id(" ")]);
      sae.W_dec[3].zero_();
      sae.W_dec[4].copy_(2 * W_E[token_id("q")]);
    }
    fs::create_directories(home_.sae_folder(ID));
    sae.save(home_.sae_folder(ID) / "sae_layer2.pt");
  }
  static constexpr const char* ID = "views";
  ScratchHome home_{{{ID, {{"d_model", 64}, {"sae_layer", 2}}}}};
};

std::vector<std::string> keys(const Record& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.items()) out.push_back(k);
  return out;
}

TEST_F(FeatureViews, LogitsOfADecoderRow) {
  Record r = get_feature_logits(0, fixture_model(), ID);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"feature_idx", "layer", "boosts", "suppresses", "top", "bottom"}));
  EXPECT_EQ(r["feature_idx"], 0);
  EXPECT_EQ(r["layer"], 2);
  EXPECT_EQ(r["top"], r["boosts"]);
  EXPECT_EQ(r["bottom"], r["suppresses"]);
  ASSERT_EQ(r["boosts"].size(), 10u);
  ASSERT_EQ(r["suppresses"].size(), 10u);
  EXPECT_EQ(keys(r["boosts"][0]), (std::vector<std::string>{"token", "logit"}));

  // The row is q's embedding and the unembedding is tied: q itself has the largest logit.
  torch::Tensor e = fixture_model().W_E()[token_id("q")].to(torch::kDouble);
  EXPECT_EQ(r["boosts"][0]["token"], "q");
  EXPECT_NEAR(r["boosts"][0]["logit"].get<double>(), e.dot(e).item<double>(), 1e-4);
  for (std::size_t k = 1; k < 10; ++k) {
    EXPECT_GE(r["boosts"][k - 1]["logit"].get<double>(), r["boosts"][k]["logit"].get<double>());
    EXPECT_LE(r["suppresses"][k - 1]["logit"].get<double>(), r["suppresses"][k]["logit"].get<double>());
  }
  EXPECT_LT(r["suppresses"][0]["logit"].get<double>(), 0.0);

  // The negated row turns the list over.
  Record negated = get_feature_logits(1, fixture_model(), ID, 2, 3);
  EXPECT_EQ(negated["suppresses"][0]["token"], "q");
  EXPECT_EQ(negated["suppresses"][0]["logit"], -r["boosts"][0]["logit"].get<double>());
  EXPECT_EQ(negated["boosts"].size(), 3u);
}

TEST_F(FeatureViews, WhitespaceTokenAndZeroRow) {
  EXPECT_EQ(get_feature_logits(2, fixture_model(), ID)["boosts"][0]["token"], "");
  Record zero = get_feature_logits(3, fixture_model(), ID, 5, 4);
  EXPECT_EQ(zero["layer"], 5);  // a given layer comes back unchanged
  for (const auto& row : zero["boosts"]) EXPECT_EQ(row["logit"], 0.0);
}

TEST_F(FeatureViews, NeighboursByCosine) {
  Record r = get_feature_neighbors(0, ID, std::nullopt, 7);  // every other feature
  EXPECT_EQ(keys(r), (std::vector<std::string>{"feature_idx", "layer", "neighbors"}));
  EXPECT_EQ(r["layer"], 2);
  ASSERT_EQ(r["neighbors"].size(), 7u);
  // 4 points the same way; 1 the opposite way.
  EXPECT_EQ(r["neighbors"][0], (Record{{"feature_idx", 4}, {"similarity", 1.0}}));
  EXPECT_EQ(r["neighbors"][6], (Record{{"feature_idx", 1}, {"similarity", -1.0}}));
  for (const auto& n : r["neighbors"]) EXPECT_NE(n["feature_idx"], 0);
}

TEST_F(FeatureViews, OwnFeatureRanksLast) {
  Record r = get_feature_neighbors(0, ID);  // the default top_k 8 reaches every feature
  ASSERT_EQ(r["neighbors"].size(), 8u);
  // 0 itself comes last, reading -1.0, after its opposite 1 (whose cosine is -1 up to rounding).
  EXPECT_EQ(r["neighbors"][6], (Record{{"feature_idx", 1}, {"similarity", -1.0}}));
  EXPECT_EQ(r["neighbors"][7], (Record{{"feature_idx", 0}, {"similarity", -1.0}}));

  // The zero row has similarity 0.0 to every other feature.
  for (const auto& n : get_feature_neighbors(3, ID, 2, 7)["neighbors"]) EXPECT_EQ(n["similarity"], 0.0);
}

TEST_F(FeatureViews, FeatureIndexOutOfRange) {
  EXPECT_THROW(get_feature_logits(8, fixture_model(), ID), IndexError);
  EXPECT_THROW(get_feature_neighbors(-1, ID), IndexError);
}

TEST_F(FeatureViews, Operations) {
  host::Session session;
  Record neighbours = host::call("lumscope", "get_feature_neighbors", {{"feature_idx", 0}, {"model_id", ID}, {"top_k", 2}}, session);
  EXPECT_EQ(neighbours, get_feature_neighbors(0, ID, std::nullopt, 2));
  Record logits = host::call("lumscope", "get_feature_logits", {{"feature_idx", 0}, {"model_id", ID}}, session);
  EXPECT_EQ(logits["boosts"][0]["token"], "q");
  EXPECT_THROW(host::call("lumscope", "get_feature_logits", {{"model_id", ID}}, session), TypeError);
}

}  // namespace
}  // namespace tarnix::compute::lumscope
