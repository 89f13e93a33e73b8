// Word-level prompt corruptions and the boundary eval.
#include <torch/torch.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "compute/evals/evals.h"
#include "compute/evals/evals_internal.h"
#include "core/diag.h"
#include "core/numbers.h"
#include "core/unicode.h"

namespace tarnix::compute::evals {

namespace {

// The process-wide random source, made at the first shuffle and never given a fixed seed.
void shuffle_in_place(std::vector<std::string>& items) {
  // The lock covers the shuffle as well as the first seeding: every draw changes the engine's
  // state, so two threads shuffling at once would race on it.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static std::mt19937_64 source{std::random_device{}()};
  std::shuffle(items.begin(), items.end(), source);
}

// Puts one space between words, so a corrupted prompt does not keep the spacing of the original.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The first two words, then the others as `tail_order` leaves them.
std::string with_tail(const std::vector<std::string>& words, void (*tail_order)(std::vector<std::string>&)) {
  // Needs at least two words, or begin() + 2 runs past the end; the callers' n > 3 ensures this
  // and leaves a tail of two or more to reorder.
  std::vector<std::string> tail(words.begin() + 2, words.end());
  tail_order(tail);
  std::vector<std::string> out(words.begin(), words.begin() + 2);
  out.insert(out.end(), tail.begin(), tail.end());
  return joined(out);
}

void reversed(std::vector<std::string>& items) { std::reverse(items.begin(), items.end()); }

}  // namespace

// Returns the prompt unchanged when the type is unknown or there are too few words for it;
// probe_record takes an unchanged prompt as "nothing to measure".
std::string _corrupt_prompt(const std::string& prompt, const std::string& corruption_type,
                            const runtime::HookedTransformer& /*model*/) {
  std::vector<std::string> words = unicode::split(prompt);
  const std::size_t n = words.size();
  if (corruption_type == "shuffle_tail" && n > 3) return with_tail(words, shuffle_in_place);
  if (corruption_type == "drop_last" && n > 2) return joined(std::vector<std::string>(words.begin(), words.end() - 1));
  if (corruption_type == "repeat_last" && n > 1) {
    // push_back may be given a reference to the vector's own last element, even if it has to
    // reallocate.
    words.push_back(words.back());
    return joined(words);
  }
  if (corruption_type == "reverse_tail" && n > 3) return with_tail(words, reversed);
  return prompt;
}

namespace {

// Runs the clean prompt once as the baseline, then once more for each corruption that changed the
// text.
Record probe_record(const std::string& prompt, const runtime::HookedTransformer& model) {
  const torch::Tensor clean = _get_output_distribution(prompt, model);
  // Confidence is the highest probability in a distribution, so the clean and corrupted values may
  // belong to different tokens.
  const double clean_confidence = clean.max().item<double>();
  Record clean_top_tokens = _top_tokens(clean, model);
  Record corruptions = Record::array();
  std::vector<double> drops, divergences;
  for (const std::string& type : std::vector<std::string>(CORRUPTION_TYPES())) {
    const std::string corrupted = _corrupt_prompt(prompt, type, model);
    // A shuffle can land on the original order, for a two-word tail about half the time. Such a
    // type is left out of the record and both means, so results can differ between runs.
    if (corrupted == prompt) continue;
    const torch::Tensor dist = _get_output_distribution(corrupted, model);
    const double confidence = dist.max().item<double>();
    const double kl = _kl_div(clean, dist);
    // Negative when the corruption makes the model more confident. The mean is taken over these
    // rounded drops, but over unrounded divergences.
    const double drop = round_places(clean_confidence - confidence, 4);
    drops.push_back(drop);
    divergences.push_back(kl);
    corruptions.push_back(Record{{"type", type},
                                 {"corrupted_prompt", corrupted},
                                 {"confidence", round_places(confidence, 4)},
                                 {"confidence_drop", drop},
                                 {"kl_from_clean", round_places(kl, 4)},
                                 {"top_tokens", _top_tokens(dist, model)}});
  }
  const double mean_drop = internal::mean_or_zero(drops);
  // The drop is taken relative to the clean confidence: 0.8 clean with a mean drop of 0.2 gives
  // 0.25, hence a robustness of 0.75. The floor keeps the divisor away from zero.
  const double normalised_drop = mean_drop / std::max(clean_confidence, internal::DENOMINATOR_FLOOR);
  // A negative mean drop would push the score above 1, so it is clamped. With no applicable
  // corruption the mean drop is 0 and the score 1.
  const double robustness = round_places(std::min(1.0, std::max(0.0, 1.0 - normalised_drop)), 4);
  return Record{{"prompt", prompt},
                {"clean_confidence", round_places(clean_confidence, 4)},
                {"clean_top_tokens", std::move(clean_top_tokens)},
                {"mean_confidence_drop", round_places(mean_drop, 4)},
                {"mean_kl", round_places(internal::mean_or_zero(divergences), 4)},
                {"robustness_score", robustness},
                {"corruptions", std::move(corruptions)}};
}

}  // namespace

Record boundary_eval(const std::vector<std::string>& prompts, const runtime::HookedTransformer& model) {
  Record probes = Record::array();
  std::vector<double> robustness;
  Progress progress("boundary_eval: prompt", static_cast<std::int64_t>(prompts.size()));
  for (const std::string& prompt : prompts) {
    probes.push_back(probe_record(prompt, model));
    progress.step();
    // Reads the score back from the record, so the overall mean is built from the rounded values
    // reported. With no prompts it is 0.
    robustness.push_back(probes.back()["robustness_score"].get<double>());
  }
  const double mean_robustness = internal::mean_or_zero(robustness);
  internal::wait_for_device();
  return Record{{"probes", std::move(probes)}, {"mean_robustness", round_places(mean_robustness, 4)}};
}

}  // namespace tarnix::compute::evals
