// What every benchmark here shares: the 1B-shaped model, interleaved timing, medians.
#pragma once
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/testing/random_llama.h"

namespace tarnix::bench {

// Llama-3.2-1B's shape with random float32 weights and the real Llama-3 tokenizer.
inline runtime::testing::RandomLlamaOptions llama_1b_shape() {
  runtime::testing::RandomLlamaOptions o;
  o.n_layers = 16;
  o.d_model = 2048;
  o.n_heads = 32;
  o.n_key_value_heads = 8;
  o.d_mlp = 8192;
  o.d_vocab = 128256;
  o.n_ctx = 131072;
  o.tie_word_embeddings = true;
  o.tokenizer = runtime::testing::TokenizerKind::llama3;
  return o;
}

// The model service loads models from folders: writes a random model with `options` into
// folder unless an earlier run did (a write cut short is never taken for a model). Returns
// folder.
inline std::filesystem::path ensure_model_folder(const std::filesystem::path& folder,
                                                 const runtime::testing::RandomLlamaOptions& options) {
  if (std::filesystem::exists(folder / "config.json")) return folder;
  std::printf("writing a random model into %s ...\n", folder.c_str());
  std::fflush(stdout);
  const std::filesystem::path partial = folder.string() + ".partial";
  std::filesystem::remove_all(partial);
  runtime::testing::write_random_llama(partial, options);
  std::filesystem::rename(partial, folder);
  return folder;
}

// A timed run: its name, the work, and its seconds round by round.
struct Variant {
  std::string name;
  std::function<void()> run;
  std::vector<double> seconds;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One warm-up run of each variant (allocation, first-shape costs), then `rounds` rounds that
// run every variant in turn, so that the shared machine's swings hit them alike. A variant
// has `run` and `seconds`.
template <class Variant>
void run_interleaved(std::vector<Variant>& variants, int rounds) {
  for (auto& v : variants) v.run();
  for (int r = 0; r < rounds; ++r)
    for (auto& v : variants) v.seconds.push_back(seconds(v.run));
}

inline double peak_rss_gib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / (1024.0 * 1024.0);
}

}  // namespace tarnix::bench
