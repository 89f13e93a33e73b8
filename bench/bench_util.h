// What every benchmark here shares: the 1B-shaped model, interleaved timing, medians.
#pragma once
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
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

// "load average 4.12 3.80 2.95" (1, 5 and 15 minutes).
inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return "load average " + a + " " + b + " " + c;
}

// The CPU the figures belong to: model, widest vector ISA (AMX, AVX-512, AVX2), logical CPUs,
// the libraries' ISA limits when set, and the load now. A ratio holds for this kind of CPU only.
inline std::string machine_line() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown CPU";
  std::set<std::string> flags;
  int cpus = 0;
  while (std::getline(cpuinfo, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "processor") ++cpus;
    if (key == "model name") model = value;
    if (key == "flags" && flags.empty()) {
      std::istringstream words(value);
      for (std::string w; words >> w;) flags.insert(w);
    }
  }
  std::string isa = flags.count("amx_tile")   ? "AMX, AVX-512"
                    : flags.count("avx512f")  ? "AVX-512"
                    : flags.count("avx2")     ? "AVX2"
                                              : "no AVX2";
  if (flags.count("fma")) isa += ", FMA";
  std::string held;
  for (const char* var : {"ONEDNN_MAX_CPU_ISA", "DNNL_MAX_CPU_ISA", "OPENBLAS_CORETYPE"})
    if (const char* v = std::getenv(var); v && *v) held += std::string(held.empty() ? "; held to " : ", ") + var + "=" + v;
  return "CPU: " + model + " (" + isa + "), " + std::to_string(cpus) + " logical CPUs" + held + "; " + load_average();
}

inline double peak_rss_gib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / (1024.0 * 1024.0);
}

}  // namespace tarnix::bench
