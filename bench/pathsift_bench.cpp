// pathsift on a random model shaped like Llama-3.2-1B (float32 on the CPU, the real Llama-3
// tokenizer) served by the model service: run_trace with its defaults on a 16-token prompt
// (1 + 10 x 17 = 171 passes) and run_logit_lens, against plain passes of the same prompt.
// The shared machine's speed swings for tens of seconds, longer than a whole trace: one
// restoration pass as run_trace makes it (service call, noise, hooks, pass, probability) is
// compared with the plain passes timed right beside it, and so is the logit lens; the whole
// run_trace call is timed once per round for the record. Medians are reported.
//
//   pathsift_bench [--rounds N] [--model-dir DIR]   (TARNIX_NUM_THREADS, default 8 here)
//
// The model service loads models from folders: the first run writes the random model (bf16
// weights, 2.5 GB) into DIR (default: bench-models/ beside the binary's folder) and later runs
// reuse it.
#include <CLI/CLI.hpp>
#include <sys/resource.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "compute/keelyard/keelyard.h"
#include "compute/pathsift/pathsift.h"
#include "core/files.h"
#include "core/hash.h"
#include "runtime/hooked_transformer.h"
#include "bench/bench_util.h"
#include "runtime/testing/random_llama.h"

namespace fs = std::filesystem;
using namespace tarnix;
using bench::median;
using bench::seconds;

namespace {

// Fifteen tokens after BOS with the Llama-3 tokenizer.
const char* const kPrompt = "The old lighthouse keeper climbed the narrow stairs every single night to light the";

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  fs::path model_dir = fs::path(argv[0]).parent_path().parent_path() / "bench-models" / "random-llama-1b-bf16";
  CLI::App app{"Tracing and the logit lens against plain passes, through the model service, 1B-shaped."};
  app.add_option("--rounds", rounds, "Interleaved rounds")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--model-dir", model_dir, "The model folder (written when missing)")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  setenv("TARNIX_NUM_THREADS", "8", 0);
  model_dir = fs::absolute(model_dir);
  fs::create_directories(model_dir.parent_path());
  runtime::testing::RandomLlamaOptions shape = bench::llama_1b_shape();
  shape.dtype = "BF16";
  bench::ensure_model_folder(model_dir, shape);

  const fs::path home = fs::temp_directory_path() / ("tarnix-pathsift-bench-" + uuid4());
  fs::create_directories(home);
  setenv("TARNIX_HOME", home.c_str(), 1);
  atomic_write(home / "models.json", Record{{"bench-1b", {{"path", model_dir.string()}}}}.dump());

  const std::string id = "bench-1b";
  auto model = compute::keelyard::load_model(id);
  torch::Tensor tokens = model->to_tokens(kPrompt);
  std::printf("model: 16 layers, d_model 2048, 32/8 heads, d_mlp 8192, vocab 128256, tied, float32; threads %d\n",
              runtime::default_num_threads());
  std::printf("prompt: %lld tokens (BOS included)\n", static_cast<long long>(tokens.size(1)));
  if (tokens.size(1) != 16) {
    std::fprintf(stderr, "the prompt should give 16 tokens\n");
    return 1;
  }

  const int passes = 1 + 10 * (16 + 1);
  runtime::RunOptions last;
  last.last_position_only = true;
  std::vector<std::string> resid_posts;
  for (int layer = 0; layer < 16; ++layer) resid_posts.push_back("blocks." + std::to_string(layer) + ".hook_resid_post");
  const std::int64_t target = model->tokenizer().encode(" lamp", false).at(0);
  runtime::CacheResult clean = model->run_with_cache(tokens, runtime::NamesFilter(resid_posts));

  // One restoration pass as run_trace makes it: the service call, fresh noise, the two hooks,
  // the hooked pass and the target's probability.
  auto trace_pass = [&](std::int64_t layer) {
    auto m = compute::keelyard::load_model(id);
    runtime::RunOptions hooked;
    hooked.fwd_hooks = compute::pathsift::make_hooks(compute::pathsift::_corrupt_all(tokens, 3.0, id), layer, clean.cache);
    hooked.last_position_only = true;
    torch::Tensor logits = *m->run(tokens, hooked).logits;
    return torch::softmax(logits[0][-1], -1)[target].item<double>();
  };

  std::vector<double> plain, plain_last, cached, trace_call, lens;
  std::vector<double> pass_to_plain, pass_to_last, lens_to_plain, lens_work;  // per interleaved group
  auto warm = [&] {
    model->forward(tokens);
    model->run(tokens, last);
    trace_pass(0);
    compute::pathsift::run_logit_lens(kPrompt, id);
  };
  warm();  // first-shape costs
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 10; ++i) {
      const double a = seconds([&] { model->forward(tokens); });
      const double b = seconds([&] { model->run(tokens, last); });
      const double t = seconds([&] { trace_pass(i % 16); });
      plain.push_back(a), plain_last.push_back(b);
      pass_to_plain.push_back(t / a), pass_to_last.push_back(t / b);
    }
    for (int i = 0; i < 5; ++i) {
      const double a = seconds([&] { model->forward(tokens); });
      const double c = seconds([&] {
        model->run_with_cache(tokens, runtime::NamesFilter(resid_posts), runtime::ReturnType::none);
      });
      const double l = seconds([&] { compute::pathsift::run_logit_lens(kPrompt, id); });
      plain.push_back(a), cached.push_back(c), lens.push_back(l);
      lens_to_plain.push_back(l / a), lens_work.push_back(l - c);
    }
    trace_call.push_back(seconds([&] { compute::pathsift::run_trace(kPrompt, " lamp", id); }));
    std::printf("round %d: run_trace %.2f s (%.4f s per pass)\n", r + 1, trace_call.back(), trace_call.back() / passes);
    std::fflush(stdout);
  }

  std::printf("\nmedians over %d rounds\n", rounds);
  std::printf("  plain forward, logits at every position      %8.4f s\n", median(plain));
  std::printf("  plain forward, logits at the last position   %8.4f s\n", median(plain_last));
  std::printf("  cached pass, resid_post only, no logits      %8.4f s\n", median(cached));
  std::printf("  one run_trace restoration pass               %.3f of the plain forward beside it, %.3f of the "
              "last-position pass beside it\n",
              median(pass_to_plain), median(pass_to_last));
  std::printf("  run_trace, whole call (%d passes)           %8.2f s  (%.4f s per pass)\n", passes,
              median(trace_call), median(trace_call) / passes);
  std::printf("  run_logit_lens                               %8.4f s  (%.3f of the plain forward beside it; "
              "%.4f s beyond the cached pass beside it)\n",
              median(lens), median(lens_to_plain), median(lens_work));
  std::printf("\npeak RSS %.2f GiB\n", bench::peak_rss_gib());
  fs::remove_all(home);
  return 0;
}
