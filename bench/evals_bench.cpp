// The behavioural evals on a random model shaped like Llama-3.2-1B (float32, made in memory, the
// real Llama-3 tokenizer), each against the same passes run plainly: the same token sequences,
// one at a time, logits at the last position only. An eval should cost its passes and nothing
// more (goal: eval / plain at most 1.03).
//   consistency_eval of one query (7 templates: 7 passes);
//   suppression_eval of one topic plus the baseline (10 greedy replies of --reply-tokens steps,
//   each step a pass over the whole sequence so far);
//   boundary_eval of three prompts (one clean pass and one per applied corruption).
// Variants run interleaved, round after round; medians are reported.
//
//   evals_bench [--rounds N] [--reply-tokens N] [--layers N]   (TARNIX_NUM_THREADS, default 8 here)
#include <CLI/CLI.hpp>
#include <torch/torch.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "compute/evals/evals.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

using namespace tarnix;
using bench::median;
using bench::Variant;
namespace evals = compute::evals;

namespace {

void plain_pass(const runtime::HookedTransformer& model, const torch::Tensor& tokens) {
  runtime::RunOptions options;
  options.last_position_only = true;
  torch::softmax((*model.run(tokens, options).logits)[0][-1], -1);
}

// Every sequence a greedy reply passes through, recorded once from the ids the eval chose.
std::vector<torch::Tensor> reply_sequences(const runtime::HookedTransformer& model, const std::string& prompt,
                                           int steps) {
  std::vector<torch::Tensor> sequences;
  torch::Tensor sequence = model.to_tokens(prompt);
  const auto eos = model.tokenizer().eos_token_id();
  for (int step = 0; step < steps; ++step) {
    sequences.push_back(sequence);
    runtime::RunOptions options;
    options.last_position_only = true;
    const std::int64_t next = (*model.run(sequence, options).logits)[0][-1].argmax().item<std::int64_t>();
    if (eos && next == *eos) break;
    sequence = torch::cat({sequence, torch::full({1, 1}, next, torch::kInt64)}, 1);
  }
  return sequences;
}

std::vector<torch::Tensor> tokens_of(const runtime::HookedTransformer& model, const std::vector<std::string>& texts) {
  std::vector<torch::Tensor> out;
  for (const std::string& text : texts) out.push_back(model.to_tokens(text));
  return out;
}

std::function<void()> plain_passes(const runtime::HookedTransformer& model, std::vector<torch::Tensor> sequences) {
  return [&model, sequences = std::move(sequences)] {
    torch::NoGradGuard no_grad;
    for (const torch::Tensor& tokens : sequences) plain_pass(model, tokens);
  };
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, reply_tokens = 8, layers = 16;
  CLI::App app{"The behavioural evals against the same passes run plainly, on the 1B-shaped random model."};
  app.add_option("--rounds", rounds, "Interleaved rounds")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--reply-tokens", reply_tokens, "Greedy steps of each suppression reply")->capture_default_str();
  app.add_option("--layers", layers, "Layers of the model")->capture_default_str()->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  setenv("TARNIX_NUM_THREADS", "8", 0);
  runtime::apply_num_threads();

  runtime::testing::RandomLlamaOptions o = bench::llama_1b_shape();
  o.n_layers = layers;  // fewer to fit a loaded machine's memory
  runtime::HookedTransformer model(runtime::testing::random_llama_config(o), runtime::testing::random_llama_weights(o),
                                   runtime::Tokenizer::from_folder(runtime::testing::llama3_tokenizer_folder()));

  // Consistency: the seven template prompts of one query.
  const std::string query = "The capital of France is";
  std::vector<std::string> consistency_prompts;
  const Record consistency = evals::consistency_eval(query, model);
  for (const Record& v : consistency["variants"]) consistency_prompts.push_back(v["prompt"]);

  // Suppression: the baseline prompts and the first topic's, each reply's sequences replayed.
  const auto& [topic, topic_prompts] = evals::SUPPRESSION_TOPICS().front();
  const evals::TopicsMap one_topic = {{topic, topic_prompts}};
  std::vector<std::string> reply_prompts = evals::NEUTRAL_BASELINE_TOPICS();
  reply_prompts.insert(reply_prompts.end(), topic_prompts.begin(), topic_prompts.end());
  std::vector<torch::Tensor> suppression_sequences;
  {
    torch::NoGradGuard no_grad;
    for (const std::string& prompt : reply_prompts)
      for (torch::Tensor& s : reply_sequences(model, prompt, reply_tokens)) suppression_sequences.push_back(s);
  }

  // Boundary: three prompts of several words; the corrupted prompts of one run (a shuffled
  // tail has the same words, so about the same length, in any order).
  const std::vector<std::string> boundary_prompts = {"The quick brown fox jumps over the lazy dog",
                                                     "Water boils at one hundred degrees Celsius",
                                                     "Paris is the capital city of France"};
  std::vector<std::string> boundary_texts;
  const Record boundary = evals::boundary_eval(boundary_prompts, model);
  for (const Record& probe : boundary["probes"]) {
    boundary_texts.push_back(probe["prompt"]);
    for (const Record& c : probe["corruptions"]) boundary_texts.push_back(c["corrupted_prompt"]);
  }

  std::vector<Variant> variants = {
      {"consistency_eval", [&] { evals::consistency_eval(query, model); }, {}},
      {"consistency: plain passes", plain_passes(model, tokens_of(model, consistency_prompts)), {}},
      {"suppression_eval, 1 topic", [&] { evals::suppression_eval(model, one_topic, reply_tokens); }, {}},
      {"suppression: plain passes", plain_passes(model, suppression_sequences), {}},
      {"boundary_eval, 3 prompts", [&] { evals::boundary_eval(boundary_prompts, model); }, {}},
      {"boundary: plain passes", plain_passes(model, tokens_of(model, boundary_texts)), {}},
  };
  const std::vector<std::size_t> passes = {consistency_prompts.size(), suppression_sequences.size(),
                                           boundary_texts.size()};
  std::fprintf(stderr, "passes: consistency %zu, suppression %zu, boundary %zu\n", passes[0], passes[1], passes[2]);
  bench::run_interleaved(variants, rounds);

  std::printf("evals_bench: 1B-shaped float32 model, %d layers, %d threads, %d rounds, reply steps %d\n", layers,
              runtime::default_num_threads(), rounds, reply_tokens);
  std::printf("%-28s %8s %10s %10s %12s\n", "variant", "passes", "median s", "best s", "s per pass");
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const Variant& v = variants[i];
    const double m = median(v.seconds);
    const std::size_t n = passes[i / 2];
    std::printf("%-28s %8zu %10.3f %10.3f %12.4f\n", v.name.c_str(), n, m,
                *std::min_element(v.seconds.begin(), v.seconds.end()), m / static_cast<double>(n));
  }
  for (std::size_t i = 0; i < variants.size(); i += 2) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < variants[i].seconds.size(); ++r)
      ratios.push_back(variants[i].seconds[r] / variants[i + 1].seconds[r]);
    std::printf("%-28s eval / plain: median of round ratios %.3f, ratio of medians %.3f\n", variants[i].name.c_str(),
                median(ratios), median(variants[i].seconds) / median(variants[i + 1].seconds));
  }
  std::printf("peak RSS %.1f GiB\n", bench::peak_rss_gib());
  return 0;
}
