// The ablation passes on a random model shaped like Llama-3.2-1B (float32, made in memory, the
// real Llama-3 tokenizer) with a random SAE of 32768 features at its middle layer (8 of 16)
// whose feature 0 fires on every position:
//   - run_mui_score with 8 positions (one clean pass, then 8 ablated passes resumed after the
//     SAE layer) against the nine full passes that compute the same without resuming (run_with_cache
//     with logits, then run_with_hooks per position), and against nine passes that unembed the
//     last position only;
//   - lumscope's causal labelling (no client: the passes alone) against the passes it made
//     before it resumed: the cached pass to the SAE layer, then the baseline and three ablated
//     passes from the embeddings, last position only.
// Variants run interleaved, round after round; medians are reported. --layers keeps fewer blocks
// (the SAE stays at the middle one) for a machine without 7 GiB to spare.
//
//   probemark_bench [--rounds N] [--layers 16]      (TARNIX_NUM_THREADS, default 8 here)
#include <CLI/CLI.hpp>
#include <torch/torch.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "compute/keelyard/keelyard.h"
#include "compute/lumscope/lumscope.h"
#include "compute/probemark/probemark.h"
#include "compute/sae/sae.h"
#include "core/files.h"
#include "core/record.h"
#include "core/testing/temp_dir.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

using namespace tarnix;
using bench::median;
using bench::Variant;

namespace {

constexpr std::int64_t FEATURE = 0;

runtime::HookFn ablation_at(std::int64_t pos, const compute::lumscope::SaeHandle& sae, int layer) {
  return [pos, &sae, layer](torch::Tensor value, const std::string&) {
    return compute::lumscope::_sae_feature_ablate_hook(std::move(value), pos, FEATURE, sae, "bench-1b", layer);
  };
}

torch::Tensor last_position_logits(const runtime::HookedTransformer& model, const torch::Tensor& tokens,
                                   runtime::FwdHooks hooks = {}) {
  runtime::RunOptions options;
  options.fwd_hooks = std::move(hooks);
  options.last_position_only = true;
  return *model.run(tokens, options).logits;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, layers = 16;
  CLI::App app{"run_mui_score and causal labelling against full passes, on the 1B-shaped random model."};
  app.add_option("--rounds", rounds, "Interleaved rounds")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--layers", layers, "Layers of the model (the SAE sits at the middle one)")
      ->capture_default_str()->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  const int layer = layers / 2;
  const std::string hook = "blocks." + std::to_string(layer) + ".hook_resid_post";
  setenv("TARNIX_NUM_THREADS", "8", 0);
  runtime::apply_num_threads();

  runtime::testing::RandomLlamaOptions o = bench::llama_1b_shape();
  o.n_layers = layers;
  runtime::HookedTransformer model(runtime::testing::random_llama_config(o), runtime::testing::random_llama_weights(o),
                                   runtime::Tokenizer::from_folder(runtime::testing::llama3_tokenizer_folder()));

  testing::TempDir home;
  setenv("TARNIX_HOME", home.path().c_str(), 1);
  atomic_write(home / "models.json", Record({{"bench-1b", {{"d_model", 2048}, {"n_layers", layers}, {"sae_layer", layer}}}}).dump());
  compute::keelyard::reload_registry();
  fs::create_directories(home / "sae/bench-1b");
  {
    compute::sae::SparseAutoencoder sae(2048, 32768);
    torch::NoGradGuard no_grad;
    sae.b_enc[FEATURE].fill_(1.0);  // fires everywhere: 8 positions ablated, 3 for the label
    sae.save(home / ("sae/bench-1b/sae_layer" + std::to_string(layer) + ".pt"));
  }
  auto sae = compute::lumscope::load_sae("bench-1b");

  const std::string prompt =
      "The committee met on Tuesday to review the budget, and after a long debate it agreed to fund the new library";
  torch::Tensor tokens = model.to_tokens(prompt);
  std::printf("model: %d layers, d_model 2048, 32/8 heads, d_mlp 8192, vocab 128256, tied, float32\n", layers);
  std::printf("SAE: 32768 features at layer %d; prompt of %lld tokens (BOS included); threads %d\n", layer,
              static_cast<long long>(tokens.size(1)), runtime::default_num_threads());
  const auto mui = compute::probemark::run_mui_score(FEATURE, prompt, model, sae, 8, "bench-1b");
  std::printf("run_mui_score ablates %zu positions\n", mui["per_position"].size());

  std::vector<Variant> variants = {
      {"nine full passes (cached clean, 8 hooked)",
       [&] {
         torch::NoGradGuard no_grad;
         model.run_with_cache(tokens, hook);
         for (std::int64_t p = 0; p < 8; ++p) model.run_with_hooks(tokens, {{hook, ablation_at(p, sae, layer)}});
       },
       {}},
      {"nine passes, last-position logits",
       [&] {
         torch::NoGradGuard no_grad;
         for (std::int64_t p = 0; p < 9; ++p) last_position_logits(model, tokens);
       },
       {}},
      {"run_mui_score, 8 positions",
       [&] { compute::probemark::run_mui_score(FEATURE, prompt, model, sae, 8, "bench-1b"); }, {}},
      {"labelling passes before (1 to the SAE layer + 4 full)",
       [&] {
         torch::NoGradGuard no_grad;
         model.run_with_cache(tokens, hook, runtime::ReturnType::none);
         last_position_logits(model, tokens);
         for (std::int64_t p = 0; p < 3; ++p)
           last_position_logits(model, tokens, {{hook, ablation_at(p, sae, layer)}});
       },
       {}},
      {"label_feature_causally now (1 to the SAE layer + 4 resumed)",
       [&] { compute::lumscope::label_feature_causally(FEATURE, prompt, model, sae, std::nullopt, 5, "bench-1b"); },
       {}},
  };
  bench::run_interleaved(variants, rounds);
  std::printf("\nmedian of %d rounds\n", rounds);
  for (const auto& v : variants) std::printf("  %-55s %8.3f s\n", v.name.c_str(), median(v.seconds));
  auto ratio = [&](int a, int b) { return median(variants[a].seconds) / median(variants[b].seconds); };
  std::printf("  run_mui_score / nine full passes: %.2f (target <= 0.60)\n", ratio(2, 0));
  std::printf("  run_mui_score / nine last-position passes: %.2f\n", ratio(2, 1));
  std::printf("  labelling now / before: %.2f\n", ratio(4, 3));

  std::printf("\npeak RSS %.2f GiB\n", bench::peak_rss_gib());
  return 0;
}
