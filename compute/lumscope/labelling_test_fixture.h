// Fixture of the labelling tests: a scratch TARNIX_HOME whose model registry each test extends
// with fresh model ids of the fixture model (so that the process-wide caches never mix tests),
// SAEs whose features fire where a test wants, and a local server playing the LLM service.
#pragma once
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compute/chatwire/chatwire.h"
#include "compute/keelyard/keelyard.h"
#include "compute/lumscope/labelling.h"
#include "compute/lumscope/test_support.h"
#include "runtime/testing/random_llama.h"
#include "compute/sae/sae.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/record.h"
#include "core/testing/http_server.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::lumscope::testing {

namespace fs = std::filesystem;
using runtime::HookedTransformer;

inline constexpr int SAE_LAYER = 1;
inline constexpr std::int64_t D_MODEL = FIXTURE_D_MODEL;
inline constexpr std::int64_t N_FEATURES = 32;

inline std::string hook_of(int layer) { return "blocks." + std::to_string(layer) + ".hook_resid_post"; }

// Plays the chat-completions endpoint of the LLM service: every request gets the current answer;
// request bodies are kept.
class LlmServer {
 public:
  LlmServer() {
    server_.server().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back(Record::parse(req.body));
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.start();
  }

  // Answers with one choice whose content is `content` (null: a message without content).
  void reply(const Record& content) {
    Record body = {{"choices", Record::array({{{"index", 0},
                                                 {"message", {{"role", "assistant"}, {"content", content}}},
                                                 {"finish_reason", "stop"}}})}};
    answer(200, body.dump());
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }

  LlmServiceClient client() const {
    chatwire::LlmServiceOptions options;
    options.base_url = server_.url("/v1");
    options.max_retries = 0;
    return LlmServiceClient("test-key", options);
  }
  std::string base_url() const { return server_.url("/v1"); }

  std::vector<Record> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const { return requests().size(); }
  // The labelling prompt of the last request.
  std::string last_prompt() const {
    auto all = requests();
    return all.empty() ? "" : all.back()["messages"][0]["content"].get<std::string>();
  }

 private:
  tarnix::testing::LocalHttpServer server_;
  mutable std::mutex mutex_;
  std::vector<Record> requests_;
  int status_ = 200;
  std::string body_ = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"a label"}}]})";
};

class LabellingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture model's weights without a tokenizer: any tokenisation, and so any pass, fails.
    runtime::testing::RandomLlamaOptions o{.n_layers = FIXTURE_LAYERS, .d_model = FIXTURE_D_MODEL, .seed = 11};
    no_tokenizer_ = std::make_shared<HookedTransformer>(runtime::testing::random_llama_config(o),
                                                        runtime::testing::random_llama_weights(o));
  }
  static void TearDownTestSuite() { no_tokenizer_.reset(); }

  static const HookedTransformer& model() { return fixture_model(); }

  void SetUp() override { home_ = std::make_unique<ScratchHome>(); }
  void TearDown() override { home_.reset(); }

  // Registers a new model id for the fixture model with these extra ModelConfig keys.
  std::string add_model(Record extra = Record::object()) {
    std::string id = "lbl-" + uuid4().substr(0, 8);
    Record entry = {{"path", fixture_model_folder().string()}, {"d_model", D_MODEL}, {"sae_layer", SAE_LAYER}};
    for (auto& [key, value] : extra.items()) entry[key] = value;
    registry_[id] = entry;
    atomic_write(home_->path() / "models.json", registry_.dump());
    keelyard::reload_registry();
    return id;
  }

  fs::path sae_folder(const std::string& model_id) const { return home_->sae_folder(model_id); }

  // Writes the model's native checkpoint for `layer`.
  void save_sae(const std::string& model_id, const SaeHandle& sae, int layer = SAE_LAYER) {
    fs::create_directories(sae_folder(model_id));
    sae->save(sae_folder(model_id) / ("sae_layer" + std::to_string(layer) + ".pt"));
  }

  static SaeHandle random_sae(std::int64_t n_features = N_FEATURES) {
    return std::make_shared<sae::SparseAutoencoder>(D_MODEL, n_features);
  }

  // The layer's residual stream of a prompt, [positions, d_model].
  static torch::Tensor residual(const std::string& prompt, int layer = SAE_LAYER) {
    auto tokens = model().to_tokens(prompt);
    return model().run_with_cache(tokens, hook_of(layer), runtime::ReturnType::none).cache.at(hook_of(layer))[0];
  }

  // A random SAE whose feature fi has activation targets[p] at position p of the prompt (the
  // prompt's residual is unnormalised: the model must have no statistics), and whose decoder
  // row is long enough that ablating it moves the next-token distribution.
  static SaeHandle sae_with_feature(const std::string& prompt, std::int64_t fi, const std::vector<double>& targets) {
    torch::NoGradGuard no_grad;
    torch::Tensor R = residual(prompt).to(torch::kFloat64);
    EXPECT_EQ(R.size(0), static_cast<std::int64_t>(targets.size())) << "one target per position";
    torch::Tensor t = torch::tensor(targets, torch::kFloat64);
    torch::Tensor w = torch::linalg_pinv(R).matmul(t);
    SaeHandle sae = random_sae();
    sae->W_enc.select(1, fi).copy_(w.to(torch::kFloat32));
    sae->W_dec[fi].mul_(30.0);
    return sae;
  }

  // A random SAE whose features `always` fire (about 1.0) at every position of any prompt.
  static SaeHandle sae_always_firing(const std::vector<std::int64_t>& always) {
    torch::NoGradGuard no_grad;
    SaeHandle sae = random_sae();
    for (auto f : always) sae->b_enc[f].fill_(1.0);
    return sae;
  }

  static inline std::shared_ptr<HookedTransformer> no_tokenizer_;
  std::unique_ptr<ScratchHome> home_;
  Record registry_ = Record::object();
};

}  // namespace tarnix::compute::lumscope::testing
