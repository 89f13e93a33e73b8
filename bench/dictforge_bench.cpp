// SAE training at full size against its peers, interleaved round after round, medians reported.
//
// step: one training step of dictforge (SAE 2048 x 32768, batch 4096, Adam, mse + L1, decoder
//   normalisation) against the same step in PyTorch eager, run by Debian's python3-torch in a
//   process of its own (bench/dictforge_step.py) at the same thread count. The peer's time is
//   its own step, as the script measures it (the pipe is not counted).
// collect: collect_activations at layer 8 of the 1B-shaped random model (float32, real Llama-3
//   tokenizer) over a local corpus, PASSES passes of [32, 64] tokens, against plain forward
//   passes (logits at every position) of [32, 64] batches.
//
//   dictforge_bench [--rounds N] [--passes P] [--only step|collect]   (TARNIX_NUM_THREADS, default 8)
#include <CLI/CLI.hpp>
#include <sys/wait.h>
#include <torch/torch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "compute/dictforge/dictforge.h"
#include "compute/dictforge/training_step.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/temp_dir.h"
#include "runtime/hooked_transformer.h"

using namespace tarnix;
using bench::median;
using bench::Variant;

namespace {

// The Python peer: a child process spoken to line by line.
class PythonPeer {
 public:
  PythonPeer(const std::string& script, int threads) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw RuntimeError("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      const std::string t = std::to_string(threads);
      ::execl("/usr/bin/python3", "python3", script.c_str(), t.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    if (read_line() != "ready") throw RuntimeError("the Python peer did not start (python3-torch missing?)");
  }
  ~PythonPeer() {
    std::fclose(in_);
    std::fclose(out_);
    ::waitpid(pid_, nullptr, 0);
  }
  double ask(const char* command) {
    std::fprintf(in_, "%s\n", command);
    std::fflush(in_);
    return std::stod(read_line());
  }

 private:
  std::string read_line() {
    char buffer[256];
    if (!std::fgets(buffer, sizeof buffer, out_)) throw RuntimeError("the Python peer ended");
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

void report(const std::vector<Variant>& variants, double per) {
  for (const auto& v : variants)
    std::printf("  %-44s median %.3f s  best %.3f s  (per unit %.4f s)\n", v.name.c_str(), median(v.seconds),
                *std::min_element(v.seconds.begin(), v.seconds.end()), median(v.seconds) / per);
}

void bench_step(int rounds, int threads) {
  using compute::dictforge::D_MODEL;
  using compute::dictforge::N_FEATURES;
  compute::sae::SparseAutoencoder sae(D_MODEL, N_FEATURES);
  torch::optim::Adam optimiser(sae.parameters(), torch::optim::AdamOptions(compute::dictforge::LR));
  torch::Tensor batch = torch::randn({compute::dictforge::BATCH_SIZE, D_MODEL});
  PythonPeer python(TARNIX_SOURCE_DIR "/bench/dictforge_step.py", threads);
  double python_seconds = 0;
  std::vector<Variant> variants = {
      {"dictforge training step", [&] { compute::dictforge::training_step(sae, optimiser, batch, compute::dictforge::L1_COEFF); }, {}},
      {"PyTorch eager step (python3-torch)", [&] { python_seconds = python.ask("step"); }, {}},
  };
  // The peer's own measurement replaces the wall time of the round trip.
  variants[0].run();
  variants[1].run();
  for (int r = 0; r < rounds; ++r) {
    variants[0].seconds.push_back(bench::seconds(variants[0].run));
    variants[1].run();
    variants[1].seconds.push_back(python_seconds);
  }
  std::printf("training step, %d rounds, %d threads:\n", rounds, threads);
  report(variants, 1);
  std::printf("  dictforge / PyTorch eager: %.3f (goal <= 1.0)\n", median(variants[0].seconds) / median(variants[1].seconds));
}

std::string random_documents(int count) {
  const std::vector<std::string> words = {"the", "model", "reads", "a", "long", "text", "about", "rivers", "and",
                                          "cities", "while", "people", "walk", "under", "clear", "skies", "in",
                                          "spring", "markets", "open", "early", "numbers", "1984", "grow", "quickly"};
  std::mt19937 rng(7);
  std::string lines;
  for (int d = 0; d < count; ++d) {
    std::string text;
    while (text.size() < 1200) text += words[rng() % words.size()] + (rng() % 9 == 0 ? ". " : " ");
    lines += Record{{"text", text}}.dump() + "\n";
  }
  return lines;
}

void bench_collect(int rounds, int passes) {
  runtime::testing::RandomLlamaOptions o = bench::llama_1b_shape();
  runtime::HookedTransformer model(runtime::testing::random_llama_config(o), runtime::testing::random_llama_weights(o),
                                   runtime::Tokenizer::from_folder(runtime::testing::llama3_tokenizer_folder()));
  testing::TempDir tmp;
  atomic_write(tmp / "corpus.jsonl", random_documents(passes * 20));
  compute::dictforge::TrainerSettings s;
  s.sae_dir = tmp / "sae";
  s.corpus_id = (tmp / "corpus.jsonl").string();
  s.device = "cpu";
  s.n_tokens = passes * s.seq_len * s.collect_batch;
  torch::Tensor tokens = torch::randint(0, 128000, {s.collect_batch, s.seq_len}, torch::kInt64);
  std::vector<Variant> variants = {
      {"collect_activations, layer 8",
       [&] {
         fs::remove_all(s.acts_dir());  // else the next run finds the layer collected
         compute::dictforge::collect_activations(model, 8, s);
       },
       {}},
      {"plain forward passes [32, 64], all logits",
       [&] {
         for (int p = 0; p < passes; ++p) model.forward(tokens);
       },
       {}},
  };
  bench::run_interleaved(variants, rounds);
  std::printf("collection, %d passes a run, %d rounds:\n", passes, rounds);
  report(variants, passes);
  std::printf("  collection / plain passes, per batch: %.3f (goal <= 0.6); %.0f rows/s collected\n",
              median(variants[0].seconds) / median(variants[1].seconds),
              passes * 2048.0 / median(variants[0].seconds));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, passes = 4;
  std::string only;
  CLI::App app{"SAE training at full size: one training step against PyTorch eager, collection against plain passes."};
  app.add_option("--rounds", rounds, "Interleaved rounds")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--passes", passes, "Collection passes of [32, 64] tokens a run")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--only", only, "Run one benchmark only")->check(CLI::IsMember({"step", "collect"}));
  CLI11_PARSE(app, argc, argv);
  setenv("TARNIX_NUM_THREADS", "8", 0);
  runtime::apply_num_threads();
  const int threads = runtime::default_num_threads();
  try {
    if (only.empty() || only == "collect") bench_collect(rounds, passes);
    if (only.empty() || only == "step") bench_step(rounds, threads);
    std::printf("peak RSS %.1f GiB\n", bench::peak_rss_gib());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", error_kind(e), e.what());
    return 1;
  }
  return 0;
}
