#include "compute/modeltools/modeltools.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <array>
#include <cstdio>

#include "core/errors.h"
#include "core/testing/run_command.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::compute::modeltools {
namespace {

namespace fs = std::filesystem;
using runtime::testing::RandomLlamaOptions;

class ModeltoolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("tarnix_modeltools_" + std::to_string(::getpid()));
    // Nothing here may read the user's registry or hub cache (also for the tarnix processes).
    setenv("TARNIX_HOME", (root_ / "home").c_str(), 1);
    setenv("HF_HOME", (root_ / "hf").c_str(), 1);
    RandomLlamaOptions small;
    small.seed = 4;
    small.init_std = 0.2;
    runtime::testing::write_random_llama(root_ / "small", small);
    RandomLlamaOptions real = small;
    real.d_model = 16;
    real.n_heads = 2;
    real.n_key_value_heads = 1;
    real.d_mlp = 32;
    real.n_layers = 1;
    real.d_vocab = 128256;
    real.tokenizer = runtime::testing::TokenizerKind::llama3;
    runtime::testing::write_random_llama(root_ / "llama3", real);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }
  static std::string small() { return (root_ / "small").string(); }
  static std::string llama3() { return (root_ / "llama3").string(); }

  // Runs the tarnix binary; returns (exit code, standard output).
  static std::pair<int, std::string> tarnix(const std::string& args) {
    auto r = tarnix::testing::run_tarnix(args);
    return {r.exit_code, r.out};
  }

  static inline fs::path root_;
};

TEST_F(ModeltoolsTest, InfoReadsTheFilesWithoutLoading) {
  Record r = info(small());
  EXPECT_EQ(r["n_layers"], 2);
  EXPECT_EQ(r["d_model"], 64);
  EXPECT_EQ(r["n_key_value_heads"], 2);
  EXPECT_EQ(r["rope_type"], "llama3");
  // embed + per layer (2 norms, q, k, v, o, gate, up, down) + final norm; tied.
  const std::int64_t per_layer = 2 * 64 + 64 * 64 + 2 * 32 * 64 + 64 * 64 + 3 * 128 * 64;
  EXPECT_EQ(r["weights"]["parameters"], 512 * 64 + 2 * per_layer + 64);
  EXPECT_EQ(r["weights"]["dtypes"], Record::array({"F32"}));
  EXPECT_EQ(r["tokenizer"]["bos_token_id"], 256);
  EXPECT_EQ(r["tokenizer"]["chat_template"], true);
  EXPECT_THROW(info((root_ / "absent").string()), FileNotFoundError);
}

TEST_F(ModeltoolsTest, TokenizeWithTheRealTokenizer) {
  EXPECT_EQ(tokenize(llama3(), "Hello world"), Record::array({128000, 9906, 1917}));
  EXPECT_EQ(tokenize(llama3(), "Hello world", false), Record::array({9906, 1917}));
}

TEST_F(ModeltoolsTest, LogitsAreTheLastPositionsOfTheForwardPass) {
  Record r = logits(small(), "hello there", 5);
  auto model = runtime::HookedTransformer::from_pretrained(small());
  torch::Tensor tokens = model.to_tokens("hello there");
  torch::Tensor last = model(tokens)[0][-1].to(torch::kFloat64);
  std::vector<std::int64_t> ids(tokens.data_ptr<std::int64_t>(), tokens.data_ptr<std::int64_t>() + tokens.numel());
  EXPECT_EQ(r["token_ids"], Record(ids));
  EXPECT_EQ(r["token_ids"][0], 256);
  ASSERT_EQ(r["top"].size(), 5u);
  EXPECT_EQ(r["top"][0][0], last.argmax().item<std::int64_t>());
  for (std::size_t i = 0; i < 5; ++i) {
    const double v = r["top"][i][1].get<double>();
    EXPECT_NEAR(v, last[r["top"][i][0].get<std::int64_t>()].item<double>(), 1e-5);
    if (i) EXPECT_GE(r["top"][i - 1][1].get<double>(), v);
  }
  EXPECT_NEAR(r["logsumexp"].get<double>(), last.logsumexp(0).item<double>(), 1e-5);
}

TEST_F(ModeltoolsTest, GenerateAndFormatChat) {
  const std::string out = generate(small(), "the cat", 6, true);
  EXPECT_EQ(out.rfind("the cat", 0), 0u);
  EXPECT_EQ(generate(small(), "the cat", 6, true), out);
  EXPECT_EQ(format_chat(small(), "Hi"),
            "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
}

TEST_F(ModeltoolsTest, CommandLine) {
  auto [code, out] = tarnix("model tokenize " + llama3() + " 'Hello world'");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Record::parse(out), Record::array({128000, 9906, 1917}));
  std::tie(code, out) = tarnix("model tokenize --no-bos " + llama3() + " 'Hello world'");
  EXPECT_EQ(Record::parse(out), Record::array({9906, 1917}));
  std::tie(code, out) = tarnix("model logits " + small() + " 'hi' --top 3");
  EXPECT_EQ(code, 0);
  Record r = Record::parse(out);
  EXPECT_EQ(r["top"].size(), 3u);
  std::tie(code, out) = tarnix("model generate " + small() + " 'the cat' --max-new-tokens 4 --greedy");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Record::parse(out).get<std::string>(), generate(small(), "the cat", 4, true));
  std::tie(code, out) = tarnix("model info " + small());
  EXPECT_EQ(Record::parse(out)["d_vocab"], 512);
  std::tie(code, out) = tarnix("model format-chat " + small() + " Hi");
  EXPECT_EQ(Record::parse(out).get<std::string>(), format_chat(small(), "Hi"));
  std::tie(code, out) = tarnix("model logits " + (root_ / "absent").string() + " hi");
  EXPECT_NE(code, 0);
}

}  // namespace
}  // namespace tarnix::compute::modeltools
