// driftcheck's peak memory on a random model shaped like Llama-3.2-1B (float32 on the CPU, the
// real Llama-3 tokenizer): _run_driftcheck with a full fine-tuned checkpoint against the same
// comparison of two models that were simply loaded. Peak resident memory belongs to a process,
// so every run is a process of its own (this program again, with --child), and each round runs
// every variant in turn:
//   two-models   the base from the model service and a second runtime model of the same
//                folder, then _run_driftcheck_tl: the floor, two models and nothing else
//   driftcheck   _run_driftcheck with the checkpoint (the Transformers stand-in's way)
//   fallback     _run_driftcheck without the Transformers builder: the hub model is built, then
//                the checkpoint is loaded over it
// Every comparison scores one prompt (two greedy generations of up to 60 tokens).
//
//   driftcheck_bench [--rounds N] [--layers L] [--model-dir DIR]   (TARNIX_NUM_THREADS, default 8)
//
// The first run writes the model folder (bf16 weights, as the hub has them) and the checkpoint
// (float32, bare state) under DIR (default: bench-models/ beside the binary's folder). A variant
// is skipped when the machine's available memory is below what it needs.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "compute/driftcheck/causal_lm.h"
#include "compute/driftcheck/driftcheck.h"
#include "compute/keelyard/keelyard.h"
#include "core/files.h"
#include "core/hash.h"
#include "runtime/torch_file.h"

namespace fs = std::filesystem;
using namespace tarnix;
using namespace tarnix::compute;

namespace {

const char* const kModelId = "bench-1b";
const char* const kHubName = "bench/random-llama-1b";
const std::vector<std::string> kPrompts = {"The capital of France is"};
const std::vector<std::string> kVariants = {"two-models", "driftcheck", "fallback"};

double gib(double bytes) { return bytes / (1024.0 * 1024.0 * 1024.0); }

double available_gib() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  double kib = 0;
  while (std::getline(meminfo, line))
    if (std::sscanf(line.c_str(), "MemAvailable: %lf kB", &kib) == 1) return kib / (1024.0 * 1024.0);
  return 0;
}

double float32_model_gib(const runtime::testing::RandomLlamaOptions& o) {
  const double d_head = static_cast<double>(o.d_model) / o.n_heads;
  const double attention = o.d_model * d_head * (2 * o.n_heads + 2 * o.n_key_value_heads);
  const double per_layer = attention + 3.0 * o.d_model * o.d_mlp + 2.0 * o.d_model;
  const double embeddings = static_cast<double>(o.d_vocab) * o.d_model * (o.tie_word_embeddings ? 1 : 2);
  return gib(4.0 * (embeddings + o.n_layers * per_layer + o.d_model));
}

// One variant in this process: prints "PEAK_GIB SECONDS".
int run_child(const std::string& variant, const fs::path& checkpoint) {
  Record report;
  const double took = bench::seconds([&] {
    if (variant == "two-models") {
      keelyard::ModelHandle base = keelyard::load_model(kModelId);
      runtime::HookedTransformer ft = runtime::HookedTransformer::from_pretrained(kHubName);
      report = driftcheck::_run_driftcheck_tl(*base, ft, kPrompts, 1);
    } else {
      if (variant == "fallback") driftcheck::set_auto_model_for_causal_lm(nullptr);
      report = driftcheck::_run_driftcheck(kModelId, checkpoint.string(), kPrompts, 1);
    }
  });
  if (report["promptsUsed"].size() != 1) return 1;
  std::printf("%.3f %.3f\n", bench::peak_rss_gib(), took);
  return 0;
}

fs::path ensure_checkpoint(const fs::path& path, runtime::testing::RandomLlamaOptions o) {
  if (fs::exists(path)) return path;
  std::printf("writing the fine-tuned checkpoint %s ...\n", path.c_str());
  std::fflush(stdout);
  o.seed += 1;
  runtime::TensorMap state;
  for (auto& [name, tensor] : runtime::testing::random_llama_weights(o)) state.insert(name, std::move(tensor));
  runtime::save_tensor_map(path, state);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2;
  runtime::testing::RandomLlamaOptions shape = bench::llama_1b_shape();
  shape.dtype = "BF16";
  fs::path model_root = fs::path(argv[0]).parent_path().parent_path() / "bench-models";
  std::string child;
  CLI::App app{"Peak memory of the fine-tune comparison against two plainly loaded models, 1B-shaped."};
  app.add_option("--rounds", rounds, "Interleaved rounds")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--layers", shape.n_layers, "Layers of the model")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--model-dir", model_root, "Where the benchmark's model folders are written")->capture_default_str();
  app.add_option("--child", child, "Run one variant (used by the benchmark itself)");
  CLI11_PARSE(app, argc, argv);
  setenv("TARNIX_NUM_THREADS", "8", 0);
  model_root = fs::absolute(model_root);
  const std::string name = "random-llama-1b-" + std::to_string(shape.n_layers) + "layers";
  const fs::path folder = model_root / (name + "-bf16");
  const fs::path checkpoint = model_root / (name + "-ft.pt");
  if (!child.empty()) return run_child(child, checkpoint);

  fs::create_directories(model_root);
  bench::ensure_model_folder(folder, shape);
  ensure_checkpoint(checkpoint, shape);
  const fs::path home = fs::temp_directory_path() / ("tarnix-driftcheck-bench-" + uuid4());
  fs::create_directories(home);
  atomic_write(home / "models.json", Record{{kModelId, {{"path", folder.string()}, {"hf_name", kHubName}}}}.dump());

  const double model_gib = float32_model_gib(shape);
  // What each variant may need at its peak, in float32 models (the fallback holds three).
  const std::map<std::string, double> models_needed = {{"two-models", 2.3}, {"driftcheck", 2.3}, {"fallback", 3.3}};
  std::printf(
      "model: %lld layers, d_model 2048, 32/8 heads, d_mlp 8192, vocab 128256, tied, float32 (%.2f GiB of "
      "weights); threads %s\n",
      static_cast<long long>(shape.n_layers), model_gib, std::getenv("TARNIX_NUM_THREADS"));

  std::map<std::string, std::vector<double>> peaks, times;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int r = 0; r < rounds; ++r)
    for (const std::string& variant : kVariants) {
      const double needed = models_needed.at(variant) * model_gib + 2.0;
      if (available_gib() < needed) {
        std::printf("round %d %-10s skipped: %.1f GiB available, %.1f needed\n", r + 1, variant.c_str(),
                    available_gib(), needed);
        continue;
      }
      const std::string command = "TARNIX_HOME='" + home.string() + "' '" + self + "' --layers " +
                                  std::to_string(shape.n_layers) + " --model-dir '" + model_root.string() +
                                  "' --child " + variant;
      FILE* pipe = ::popen(command.c_str(), "r");
      double peak = 0, took = 0;
      const bool read = pipe && std::fscanf(pipe, "%lf %lf", &peak, &took) == 2;
      if (pipe) ::pclose(pipe);
      if (!read) {
        std::printf("round %d %-10s failed\n", r + 1, variant.c_str());
        continue;
      }
      std::printf("round %d %-10s peak %.2f GiB (%.2f models), %.1f s\n", r + 1, variant.c_str(), peak,
                  peak / model_gib, took);
      std::fflush(stdout);
      peaks[variant].push_back(peak);
      times[variant].push_back(took);
    }
  fs::remove_all(home);

  std::printf("\nmedians\n");
  for (const std::string& variant : kVariants)
    if (!peaks[variant].empty())
      std::printf("  %-10s peak %.2f GiB, %.1f s\n", variant.c_str(), bench::median(peaks[variant]),
                  bench::median(times[variant]));
  const double floor = peaks["two-models"].empty() ? 0 : bench::median(peaks["two-models"]);
  for (const char* variant : {"driftcheck", "fallback"})
    if (floor > 0 && !peaks[variant].empty())
      std::printf("  %s / two-models: %.3f\n", variant, bench::median(peaks[variant]) / floor);
  return 0;
}
