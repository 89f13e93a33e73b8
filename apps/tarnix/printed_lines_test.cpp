// The binary with the real modules, on the bundled demo home: whatever an operation prints,
// standard output holds one JSON value, its result, and standard error the module's documented
// lines, in the order printed (and no progress line: standard error is no terminal here).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/record.h"
#include "core/testing/run_command.h"
#include "core/testing/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PrintedLinesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new tarnix::testing::TempDir();
    const std::string bin = TARNIX_BIN_DIR;
    auto demo = tarnix::testing::run_command(bin + "/make_lumscope_demo " + home_->path().string());
    ASSERT_EQ(demo.exit_code, 0) << demo.err;
    std::string corpus;
    for (int i = 0; i < 40; ++i)
      corpus += Record{{"text", "document " + std::to_string(i) + " has a few words in it, and then some more"}}.dump() + "\n";
    atomic_write(home_->path() / "corpus.jsonl", corpus);
    // The demo model with an SAE to fetch from a hub that does not answer.
    Record registry = read_json_file(home_->path() / "models.json");
    registry["hub-demo"] = {{"path", (home_->path() / "models/tiny-demo").string()}, {"d_model", 64},
                            {"sae_layer", 2}, {"sae_source", "huggingface"}, {"hf_repo", "org/sae"},
                            {"hf_file", "sae.safetensors"}};
    atomic_write(home_->path() / "models.json", registry.dump());
  }
  static void TearDownTestSuite() { delete home_; }

  static std::string env() {
    const fs::path& home = home_->path();
    // An LLM service that is configured but does not answer: nothing listens on port 1.
    return "TARNIX_HOME=" + home.string() + " OPENAI_API_KEY=test-key OPENAI_BASE_URL=http://127.0.0.1:1" +
           " HF_ENDPOINT=http://127.0.0.1:1 HF_HUB_CACHE=" + (home / "hf").string() +
           " DICTFORGE_SAE_DIR=" + (home / "train").string() + " DICTFORGE_CORPUS_ID=" +
           (home / "corpus.jsonl").string() +
           " DICTFORGE_D_MODEL=64 DICTFORGE_SEQ_LEN=8 DICTFORGE_COLLECT_BATCH=4 DICTFORGE_CHUNK_SIZE=96"
           " DICTFORGE_N_TOKENS=192";
  }

  static tarnix::testing::TempDir* home_;
};

tarnix::testing::TempDir* PrintedLinesTest::home_ = nullptr;

TEST_F(PrintedLinesTest, StandardOutputIsOneJsonValueAndTheLinesGoToStandardError) {
  struct Case {
    std::string module, op, args;
    std::vector<std::string> lines;  // standard error, one pattern a line
    int exit_code = 0;               // 1: the error's line comes last, and standard output is empty
  };
  const Case cases[] = {
      {"lumscope", "get_causal_label", R"({"fi": 3, "prompt": "The cat sat", "model_id": "tiny-demo"})",
       {R"(\[label\] error on feature 3: .+)"}},
      {"probemark", "run_probemark", R"({"feature_idx": 3, "prompt": "The cat sat", "model_id": "tiny-demo", "n_samples": 2})",
       {R"(\[label\] error on feature 3: .+)"}},
      {"dictforge", "collect_activations", R"({"model_id": "tiny-demo", "layer": 2})",
       {R"(\[layer 2\] collecting 192 activations\.\.\.)", R"(\[layer 2\] 96 / 192 tokens)",
        R"(\[layer 2\] 192 / 192 tokens)", R"(\[layer 2\] collection complete)"}},
      {"dictforge", "compute_norm", R"({"layer": 2})",
       {R"(\[layer 2\] computing mean/std over chunks\.\.\.)", R"(\[layer 2\] norm computed)"}},
      {"lumscope", "load_sae", R"({"model_id": "hub-demo"})",
       {R"(\[SAE\] downloading hub-demo weights from HuggingFace\.\.\.)", R"(RuntimeError: .+)"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + " " + c.op);
    auto r = tarnix::testing::run_tarnix("call " + c.module + " " + c.op + " --args '" + c.args + "'", env());
    ASSERT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 0) EXPECT_NO_THROW(Record::parse(r.out)) << "standard output is one JSON value: " << r.out;
    else EXPECT_EQ(r.out, "");
    const auto printed = lines_of(r.err);
    ASSERT_EQ(printed.size(), c.lines.size()) << r.err;
    for (std::size_t i = 0; i < printed.size(); ++i)
      EXPECT_TRUE(std::regex_match(printed[i], std::regex(c.lines[i]))) << printed[i];
  }
}

// On a terminal, long work shows a progress line on standard error that rewrites itself, and
// standard output still holds the result alone. (`script` gives the command a terminal.)
TEST_F(PrintedLinesTest, OnATerminalLongWorkShowsItsProgressOnStandardError) {
  const fs::path args = home_->path() / "boundary.json", out = home_->path() / "boundary-out.json";
  atomic_write(args, R"({"prompts": ["Water boils at one hundred degrees", "The cat sat"], "model_id": "tiny-demo"})");
  auto r = tarnix::testing::run_command("script -qec \"" + env() + " " + TARNIX_BIN_DIR +
                                        "/tarnix call evals boundary_eval --args-file " + args.string() + " > " +
                                        out.string() + "\" /dev/null");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Record::parse(read_file(out))["probes"].size(), 2u);
  const std::string terminal = r.out;
  for (const std::string drawn : {"\r\033[Kboundary_eval: prompt 0 of 2, ", "\r\033[Kboundary_eval: prompt 2 of 2, "})
    EXPECT_NE(terminal.find(drawn), std::string::npos) << terminal;
  EXPECT_TRUE(std::regex_search(terminal, std::regex("prompt 2 of 2, [0-9]+\\.[0-9] s\r\033\\[K$")))
      << "cleared when done: " << terminal;
}

}  // namespace
}  // namespace tarnix
