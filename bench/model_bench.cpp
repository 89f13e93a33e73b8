// Prompt processing of a random model shaped like Llama-3.2-1B (float32, made in memory):
// tokens per second at P=64 and P=512, a cached pass that stops after block 8 without logits
// against full passes, and peak memory. Variants run interleaved, round after round, so that
// the shared machine's swings hit them alike; medians and best rounds are reported.
//
//   model_bench [--rounds N] [--layers N] [--compare-dense]   (TARNIX_NUM_THREADS, default 8)
//
// --compare-dense also builds the model with plain [in, out] weights (BLAS matmuls instead of
// packed oneDNN convolutions) and times it in the same rounds: twice the memory, so pair it
// with fewer layers.
#include <sys/resource.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/hooked_transformer.h"
#include "bench/bench_util.h"
#include "runtime/testing/random_llama.h"

using namespace tarnix::runtime;
namespace bench = tarnix::bench;
using bench::median;

namespace {

double rss_gib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / (1024.0 * 1024.0);
  return 0;
}

struct Variant {
  std::string name;
  std::function<void()> run;
  double tokens = 0;  // tokens per run, for the rate: the prompt, or the generated tokens
  std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::int64_t layers = 16;
  bool compare_dense = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--compare-dense") compare_dense = true;
    if (flag == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (flag == "--layers" && i + 1 < argc) layers = std::atoll(argv[++i]);
  }
  setenv("TARNIX_NUM_THREADS", "8", 0);

  testing::RandomLlamaOptions o = tarnix::bench::llama_1b_shape();
  o.n_layers = layers;
  const auto t0 = std::chrono::steady_clock::now();
  HookedTransformer model(testing::random_llama_config(o), testing::random_llama_weights(o));
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::optional<HookedTransformer> dense;
  if (compare_dense)
    dense.emplace(testing::random_llama_config(o), testing::random_llama_weights(o), std::nullopt, torch::kFloat32,
                  torch::kCPU, false);
  std::printf("model: %lld layers, d_model 2048, 32/8 heads, d_mlp 8192, vocab 128256, tied, float32\n",
              static_cast<long long>(layers));
  std::printf("threads %d, built in %.1f s, RSS after build %.2f GiB\n", default_num_threads(), build_s,
              rss_gib("VmRSS:"));

  const std::int64_t stop_layer = std::min<std::int64_t>(8, layers - 1);
  const std::string stop_hook = "blocks." + std::to_string(stop_layer) + ".hook_resid_post";
  for (std::int64_t P : {64, 512}) {
    torch::Tensor tokens = torch::randint(0, 128000, {1, P}, torch::kInt64);
    RunOptions last;
    last.last_position_only = true;
    std::vector<Variant> variants = {
        {"forward, logits at every position", [&] { model.forward(tokens); }, double(P), {}},
        {"forward, logits at the last position", [&] { model.run(tokens, last); }, double(P), {}},
        {"run_with_cache " + stop_hook + ", no logits",
         [&] { model.run_with_cache(tokens, stop_hook, ReturnType::none); }, double(P), {}},
    };
    if (dense)
      variants.push_back(
          {"dense weights (BLAS): logits at the last position", [&] { dense->run(tokens, last); }, double(P), {}});
    if (P == 64) {
      const GenerateOptions gen{.max_new_tokens = 16, .stop_at_eos = false};
      variants.push_back({"generate 16 tokens after the prompt (rate: new tokens)", [&] { model.generate(tokens, gen); }, 16.0, {}});
      if (dense)
        variants.push_back({"dense weights (BLAS): generate 16 tokens", [&] { dense->generate(tokens, gen); }, 16.0, {}});
    }
    bench::run_interleaved(variants, rounds);
    std::printf("\nP=%lld (%d rounds)%52s median          best\n", static_cast<long long>(P), rounds, "");
    for (const auto& v : variants) {
      const double s = median(v.seconds), best = *std::min_element(v.seconds.begin(), v.seconds.end());
      std::printf("  %-58s %7.3f s %6.1f t/s  %7.3f s %6.1f t/s\n", v.name.c_str(), s, v.tokens / s, best,
                  v.tokens / best);
    }
    const double full = median(variants[0].seconds), last_only = median(variants[1].seconds),
                 early = median(variants[2].seconds);
    std::printf("  early stop / full pass: %.2f of all-position logits, %.2f of last-position logits\n",
                early / full, early / last_only);
  }
  std::printf("\npeak RSS %.2f GiB\n", tarnix::bench::peak_rss_gib());
  return 0;
}
