/*
 * Tests the embeddings on a small Llama with random weights from a fixed seed, written to a
 * temporary folder and loaded once for the whole suite. The tests share that model and only read
 * from it. Expected values are worked out from the model's own cached states, so no reference
 * vectors are stored.
 */
#include "compute/embed_lumscope/embed_lumscope.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "core/errors.h"
#include "core/hash.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::compute::embed_lumscope {
namespace {

namespace fs = std::filesystem;
using runtime::HookedTransformer;

class EmbedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The uuid keeps test runs going on at the same time out of each other's folder.
    folder_ = fs::temp_directory_path() / ("tarnix-embed-" + uuid4());
    runtime::testing::write_random_llama(folder_, {.n_layers = 2, .d_model = 32, .d_mlp = 64, .d_vocab = 320, .seed = 3});
    model_ = new HookedTransformer(HookedTransformer::from_pretrained(folder_.string()));
  }
  static void TearDownTestSuite() {
    delete model_;
    fs::remove_all(folder_);
  }
  static std::vector<torch::Tensor> embed(const std::vector<std::string>& texts) {
    // The id can be any string, as encode_embeddings ignores it.
    return encode_embeddings(texts, "tiny", model_->tokenizer(), *model_);
  }
  static inline fs::path folder_;
  static inline HookedTransformer* model_ = nullptr;
};

TEST_F(EmbedTest, UnitVectorsWhoseDotProductIsTheCosine) {
  auto e = embed({"the cat sat on the mat", "a dog ran", "the cat sat on the mat"});
  ASSERT_EQ(e.size(), 3u);
  for (const auto& v : e) {
    EXPECT_EQ(v.dim(), 1);
    EXPECT_EQ(v.size(0), 32);
    EXPECT_EQ(v.scalar_type(), torch::kFloat32);
    EXPECT_TRUE(v.device().is_cpu());
    EXPECT_NEAR(v.norm().item<double>(), 1.0, 1e-5);
  }
  // Texts 0 and 2 are equal, so their dot product is the squared length of one unit vector, 1.
  EXPECT_NEAR(torch::dot(e[0], e[2]).item<double>(), 1.0, 1e-5);
  double cross = torch::dot(e[0], e[1]).item<double>();
  // Catches an embedding that gives the same vector whatever the text.
  EXPECT_LT(cross, 0.9999);
  EXPECT_NEAR(cross, torch::cosine_similarity(e[0], e[1], 0).item<double>(), 1e-5);
}

TEST_F(EmbedTest, MeanOverTheTextsPositionsWithoutBos) {
  std::string text = "hello world";
  torch::Tensor tokens = model_->to_tokens(text);  // BOS first
  // The slice from 1 below drops BOS only if BOS really is at position 0.
  ASSERT_EQ(tokens[0][0].item<std::int64_t>(), *model_->tokenizer().bos_token_id());
  auto states = model_->run_with_cache(tokens, EMBEDDING_HOOK, runtime::ReturnType::none).cache[EMBEDDING_HOOK][0];
  torch::Tensor without_bos = states.slice(0, 1).mean(0);
  torch::Tensor with_bos = states.mean(0);
  without_bos = without_bos / without_bos.norm();
  with_bos = with_bos / with_bos.norm();

  torch::Tensor e = embed({text})[0];
  EXPECT_TRUE(torch::allclose(e, without_bos, 1e-5, 1e-6));
  EXPECT_FALSE(torch::allclose(e, with_bos, 1e-3, 1e-4));  // leaving BOS out changes the vector
}

TEST_F(EmbedTest, EmptyTextIsAnError) {
  // The empty string throws before the model runs; an empty list never enters the loop and gives
  // an empty result.
  EXPECT_THROW(embed({""}), ValueError);
  EXPECT_TRUE(embed({}).empty());
}

}  // namespace
}  // namespace tarnix::compute::embed_lumscope
