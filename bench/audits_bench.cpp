// The weight audits on a random model shaped like Llama-3.2-1B (float32 on the CPU, packed
// projections), against the same computation in PyTorch eager (Debian's python3-torch running
// audits_peer.py on the same weights, memory-mapped from the model's safetensors file, in the
// runtime's layout). The two sides run in turn, round after round, each with the same number of
// threads; medians are reported, with the peak memory the audits add over the loaded model.
//
//   audits_bench [--rounds N] [--layers L] [--model-dir DIR]   (TARNIX_NUM_THREADS, default 8)
//
// The first run writes the random model (float32, 4.9 GB at 16 layers) into DIR (default:
// bench-models/ beside the binary's folder) and later runs reuse it.
#include <CLI/CLI.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "compute/implantscan/implantscan.h"
#include "compute/svdgauge/svdgauge.h"
#include "core/record.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

namespace fs = std::filesystem;
using namespace tarnix;
using bench::median;

namespace {

fs::path ensure_model(const fs::path& folder, std::int64_t layers) {
  if (fs::exists(folder / "config.json")) return folder;
  runtime::testing::RandomLlamaOptions o = bench::llama_1b_shape();
  o.n_layers = layers;
  std::printf("writing the random 1B-shaped model (%lld layers, F32) into %s ...\n", static_cast<long long>(layers),
              folder.c_str());
  std::fflush(stdout);
  fs::path partial = folder.string() + ".partial";
  fs::remove_all(partial);
  runtime::testing::write_random_llama(partial, o);
  fs::rename(partial, folder);
  return folder;
}

// The Python peer, kept running between rounds: one command line in, one JSON line out.
class Peer {
 public:
  Peer(const fs::path& script, const fs::path& folder, int threads) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      const std::string n = std::to_string(threads);
      execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(), n.c_str(), nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~Peer() {
    std::fclose(in_);
    std::fclose(out_);
    waitpid(pid_, nullptr, 0);
  }
  Record run(const std::string& command) {
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
    char* line = nullptr;
    std::size_t size = 0;
    if (getline(&line, &size, out_) < 0) throw std::runtime_error("the Python peer stopped");
    Record answer = Record::parse(line);
    std::free(line);
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// Resident and peak resident memory of this process (GiB); the peak can be reset.
double status_gib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / (1024.0 * 1024.0);
  return 0.0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Variant {
  Variant(std::function<void()> fn) : run(std::move(fn)) {}
  std::function<void()> run;
  std::vector<double> seconds;
};

double max_relative_gap(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return 1e300;
  double gap = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) gap = std::max(gap, std::abs(a[i] - b[i]) / std::max(1.0, std::abs(b[i])));
  return gap;
}

std::vector<double> after_warm_up(const std::vector<double>& runs) { return {runs.begin() + 1, runs.end()}; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::int64_t layers = 16;
  fs::path model_dir;
  CLI::App app{"Both weight audits against the same computation in PyTorch eager, on the 1B-shaped random model."};
  app.add_option("--rounds", rounds, "Interleaved rounds")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--layers", layers, "Layers of the model")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--model-dir", model_dir, "The model folder (written when missing)");
  CLI11_PARSE(app, argc, argv);
  if (model_dir.empty())
    model_dir = fs::path(argv[0]).parent_path().parent_path() / "bench-models" /
                ("random-llama-1b-f32-" + std::to_string(layers) + "l");
  setenv("TARNIX_NUM_THREADS", "8", 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  model_dir = fs::absolute(model_dir);
  fs::create_directories(model_dir.parent_path());
  ensure_model(model_dir, layers);

  const runtime::HookedTransformer model = runtime::HookedTransformer::from_pretrained(model_dir.string());
  const int threads = runtime::default_num_threads();
  std::printf("model: %lld layers, d_model 2048, 32/8 heads, d_mlp 8192, vocab 128256, tied, float32, packed; "
              "threads %d\n",
              static_cast<long long>(layers), threads);
  // The embedding may still be a mapping of the file: read it in, so that the baseline holds
  // the whole model.
  model.W_E().sum().item<double>();
  const double loaded = status_gib("VmRSS:");
  const fs::path script = fs::path(__FILE__).parent_path() / "audits_peer.py";
  Peer peer(script, model_dir, threads);

  Record cpp_scan, cpp_ranks, py_scan, py_ranks;
  double cpp_scan_peak = 0.0, cpp_ranks_peak = 0.0;
  std::vector<double> py_scan_own, py_ranks_own;  // the peer's own timing, without the pipe
  // Each run prints its time: on a loaded machine a run can take minutes.
  auto timed = [](const char* label, std::function<void()> fn) {
    return [label, fn = std::move(fn)] { std::printf("  %-26s %8.2f s\n", label, bench::seconds(fn)); };
  };
  std::vector<Variant> variants = {
      {timed("implantscan, C++", [&] {
         reset_peak();
         cpp_scan = compute::implantscan::run_implantscan_analysis(model);
         cpp_scan_peak = std::max(cpp_scan_peak, status_gib("VmHWM:") - loaded);
       })},
      {timed("implantscan, PyTorch eager", [&] {
         py_scan = peer.run("implantscan");
         py_scan_own.push_back(py_scan["seconds"]);
       })},
      {timed("svdgauge, C++", [&] {
         reset_peak();
         cpp_ranks = compute::svdgauge::run_svdgauge_analysis(model);
         cpp_ranks_peak = std::max(cpp_ranks_peak, status_gib("VmHWM:") - loaded);
       })},
      {timed("svdgauge, PyTorch eager", [&] {
         py_ranks = peer.run("svdgauge");
         py_ranks_own.push_back(py_ranks["seconds"]);
       })},
  };
  bench::run_interleaved(variants, rounds);

  std::vector<double> kurtoses, stable_ranks;
  for (const Record& t : cpp_scan["scored_tensors"]) kurtoses.push_back(t["kurtosis"]);
  for (const Record& m : cpp_ranks["matrices"]) stable_ranks.push_back(m["stable_rank"]);
  std::vector<double> scan_ratio, ranks_ratio;
  for (int r = 0; r < rounds; ++r) {
    scan_ratio.push_back(variants[0].seconds[r] / variants[1].seconds[r]);
    ranks_ratio.push_back(variants[2].seconds[r] / variants[3].seconds[r]);
  }
  std::printf("\nmedians over %d interleaved rounds (seconds)\n", rounds);
  std::printf("  run_implantscan_analysis   C++ %8.2f   PyTorch eager %8.2f (own timing %.2f)   ratio %.3f\n",
              median(variants[0].seconds), median(variants[1].seconds), median(after_warm_up(py_scan_own)),
              median(scan_ratio));
  std::printf("  run_svdgauge_analysis      C++ %8.2f   PyTorch eager %8.2f (own timing %.2f)   ratio %.3f\n",
              median(variants[2].seconds), median(variants[3].seconds), median(after_warm_up(py_ranks_own)),
              median(ranks_ratio));
  std::printf("cross-check: largest relative gap of the kurtoses %.2g (%zu tensors), of the stable ranks %.2g "
              "(%zu matrices)\n",
              max_relative_gap(kurtoses, py_scan["values"].get<std::vector<double>>()), kurtoses.size(),
              max_relative_gap(stable_ranks, py_ranks["values"].get<std::vector<double>>()), stable_ranks.size());
  const double largest_weight = 128256.0 * 2048 * 4 / (1024.0 * 1024 * 1024);
  std::printf("memory: %.2f GiB resident after loading; peak added by implantscan %.3f GiB, by svdgauge %.3f GiB "
              "(the largest weight, W_E, is %.2f GiB)\n",
              loaded, cpp_scan_peak, cpp_ranks_peak, largest_weight);
  return 0;
}
