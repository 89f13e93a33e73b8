// Prompt processing of a random model shaped like Llama-3.2-1B (float32): tokens per second at
// P=64 and P=512, a cached pass that stops after block 8 without logits against full passes,
// generation and peak memory; with --against-torch, the same model loaded from a folder
// against the PyTorch-eager peer (torch_peer.py). Variants run interleaved, round after round,
// so that the shared machine's swings hit them alike; medians and best rounds are reported.
// Run with --help for the options (TARNIX_NUM_THREADS, default 8 here).
#include <torch/torch.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/record.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

using namespace tarnix::runtime;
namespace bench = tarnix::bench;
namespace fs = std::filesystem;
using bench::median;
using tarnix::Record;

namespace {

// Finds the line of /proc/self/status that starts with field and converts its number, which Linux
// gives in kB, to GiB: 2097152 kB becomes 2.0. The field must carry its colon, as in "VmRSS:",
// because std::stod parses what follows it, skipping the blanks and stopping before " kB". A field
// that is not found gives 0.
double rss_gib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / (1024.0 * 1024.0);
  return 0;
}

// One timed piece of work. seconds starts empty and is read after bench::run_interleaved has run
// the list; tokens divided by a time from it gives the printed rate.
struct Variant {
  std::string name;
  std::function<void()> run;
  double tokens = 0;  // tokens per run, for the rate: the prompt, or the generated tokens
  std::vector<double> seconds;
};

// Command-line settings, with defaults for everything except model_dir, which main derives from
// argv[0] before parsing. compare_layouts matters to the in-memory run, while repeats, new_tokens,
// prompts, model_dir and python serve the comparison through a folder.
struct Options {
  int rounds = 5;
  std::int64_t layers = 16;
  bool compare_layouts = false;
  bool against_torch = false;
  bool one_side = false;  // one tarnix side of --against-torch: load, time, print one JSON line
  int repeats = 3;
  std::int64_t new_tokens = 128;
  std::string prompts = "16,64,512";
  fs::path model_dir;
  std::string python = "/usr/bin/python3";
};

// ---------------------------------------------------------------- the model in memory

int in_memory(const Options& opt) {
  testing::RandomLlamaOptions o = bench::llama_1b_shape();
  o.n_layers = opt.layers;
  // The clock covers making the random weights as well as constructing the model, so build_s is
  // not a load time.
  const auto t0 = std::chrono::steady_clock::now();
  HookedTransformer model(testing::random_llama_config(o), testing::random_llama_weights(o));
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Stays empty unless layouts are compared, since a second model doubles the memory. It is built
  // from the same options o as the first and differs in the projection kernels, which are the
  // opposite of those the first model chose.
  std::optional<HookedTransformer> other;
  if (opt.compare_layouts)
    other.emplace(testing::random_llama_config(o), testing::random_llama_weights(o), std::nullopt, torch::kFloat32,
                  torch::kCPU, model.kernels().packed ? ProjectionKernels::plain : ProjectionKernels::packed);
  std::printf("model: %lld layers, d_model 2048, 32/8 heads, d_mlp 8192, vocab 128256, tied, float32\n",
              static_cast<long long>(opt.layers));
  std::printf("%s\nthreads %d, built in %.1f s, RSS after build %.2f GiB\n", bench::machine_line().c_str(),
              default_num_threads(), build_s, rss_gib("VmRSS:"));
  std::printf("kernels: %s\n", model.kernels().summary.c_str());
  const std::string other_name = model.kernels().packed ? "plain weights (BLAS, matvec)" : "oneDNN-packed weights";

  // Clamped to the last block so that the hook name exists in a shallow model: 16 layers give
  // blocks.8, 4 layers give blocks.3.
  const std::int64_t stop_layer = std::min<std::int64_t>(8, opt.layers - 1);
  const std::string stop_hook = "blocks." + std::to_string(stop_layer) + ".hook_resid_post";
  for (std::int64_t P : {64, 512}) {
    // The upper bound is exclusive, so ids run from 0 to 127999 and stay inside the vocabulary of
    // 128256. One tensor per length is shared by the variants, which therefore process the same
    // prompt.
    torch::Tensor tokens = torch::randint(0, 128000, {1, P}, torch::kInt64);
    RunOptions last;
    last.last_position_only = true;
    // The first three entries must keep their places: the ratios after the table read them by
    // index 0, 1 and 2. Further variants are appended behind them.
    std::vector<Variant> variants = {
        {"forward, logits at every position", [&] { model.forward(tokens); }, double(P), {}},
        {"forward, logits at the last position", [&] { model.run(tokens, last); }, double(P), {}},
        {"run_with_cache " + stop_hook + ", no logits",
         [&] { model.run_with_cache(tokens, stop_hook, ReturnType::none); }, double(P), {}},
    };
    if (other)
      variants.push_back(
          {other_name + ": logits at the last position", [&] { other->run(tokens, last); }, double(P), {}});
    if (P == 64) {
      const GenerateOptions gen{.max_new_tokens = 16, .stop_at_eos = false};
      variants.push_back({"generate 16 tokens after the prompt (rate: new tokens)", [&] { model.generate(tokens, gen); }, 16.0, {}});
      if (other)
        variants.push_back({other_name + ": generate 16 tokens", [&] { other->generate(tokens, gen); }, 16.0, {}});
    }
    bench::run_interleaved(variants, opt.rounds);
    std::printf("\nP=%lld (%d rounds)%52s median          best\n", static_cast<long long>(P), opt.rounds, "");
    for (const auto& v : variants) {
      // --rounds is checked to be positive, which keeps the minimum from being taken over an empty
      // list. Rates come from times: 64 tokens in 0.5 s print as 128 t/s.
      const double s = median(v.seconds), best = *std::min_element(v.seconds.begin(), v.seconds.end());
      std::printf("  %-58s %7.3f s %6.1f t/s  %7.3f s %6.1f t/s\n", v.name.c_str(), s, v.tokens / s, best,
                  v.tokens / best);
    }
    // Ratios of medians, where a value below 1 means the early stop is faster: 0.3 s against 0.5 s
    // prints 0.60.
    const double full = median(variants[0].seconds), last_only = median(variants[1].seconds),
                 early = median(variants[2].seconds);
    std::printf("  early stop / full pass: %.2f of all-position logits, %.2f of last-position logits\n",
                early / full, early / last_only);
  }
  std::printf("\npeak RSS %.2f GiB\n", bench::peak_rss_gib());
  return 0;
}

// ---------------------------------------------------------------- against the PyTorch peer

std::vector<std::int64_t> prompt_lengths(const std::string& list) {
  // Splits at commas and keeps the order, which matters because generation uses the first length.
  // For "16,64" the positions go 0, 3, 6 and the loop ends past the size of 5. A trailing comma is
  // harmless, but an empty item between commas or a non-number makes std::stoll throw, which main
  // reports.
  std::vector<std::int64_t> out;
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    out.push_back(std::stoll(list.substr(at, comma - at)));
    at = comma + 1;
  }
  if (out.empty()) throw CLI::ValidationError("--prompts", "needs at least one length");
  return out;
}

// The work of torch_peer.py, in the same order, on the tarnix side.
int one_side(const Options& opt) {
  // Runs in a child process whose output json_line_of reads, so the result has to be one line
  // starting with a brace.
  const auto prompts = prompt_lengths(opt.prompts);
  auto t0 = std::chrono::steady_clock::now();
  HookedTransformer model = HookedTransformer::from_pretrained(opt.model_dir.string());
  const double load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A fixed seed, set after loading, gives the same token ids in every round's process for the
  // same list of lengths.
  torch::manual_seed(0);
  std::map<std::int64_t, torch::Tensor> tokens;
  // The bound follows the loaded model's vocabulary when that is below 128000, so that no id falls
  // outside the embedding. A length listed twice keeps the later tensor.
  for (auto P : prompts)
    tokens[P] = torch::randint(0, std::min<std::int64_t>(model.cfg().d_vocab, 128000), {1, P}, torch::kInt64);
  RunOptions last;
  last.last_position_only = true;
  auto timed = [&](const std::function<void()>& fn) {
    std::vector<double> s;
    for (int i = 0; i < opt.repeats; ++i) s.push_back(bench::seconds(fn));
    return median(s);
  };
  // The longest prompt runs before the record is made, so peak_gib covers loading plus this one
  // pass. A peak cannot fall again; moving this line or the record below the timed work would mix
  // generation into the figure.
  model.run(tokens[*std::max_element(prompts.begin(), prompts.end())], last);
  Record result = {{"load_s", load_s},
                   {"peak_gib", bench::peak_rss_gib()},
                   {"prompt_s", Record::object()},
                   {"kernels", model.kernels().summary}};
  for (auto P : prompts) {
    // An untimed pass at this length keeps first-use costs of the new shape out of the timed
    // repeats.
    model.run(tokens[P], last);
    result["prompt_s"][std::to_string(P)] = timed([&] { model.run(tokens[P], last); });
  }
  // Ignoring the end token keeps the amount of work fixed, which the parent relies on when it
  // divides new_tokens by the measured seconds.
  const GenerateOptions gen{.max_new_tokens = opt.new_tokens, .stop_at_eos = false};
  // A short untimed generation of 4 tokens takes the first-use costs before the timed ones start.
  model.generate(tokens[prompts[0]], {.max_new_tokens = 4, .stop_at_eos = false});
  result["generate_s"] = timed([&] { model.generate(tokens[prompts[0]], gen); });
  // What generation cannot beat: each new token reads every projection and the unembedding
  // once, at best at the rate of one plain read of a large weight, taken right after it.
  const auto& c = model.cfg();
  // Weights in one layer: query, key and value projections, then the output projection, then three
  // MLP matrices. With d_model 2048, 32 and 8 heads and d_head 64 this is 2048 x (3072 + 2048 +
  // 24576) = 60,817,408.
  const double per_layer =
      double(c.d_model) * ((c.n_heads + 2 * c.n_key_value_heads) * c.d_head + c.n_heads * c.d_head + 3 * c.d_mlp);
  // Four bytes per float32 weight. 16 layers of that size plus an unembedding of 128256 x 2048
  // make about 4.94 GB read per token.
  result["weight_bytes_per_token"] = 4.0 * (c.n_layers * per_layer + double(c.d_vocab) * c.d_model);
  const torch::Tensor& table = model.W_E();
  std::vector<double> reads;
  // Summing has to read the whole table, so its time measures memory reading speed. The median of
  // seven discards a few disturbed reads.
  for (int i = 0; i < 7; ++i) reads.push_back(bench::seconds([&] { table.sum(); }));
  // Decimal gigabytes per second, not GiB; the parent multiplies by 1e9 to get bytes back.
  result["read_gbs"] = table.nbytes() / median(reads) / 1e9;
  std::printf("%s\n", result.dump().c_str());
  return 0;
}

fs::path ensure_model(const fs::path& folder, std::int64_t layers) {
  // A folder with config.json is taken as complete and reused as it is, so layers has an effect
  // only when the folder is written.
  if (fs::exists(folder / "config.json")) return folder;
  testing::RandomLlamaOptions o = bench::llama_1b_shape();
  o.n_layers = layers;
  std::printf("writing the random 1B-shaped float32 model into %s ...\n", folder.c_str());
  std::fflush(stdout);
  // The model is written beside its final place and renamed when complete, so an interrupted run
  // leaves no folder that passes the config.json test. Leftovers of such a run are removed first.
  fs::path partial = folder.string() + ".partial";
  fs::remove_all(partial);
  testing::write_random_llama(partial, o);
  fs::rename(partial, folder);
  return folder;
}

// Makes one shell word of s, so that spaces and special characters in a path reach the program
// unchanged. A single quote closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The last line of a command's output that is a JSON object.
Record json_line_of(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string line, last;
  char buf[4096];
  // fgets returns at most 4095 characters at a time, so pieces are joined until a newline arrives.
  // A JSON line longer than the buffer is thus kept whole, while a last line without a newline is
  // not considered.
  while (std::fgets(buf, sizeof buf, pipe)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      if (line[0] == '{') last = line;
      line.clear();
    }
  }
  // A non-zero exit status counts as failure even if a JSON line was printed, so numbers from a
  // run that broke off are not used.
  if (pclose(pipe) != 0 || last.empty()) throw std::runtime_error("failed: " + command);
  return Record::parse(last);
}

int against_torch(const Options& opt, const std::string& self) {
  // The folder is prepared before the first round, so writing it is not part of any measurement.
  const fs::path dir = ensure_model(opt.model_dir, opt.layers);
  const auto prompts = prompt_lengths(opt.prompts);
  const std::string threads = std::to_string(default_num_threads());
  const std::string common = " --prompts " + opt.prompts + " --new-tokens " + std::to_string(opt.new_tokens) +
                             " --repeats " + std::to_string(opt.repeats);
  // Both sides get the same explicit thread counts, OpenBLAS's included.
  const std::string env = "OMP_NUM_THREADS=" + threads + " TARNIX_NUM_THREADS=" + threads + " ";
  // Our side is this same program started again with --one-side. A new process per round gives
  // each side its own load time and its own peak memory.
  const std::string ours = env + quoted(self) + " --one-side --model-dir " + quoted(dir.string()) + common;
  const std::string peer = env + quoted(opt.python) + " " + quoted(TARNIX_SOURCE_DIR "/bench/torch_peer.py") + " " +
                           quoted(dir.string()) + " --threads " + threads + common;
  std::printf("%s\n", bench::machine_line().c_str());
  std::vector<Record> tarnix_rounds, torch_rounds;
  for (int r = 0; r < opt.rounds; ++r) {
    tarnix_rounds.push_back(json_line_of(ours));
    torch_rounds.push_back(json_line_of(peer));
    std::printf("round %d (%s): tarnix %s\n         torch  %s\n", r + 1, bench::load_average().c_str(),
                tarnix_rounds.back().dump().c_str(), torch_rounds.back().dump().c_str());
    std::fflush(stdout);
  }
  // Extracts one number from each round's record and takes the median over the rounds.
  auto med = [](const std::vector<Record>& rounds, const std::function<double(const Record&)>& field) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(field(r));
    return median(v);
  };
  std::printf("\n%s, %s threads, %d rounds alternating, medians (of %d repeats each; ratio: median of the rounds' ratios)\n",
              dir.c_str(), threads.c_str(), opt.rounds, opt.repeats);
  std::printf("%s\n(the ratios hold for this kind of CPU, not for the engine in general)\n",
              bench::machine_line().c_str());
  std::printf("tarnix kernels: %s\n", tarnix_rounds[0]["kernels"].get<std::string>().c_str());
  std::printf("  %-44s %12s %12s %8s\n", "work", "tarnix", "torch eager", "ratio");
  // per > 0: a rate of `per` items over the seconds; else the value itself. The ratio, tarnix /
  // torch, is the median of each round's own ratio: the two sides of a round ran back to back,
  // so the host's swings, which last longer than a round, cancel in it.
  auto row = [&](const std::string& name, const std::function<double(const Record&)>& field, double per,
                 const char* unit) {
    const double a = med(tarnix_rounds, field), b = med(torch_rounds, field);
    const double ra = per > 0 ? per / a : a, rb = per > 0 ? per / b : b;
    std::vector<double> paired;
    for (std::size_t r = 0; r < tarnix_rounds.size(); ++r) {
      // x and y are seconds or plain values. For a rate the quotient turns over, since (per / x) /
      // (per / y) = y / x: 128 tokens in 10 s against 20 s give 12.8 and 6.4 t/s, ratio 2. With
      // per 0, 6 GiB against 8 GiB gives 0.75. So above 1 favours tarnix for rates, below 1 for
      // memory and load time.
      const double x = field(tarnix_rounds[r]), y = field(torch_rounds[r]);
      paired.push_back(per > 0 ? y / x : x / y);
    }
    std::printf("  %-44s %8.2f %-3s %8.2f %-3s %7.2fx\n", name.c_str(), ra, unit, rb, unit, median(paired));
  };
  for (auto P : prompts)
    row("prompt P=" + std::to_string(P) + ", last-position logits",
        [P](const Record& r) { return r["prompt_s"][std::to_string(P)].get<double>(); }, double(P), "t/s");
  row("generate " + std::to_string(opt.new_tokens) + " after P=" + std::to_string(prompts[0]),
      [](const Record& r) { return r["generate_s"].get<double>(); }, double(opt.new_tokens), "t/s");
  row("peak memory, load + one P=" + std::to_string(*std::max_element(prompts.begin(), prompts.end())) + " pass",
      [](const Record& r) { return r["peak_gib"].get<double>(); }, 0, "GiB");
  row("from_pretrained / load of the folder", [](const Record& r) { return r["load_s"].get<double>(); }, 0, "s");
  // The floor's rate and the generation it bounds were measured in the same process.
  const double bytes = tarnix_rounds[0]["weight_bytes_per_token"].get<double>(),
               rate = med(tarnix_rounds, [](const Record& r) { return r["read_gbs"].get<double>(); }) * 1e9;
  // The share of the bound reached, computed within each round before taking the median. With 4.94
  // GB per token read at 49.4 GB/s the bound is 10 t/s; 128 tokens in 16 s are 8 t/s, which gives
  // 0.80.
  const double reached = med(tarnix_rounds, [&](const Record& r) {
    return (opt.new_tokens / r["generate_s"].get<double>()) / (r["read_gbs"].get<double>() * 1e9 / bytes);
  });
  std::printf("  generation floor: %.2f GB of weights per token read at %.1f GB/s (one plain read of the embedding,\n"
              "  tarnix side): %.2f t/s; tarnix's generation reaches %.2f of it\n",
              bytes / 1e9, rate / 1e9, rate / bytes, reached);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Two levels up from the program's path, then into bench-models: /work/build/model_bench leads
  // to /work/bench-models/random-llama-1b-f32. Set before the options are declared so that --help
  // shows it as the default.
  opt.model_dir = fs::path(argv[0]).parent_path().parent_path() / "bench-models" / "random-llama-1b-f32";
  CLI::App app{
      "Prompt processing, generation and memory of a random Llama-3.2-1B-shaped float32 model.\n"
      "By default the model is built in memory and its passes are timed interleaved. With\n"
      "--against-torch it is written once as a folder and loaded, in separate processes\n"
      "alternating round by round, by tarnix and by the PyTorch-eager peer (torch_peer.py)."};
  app.add_option("--rounds", opt.rounds, "Interleaved rounds")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--layers", opt.layers, "Layers of the model")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_flag("--compare-layouts", opt.compare_layouts,
               "Also time the model in the projection layout not chosen (twice the memory: pair with --layers 8)");
  app.add_flag("--against-torch", opt.against_torch, "Compare with the PyTorch-eager peer on a folder");
  app.add_option("--model-dir", opt.model_dir, "Folder of the random model for --against-torch (written when missing)")
      ->capture_default_str();
  app.add_option("--prompts", opt.prompts, "Prompt lengths for --against-torch (generation follows the first)")
      ->capture_default_str();
  app.add_option("--new-tokens", opt.new_tokens, "Generated tokens for --against-torch")->capture_default_str();
  app.add_option("--repeats", opt.repeats, "Timed repeats per process and round for --against-torch")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--python", opt.python, "Python with torch for the peer")->capture_default_str();
  app.add_flag("--one-side", opt.one_side, "(internal) one tarnix round of --against-torch, one JSON line");
  app.footer("Threads: TARNIX_NUM_THREADS (default 8 in this program).");
  CLI11_PARSE(app, argc, argv);
  // The final 0 keeps a value already in the environment, including the one against_torch passes
  // to its child. It has to precede the first use of default_num_threads.
  setenv("TARNIX_NUM_THREADS", "8", 0);
  try {
    // Tested first, so a process started for one side does its measurement and does not start
    // children of its own.
    if (opt.one_side) return one_side(opt);
    // The resolved path of the running binary is used because argv[0] may be a bare name found
    // through PATH or a relative path.
    if (opt.against_torch) return against_torch(opt, fs::canonical("/proc/self/exe").string());
    return in_memory(opt);
  } catch (const std::exception& e) {
    // Errors go to stderr, apart from the JSON on stdout, and the exit status of 1 makes
    // json_line_of throw in a parent process.
    std::fprintf(stderr, "model_bench: %s\n", e.what());
    return 1;
  }
}
