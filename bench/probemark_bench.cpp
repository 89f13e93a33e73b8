// The ablation passes on a random model shaped like Llama-3.2-1B (float32, made in memory, the
// real Llama-3 tokenizer) with a random SAE of 32768 features at layer 8 whose feature 0 fires
// on every position:
//   - run_mui_score with 8 positions (one clean pass, then 8 ablated passes resumed after block
//     8) against the nine full passes that compute the same without resuming (run_with_cache
//     with logits, then run_with_hooks per position), and against nine passes that unembed the
//     last position only;
//   - lumscope's causal labelling (no client: the passes alone) against the passes it made
//     before it resumed: the cached pass to block 8, then the baseline and three ablated passes
//     from the embeddings, last position only.
// Variants run interleaved, round after round; medians are reported.
//
//   probemark_bench [--rounds N]      (TARNIX_NUM_THREADS, default 8 here)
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
#include "core/testing/temp_dir.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

using namespace tarnix;
using bench::median;

namespace {

struct Variant {
  std::string name;
  std::function<void()> run;
  std::vector<double> seconds;
};

constexpr int LAYER = 8;
constexpr std::int64_t FEATURE = 0;
const std::string HOOK = "blocks.8.hook_resid_post";

runtime::HookFn ablation_at(std::int64_t pos, const compute::lumscope::SaeHandle& sae) {
  return [pos, &sae](torch::Tensor value, const std::string&) {
    return compute::lumscope::_sae_feature_ablate_hook(std::move(value), pos, FEATURE, sae, "bench-1b", LAYER);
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
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  setenv("TARNIX_NUM_THREADS", "8", 0);
  runtime::apply_num_threads();

  runtime::testing::RandomLlamaOptions o = bench::llama_1b_shape();
  runtime::HookedTransformer model(runtime::testing::random_llama_config(o), runtime::testing::random_llama_weights(o),
                                   runtime::Tokenizer::from_folder(runtime::testing::llama3_tokenizer_folder()));

  testing::TempDir home;
  setenv("TARNIX_HOME", home.path().c_str(), 1);
  atomic_write(home / "models.json", R"({"bench-1b": {"d_model": 2048, "n_layers": 16, "sae_layer": 8}})");
  compute::keelyard::reload_registry();
  fs::create_directories(home / "sae/bench-1b");
  {
    compute::sae::SparseAutoencoder sae(2048, 32768);
    torch::NoGradGuard no_grad;
    sae.b_enc[FEATURE].fill_(1.0);  // fires everywhere: 8 positions ablated, 3 for the label
    sae.save(home / "sae/bench-1b/sae_layer8.pt");
  }
  auto sae = compute::lumscope::load_sae("bench-1b");

  const std::string prompt =
      "The committee met on Tuesday to review the budget, and after a long debate it agreed to fund the new library";
  torch::Tensor tokens = model.to_tokens(prompt);
  std::printf("model: 16 layers, d_model 2048, 32/8 heads, d_mlp 8192, vocab 128256, tied, float32\n");
  std::printf("SAE: 32768 features at layer 8; prompt of %lld tokens (BOS included); threads %d\n",
              static_cast<long long>(tokens.size(1)), runtime::default_num_threads());
  const auto mui = compute::probemark::run_mui_score(FEATURE, prompt, model, sae, 8, "bench-1b");
  std::printf("run_mui_score ablates %zu positions\n", mui["per_position"].size());

  std::vector<Variant> variants = {
      {"nine full passes (cached clean, 8 hooked)",
       [&] {
         torch::NoGradGuard no_grad;
         model.run_with_cache(tokens, HOOK);
         for (std::int64_t p = 0; p < 8; ++p) model.run_with_hooks(tokens, {{HOOK, ablation_at(p, sae)}});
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
      {"labelling passes before (1 to block 8 + 4 full)",
       [&] {
         torch::NoGradGuard no_grad;
         model.run_with_cache(tokens, HOOK, runtime::ReturnType::none);
         last_position_logits(model, tokens);
         for (std::int64_t p = 0; p < 3; ++p) last_position_logits(model, tokens, {{HOOK, ablation_at(p, sae)}});
       },
       {}},
      {"label_feature_causally now (1 to block 8 + 4 resumed)",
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
