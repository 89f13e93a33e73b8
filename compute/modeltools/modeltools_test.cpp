/*
 * Checks the model tools on two random Llama folders, first by calling the functions in process
 * and then by running the tarnix binary. The folders are written once for the suite under a
 * temporary root, and TARNIX_HOME and HF_HOME point below the same root before any model is looked
 * up. Expected values come from the runtime run directly on the same folder, from a hand count of
 * the shapes or from known token ids. The hub tests give each command its own HF_HOME and
 * endpoint, so the state of their caches depends only on the commands of that test.
 */
#include "compute/modeltools/modeltools.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <array>
#include <cstdio>

#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/testing/http_server.h"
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
    // The shape stays at the option defaults, and InfoReadsTheFilesWithoutLoading counts on them:
    // 2 layers, width 64, 2 key/value heads and 512 tokens.
    RandomLlamaOptions small;
    small.seed = 4;
    small.init_std = 0.2;
    runtime::testing::write_random_llama(root_ / "small", small);
    // Starts from the small model's seed and spread, then shrinks all but the vocabulary. The
    // vocabulary must cover ids such as 128000, so width 16 keeps the embedding at 128256 * 16 =
    // 2052096 values.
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
  // per_layer is 128 + 4096 + 4096 + 4096 + 24576 = 36992, so the total is 32768 + 2 * 36992 + 64
  // = 106816. An unembedding stored apart from the embedding would add another 32768.
  EXPECT_EQ(r["weights"]["parameters"], 512 * 64 + 2 * per_layer + 64);
  EXPECT_EQ(r["weights"]["dtypes"], Record::array({"F32"}));
  EXPECT_EQ(r["tokenizer"]["bos_token_id"], 256);
  EXPECT_EQ(r["tokenizer"]["chat_template"], true);
  // The projection kernels this machine runs the model's shapes on, as loading chooses them.
  const auto kernels = runtime::projection_kernels(
      runtime::HookedTransformerConfig::from_hf_config(read_json_file(fs::path(small()) / "config.json")));
  // Which kernels are chosen depends on the machine, so the expected text is worked out here by
  // the same runtime call and not written as a constant.
  EXPECT_EQ(r["kernels"]["projections"], kernels.packed ? "oneDNN packed" : "plain");
  EXPECT_EQ(r["kernels"]["summary"], kernels.summary);
  // The path is absolute, so by the rule of model_folder it is not handed to the model service as
  // a name.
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
  // Index 0 takes the single batch row and -1 its last position. Converting to double first keeps
  // the reference logsumexp from adding single precision error of its own to the 1e-5 tolerance.
  torch::Tensor last = model(tokens)[0][-1].to(torch::kFloat64);
  // Copies the ids through the raw pointer, which needs a contiguous int64 tensor in host memory.
  // The shape is [1, n], so numel() is the number of ids.
  std::vector<std::int64_t> ids(tokens.data_ptr<std::int64_t>(), tokens.data_ptr<std::int64_t>() + tokens.numel());
  EXPECT_EQ(r["token_ids"], Record(ids));
  EXPECT_EQ(r["token_ids"][0], 256);
  // Fatal, because the loop below indexes five entries.
  ASSERT_EQ(r["top"].size(), 5u);
  EXPECT_EQ(r["top"][0][0], last.argmax().item<std::int64_t>());
  for (std::size_t i = 0; i < 5; ++i) {
    const double v = r["top"][i][1].get<double>();
    // The reference value is looked up by the reported id, so a wrong id fails here even when its
    // logit looks plausible.
    EXPECT_NEAR(v, last[r["top"][i][0].get<std::int64_t>()].item<double>(), 1e-5);
    // Entry 0 has no predecessor, and i - 1 would wrap round for an unsigned 0.
    if (i) EXPECT_GE(r["top"][i - 1][1].get<double>(), v);
  }
  EXPECT_NEAR(r["logsumexp"].get<double>(), last.logsumexp(0).item<double>(), 1e-5);
}

TEST_F(ModeltoolsTest, GenerateAndFormatChat) {
  const std::string out = generate(small(), "the cat", 6, true);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the output begins with the prompt.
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
  // std::tie assigns the new pair to the two names bound above, so each check must come before the
  // next command overwrites them.
  std::tie(code, out) = tarnix("model tokenize --no-bos " + llama3() + " 'Hello world'");
  EXPECT_EQ(Record::parse(out), Record::array({9906, 1917}));
  std::tie(code, out) = tarnix("model logits " + small() + " 'hi' --top 3");
  EXPECT_EQ(code, 0);
  Record r = Record::parse(out);
  EXPECT_EQ(r["top"].size(), 3u);
  std::tie(code, out) = tarnix("model generate " + small() + " 'the cat' --max-new-tokens 4 --greedy");
  EXPECT_EQ(code, 0);
  // The command prints a JSON string, hence the parse. Both sides decode greedily, otherwise two
  // processes could draw different text.
  EXPECT_EQ(Record::parse(out).get<std::string>(), generate(small(), "the cat", 4, true));
  std::tie(code, out) = tarnix("model info " + small());
  EXPECT_EQ(Record::parse(out)["d_vocab"], 512);
  std::tie(code, out) = tarnix("model format-chat " + small() + " Hi");
  EXPECT_EQ(Record::parse(out).get<std::string>(), format_chat(small(), "Hi"));
  std::tie(code, out) = tarnix("model logits " + (root_ / "absent").string() + " hi");
  EXPECT_NE(code, 0);
}

// Plays a Hugging Face hub that holds one repository, "org/small", with the small model's files.
class SmallModelHub {
 public:
  // The four groups are owner, name, revision and file: "/org/small/resolve/main/config.json"
  // gives "org", "small", "main" and "config.json". The revision is accepted whatever it is. The
  // handler captures folder by value because it runs long after this constructor has returned.
  explicit SmallModelHub(const fs::path& folder) {
    server_.server().Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))",
                         [folder](const httplib::Request& req, httplib::Response& res) {
                           fs::path file = folder / req.matches[4].str();
                           if (req.matches[1].str() + "/" + req.matches[2].str() != "org/small") {
                             res.status = 404;  // no such repository: no commit either
                             return;
                           }
                           // Set before the file is looked up, so a 404 for an absent file of this
                           // repository still carries the commit, while a 404 for an unknown
                           // repository does not.
                           res.set_header("X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567");
                           if (!fs::exists(file)) {
                             res.status = 404;
                             return;
                           }
                           std::string content = read_file(file);
                           res.set_header("ETag", "\"" + md5_hex(content) + "\"");
                           res.set_content(content, "application/octet-stream");
                         });
    server_.start();
  }
  std::string endpoint() const { return server_.url(); }

 private:
  tarnix::testing::LocalHttpServer server_;
};

// `tarnix model` resolves names as every command does: HF_ENDPOINT and HF_HUB_OFFLINE are
// honoured, a failed lookup leaves the cache as it was, and the error says what to do next.
TEST_F(ModeltoolsTest, CommandLineModelsComeFromTheConfiguredHub) {
  SmallModelHub hub(root_ / "small");
  // The commands below share this cache and their order matters: the first three must find and
  // leave it without the model, the fourth fills it and the fifth reads it.
  const fs::path hf = root_ / "hf-model-commands";
  const std::string home = "HF_HOME=" + hf.string();
  const std::string endpoint = "HF_ENDPOINT=" + hub.endpoint();

  // The endpoint given here does serve org/small, so the failure shows that HF_HUB_OFFLINE wins
  // over a hub that could answer.
  auto offline = tarnix::testing::run_tarnix("model info org/small", home + " HF_HUB_OFFLINE=1 " + endpoint);
  EXPECT_EQ(offline.exit_code, 1);
  EXPECT_EQ(offline.err.rfind("FileNotFoundError: ", 0), 0u) << offline.err;
  EXPECT_FALSE(fs::exists(hf / "hub" / "models--org--small")) << "nothing is left of a failed lookup";

  auto missing = tarnix::testing::run_tarnix("model info org/none", home + " " + endpoint);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_FALSE(fs::exists(hf / "hub" / "models--org--none")) << missing.err;

  // Nothing is expected to listen on port 1. A hub that cannot be reached is a RuntimeError,
  // unlike the FileNotFoundError of the offline lookup above.
  auto unreachable = tarnix::testing::run_tarnix("model info org/small", home + " HF_ENDPOINT=http://127.0.0.1:1");
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(unreachable.err.rfind("RuntimeError: ", 0), 0u) << unreachable.err;
  EXPECT_FALSE(fs::exists(hf / "hub" / "models--org--small"));

  auto online = tarnix::testing::run_tarnix("model info org/small", home + " " + endpoint);
  ASSERT_EQ(online.exit_code, 0) << online.err;
  // The snapshot folder is named after the X-Repo-Commit value that SmallModelHub sends.
  const fs::path snapshot = hf / "hub" / "models--org--small" / "snapshots" / "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(Record::parse(online.out)["path"], snapshot.string());
  // No endpoint is passed, so the tokenizer must come from the snapshot that the previous command
  // stored.
  auto cached = tarnix::testing::run_tarnix("model tokenize org/small hi", home + " HF_HUB_OFFLINE=1");
  EXPECT_EQ(cached.exit_code, 0) << "offline, the cache answers: " << cached.err;
}

TEST_F(ModeltoolsTest, ARegisteredModelThatCannotBeFetchedSaysWhatToDo) {
  // The entry names a hub repository but no path, so the service has to ask the hub, here one that
  // does not answer.
  atomic_write(root_ / "home" / "models.json", R"({"hub-only": {"hf_name": "org/small"}})");
  auto r = tarnix::testing::run_tarnix("model info hub-only",
                                       "HF_HOME=" + (root_ / "hf-unreachable").string() + " HF_ENDPOINT=http://127.0.0.1:1");
  // Removed before the checks, so the entry is gone for later tests whatever they find.
  fs::remove(root_ / "home" / "models.json");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("RuntimeError: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("set \"path\" of 'hub-only'"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
}  // namespace tarnix::compute::modeltools
