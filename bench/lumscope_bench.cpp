// The inspection pass on a random model shaped like Llama-3.2-1B (float32, made in memory, the
// real Llama-3 tokenizer) with a random SAE of 32768 features at layer 8: run_lumscope_unlabeled
// over a prompt and response of 64 tokens together, against one full forward pass (logits at
// every position) of the same 64 tokens. The cached pass alone and the SAE encoding alone show
// where the time goes. Variants run interleaved, round after round; medians are reported.
//
//   lumscope_bench [--rounds N]      (TARNIX_NUM_THREADS, default 8 here)
#include <CLI/CLI.hpp>
#include <sys/resource.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "compute/keelyard/keelyard.h"
#include "compute/lumscope/lumscope.h"
#include "compute/sae/sae.h"
#include "core/files.h"
#include "core/testing/temp_dir.h"
#include "runtime/hooked_transformer.h"
#include "bench/bench_util.h"
#include "runtime/testing/random_llama.h"

using namespace tarnix;
using bench::median;
using bench::Variant;
using bench::seconds;

namespace {

constexpr std::int64_t SEQUENCE = 64;

// A prompt and a response whose joined text is SEQUENCE tokens, BOS included.
std::pair<std::string, std::string> texts_of_length(const runtime::HookedTransformer& model) {
  const std::string prompt = "Describe the weather in Paris on a spring morning, briefly.";
  const std::vector<std::string> words = {" The", " sky", " is", " clear", " and", " the", " air", " feels",
                                          " fresh", " while", " people", " walk", " along", " the", " river"};
  std::string response = "It";
  for (std::size_t i = 0; model.to_tokens(prompt + "\n" + response).size(1) < SEQUENCE; ++i)
    response += words[i % words.size()];
  if (model.to_tokens(prompt + "\n" + response).size(1) != SEQUENCE) {
    std::fprintf(stderr, "could not make a %lld-token text\n", static_cast<long long>(SEQUENCE));
    std::exit(1);
  }
  return {prompt, response};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  CLI::App app{"The inspection pass against a full forward pass, on the 1B-shaped random model."};
  app.add_option("--rounds", rounds, "Interleaved rounds")->capture_default_str()->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  setenv("TARNIX_NUM_THREADS", "8", 0);
  runtime::apply_num_threads();

  runtime::testing::RandomLlamaOptions o = bench::llama_1b_shape();
  runtime::HookedTransformer model(runtime::testing::random_llama_config(o), runtime::testing::random_llama_weights(o),
                                   runtime::Tokenizer::from_folder(runtime::testing::llama3_tokenizer_folder()));

  // A scratch TARNIX_HOME: the registry entry and the SAE checkpoint of layer 8.
  testing::TempDir home;
  setenv("TARNIX_HOME", home.path().c_str(), 1);
  atomic_write(home / "models.json", R"({"bench-1b": {"d_model": 2048, "n_layers": 16, "sae_layer": 8}})");
  compute::keelyard::reload_registry();
  fs::create_directories(home / "sae/bench-1b");
  compute::sae::SparseAutoencoder(2048, 32768).save(home / "sae/bench-1b/sae_layer8.pt");
  auto sae = compute::lumscope::load_sae("bench-1b");

  auto [prompt, response] = texts_of_length(model);
  torch::Tensor tokens = model.to_tokens(prompt + "\n" + response);
  torch::Tensor resid = model.run_with_cache(tokens, "blocks.8.hook_resid_post", runtime::ReturnType::none)
                            .cache["blocks.8.hook_resid_post"][0];
  std::printf("model: 16 layers, d_model 2048, 32/8 heads, d_mlp 8192, vocab 128256, tied, float32\n");
  std::printf("SAE: 32768 features at layer 8; %lld tokens (BOS, prompt, newline, response); threads %d\n",
              static_cast<long long>(tokens.size(1)), runtime::default_num_threads());

  std::vector<Variant> variants = {
      {"full forward, logits at every position", [&] { model.forward(tokens); }, {}},
      {"run_lumscope_unlabeled, layer 8",
       [&] { compute::lumscope::run_lumscope_unlabeled(prompt, response, model, "bench-1b"); }, {}},
      {"  of which: cached pass to blocks.8, no logits",
       [&] { model.run_with_cache(tokens, "blocks.8.hook_resid_post", runtime::ReturnType::none); }, {}},
      {"  of which: SAE encode [64, 2048] -> [64, 32768]",
       [&] {
         torch::NoGradGuard no_grad;
         sae->encode(resid);
       },
       {}},
  };
  bench::run_interleaved(variants, rounds);
  std::printf("\nmedian of %d rounds\n", rounds);
  for (const auto& v : variants) std::printf("  %-50s %8.3f s\n", v.name.c_str(), median(v.seconds));
  std::printf("  run_lumscope_unlabeled / full forward: %.2f (target <= 0.65)\n",
              median(variants[1].seconds) / median(variants[0].seconds));

  std::printf("\npeak RSS %.2f GiB\n", bench::peak_rss_gib());
  return 0;
}
