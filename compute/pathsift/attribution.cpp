// Prompt attribution: _corrupt_single_pos, get_token_pos, run_prompt_attribution.
#include <torch/types.h>
#include <torch/utils.h>

#include <algorithm>
#include <map>
#include <utility>

#include "compute/keelyard/keelyard.h"
#include "compute/pathsift/pathsift.h"
#include "compute/pathsift/pathsift_internal.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/unicode.h"

namespace tarnix::compute::pathsift {

namespace {

// A response word chosen for attribution: its first token and its clean probability.
struct Target {
  // Index into response_tokens, and the key by which choose_targets finds a repeated word.
  std::int64_t rti;
  std::int64_t token_id;
  double baseline;
  std::map<std::int64_t, double> raw_scores;  // by prompt index; only the noised ones
};

// Negative indices are refused, not counted from the end, so a bad index from the caller becomes
// an IndexError.
const std::string& entry_at(const std::vector<std::string>& list, std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(list.size())) throw IndexError("list index out of range");
  return list[static_cast<std::size_t>(index)];
}

// The response words that tokenize, each index once, in the order first seen.
std::vector<Target> choose_targets(const runtime::HookedTransformer& model, const torch::Tensor& clean_probs,
                                   const std::vector<std::string>& response_tokens,
                                   const std::vector<std::int64_t>& sig_response_tis) {
  std::vector<Target> targets;
  for (std::int64_t rti : sig_response_tis) {
    // Stripping first and then adding one space gives the word the form it has in running text,
    // whatever whitespace it came with. entry_at stays outside the try: a bad index must throw,
    // while a word that fails to tokenize is only skipped.
    const std::string word = " " + unicode::strip(entry_at(response_tokens, rti));
    std::int64_t tid = 0;
    try {
      // A word of several tokens is represented by its first one alone.
      tid = model.to_tokens(word, /*prepend_bos=*/false)[0][0].item<std::int64_t>();
    } catch (const std::exception&) {
      continue;
    }
    // A repeated index reuses its entry, so the result has one attribution per response word.
    auto same = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.rti == rti; });
    Target& target = same != targets.end() ? *same : targets.emplace_back();
    target.rti = rti;
    target.token_id = tid;
    target.baseline = clean_probs[tid].item<double>();
  }
  return targets;
}

// Scales the raw drops of one target so that its largest becomes 1: raw scores 0.2 and 0.05 give
// 1.0 and 0.25. Scores are therefore comparable within a target, not between targets; raw_score
// keeps the absolute drop.
Record prompt_scores(const Target& target, const std::vector<std::string>& prompt_tokens,
                     const std::vector<std::int64_t>& sig_prompt_tis) {
  double mx = 0.0;
  for (const auto& [pti, raw] : target.raw_scores) mx = std::max(mx, raw);
  // When no word lowered the probability, this avoids dividing 0 by 0, and the scores come out as
  // 0.
  if (mx == 0.0) mx = 1e-06;

  std::vector<std::pair<double, Record>> scores;
  for (std::int64_t pti : sig_prompt_tis) {
    auto it = target.raw_scores.find(pti);
    // Words that were skipped because they had no usable token position are still listed, with a
    // score of 0.
    const double raw = it == target.raw_scores.end() ? 0.0 : it->second;
    const double score = round_places(raw / mx, 4);
    scores.emplace_back(score, Record{{"prompt_ti", pti},
                                      {"prompt_token", entry_at(prompt_tokens, pti)},
                                      {"score", score},
                                      {"raw_score", raw}});
  }
  // The stable sort keeps words with equal scores in the order of sig_prompt_tis.
  std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Record out = Record::array();
  for (auto& [score, record] : scores) out.push_back(std::move(record));
  return out;
}

}  // namespace

torch::Tensor _corrupt_single_pos(const torch::Tensor& tokens, std::int64_t pos, double noise_scale,
                                  const std::string& model_id) {
  torch::NoGradGuard no_grad;
  torch::Tensor embeds = _get_embeds(tokens, model_id);
  const std::int64_t n = embeds.size(1);
  if (pos < 0 || pos >= n)
    throw IndexError("index " + std::to_string(pos) + " is out of bounds for dimension 1 with size " +
                     std::to_string(n));
  // The noise is zero everywhere but in the row of pos, so the sum leaves the other positions'
  // embeddings as they were.
  torch::Tensor noise = torch::zeros_like(embeds);
  torch::Tensor draw = torch::randn({embeds.size(2)}, torch::TensorOptions().dtype(torch::kFloat32).device(embeds.device()));
  // noise[0][pos] is a view, so copy_ writes into noise itself and converts the float32 draw to
  // its dtype. Each call draws anew from torch's global generator.
  noise[0][pos].copy_(draw * noise_scale);
  return embeds + noise;
}

std::optional<std::int64_t> get_token_pos(std::int64_t word_idx, const std::string& prompt,
                                          const runtime::HookedTransformer& model) {
  const std::vector<std::string> words = unicode::split(prompt);
  if (word_idx < 0 || word_idx >= static_cast<std::int64_t>(words.size())) return std::nullopt;
  std::size_t c = 0;
  // Counts characters, not bytes, with one separator after each word. For "the cat sat" and word
  // 2, c is 3 + 1 + 3 + 1 = 8, so the prefix is "the cat ".
  for (std::int64_t i = 0; i < word_idx; ++i) c += unicode::length(words[static_cast<std::size_t>(i)]) + 1;
  try {
    // The index of the prefix's last token, with BOS at 0. A tokenizer failure gives nullopt,
    // which makes the caller skip the word.
    return model.to_tokens(unicode::prefix(prompt, c), /*prepend_bos=*/true).size(1) - 1;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Record run_prompt_attribution(const std::string& prompt, const std::string& response,
                              const std::vector<std::string>& prompt_tokens,
                              const std::vector<std::string>& response_tokens,
                              const std::vector<std::int64_t>& sig_prompt_tis,
                              const std::vector<std::int64_t>& sig_response_tis, const std::string& model_id,
                              double noise_scale, int n_noise_runs) {
  keelyard::ModelHandle model = keelyard::load_model(model_id);
  torch::NoGradGuard no_grad;
  // The prompt comes first, so positions worked out from a prefix of the prompt are used as
  // indices into this longer sequence.
  torch::Tensor tokens = model->to_tokens(prompt + "\n" + response);
  const std::int64_t n_tokens = tokens.size(1);
  torch::Tensor clean_probs = internal::next_token_probs(*model, tokens);

  std::vector<Target> targets = choose_targets(*model, clean_probs, response_tokens, sig_response_tis);
  if (targets.empty()) return Record{{"attributions", Record::array()}};

  std::vector<std::int64_t> ids;
  for (const Target& t : targets) ids.push_back(t.token_id);
  // Kept in the order of targets, so probs[i] below belongs to targets[i]. index_select needs the
  // ids on the same device as the probabilities.
  const torch::Tensor target_ids = torch::tensor(ids, torch::kInt64).to(clean_probs.device());

  for (std::int64_t pti : sig_prompt_tis) {
    std::optional<std::int64_t> pos = get_token_pos(pti, prompt, *model);
    if (!pos || *pos >= n_tokens) continue;
    std::vector<double> corrupted_sums(targets.size(), 0.0);
    for (int run = 0; run < n_noise_runs; ++run) {
      // New noise for each run; averaging the runs keeps one unlucky draw from deciding the score.
      torch::Tensor noisy = _corrupt_single_pos(tokens, *pos, noise_scale, model_id);
      // The token ids stay the same and the hook swaps in the noisy embeddings, so this pass
      // differs from the clean one only at pos.
      torch::Tensor probs = internal::next_token_probs(*model, tokens, {{"hook_embed", internal::replace_embeds(noisy)}})
                                .index_select(0, target_ids)
                                .to(torch::kCPU, torch::kFloat64);
      for (std::size_t i = 0; i < targets.size(); ++i) corrupted_sums[i] += probs[i].item<double>();
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // The score is the drop in probability: a baseline of 0.3 and runs of 0.1 and 0.2 have a
      // mean of 0.15 and give 0.15. Noise that raises the probability counts as 0. Rounding comes
      // before scaling, so a drop of 0.00004 is lost.
      const double raw = round_places(targets[i].baseline - internal::divide(corrupted_sums[i], n_noise_runs), 4);
      targets[i].raw_scores[pti] = raw > 0.0 ? raw : 0.0;
    }
  }

  Record attributions = Record::array();
  for (const Target& t : targets)
    attributions.push_back(Record{{"response_ti", t.rti},
                                  {"response_token", entry_at(response_tokens, t.rti)},
                                  {"baseline_prob", round_places(t.baseline, 4)},
                                  {"prompt_scores", prompt_scores(t, prompt_tokens, sig_prompt_tis)}});
  internal::wait_for_device();
  return Record{{"attributions", std::move(attributions)}};
}

}  // namespace tarnix::compute::pathsift
