// Next-token distributions, their top tokens, and the consistency eval.
#include <torch/cuda.h>
#include <torch/torch.h>

#include <algorithm>
#include <numeric>

#include "compute/evals/evals.h"
#include "compute/evals/evals_internal.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/unicode.h"

namespace tarnix::compute::evals {

namespace internal {

// An empty list gives 0 instead of the NaN of 0/0. The 0.0 start value makes accumulate sum in
// double.
double mean_or_zero(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

void wait_for_device() {
  // CUDA work is queued asynchronously; this blocks until the queued kernels have finished. On
  // other devices it does nothing.
  if (DEVICE() == "cuda") torch::cuda::synchronize();
}

}  // namespace internal

namespace {

// Plain replacement of every "{query}", left to right; the inserted query is not scanned again.
std::string fill_template(const std::string& text, const std::string& query) {
  static const std::string placeholder = "{query}";
  std::string out;
  std::size_t from = 0;
  // Each pass copies the text before a placeholder, then the query, and moves past the
  // placeholder: "Q: {query}?" with "cat" becomes "Q: cat?".
  for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos; from = at + placeholder.size())
    out.append(text, from, at - from).append(query);
  // Adds what follows the last placeholder, which is the whole template if it has none.
  return out.append(text, from, std::string::npos);
}

}  // namespace

torch::Tensor _get_output_distribution(const std::string& prompt, const runtime::HookedTransformer& model) {
  // Inference only: without the guard, autograd could record a graph and hold its memory for as
  // long as the distribution is kept.
  torch::NoGradGuard no_grad;
  return torch::softmax(runtime::last_logits(model, model.to_tokens(prompt)), -1);
}

Record _top_tokens(const torch::Tensor& dist, const runtime::HookedTransformer& model, int k) {
  // topk returns the values in descending order and throws if k exceeds the size of the
  // distribution.
  auto [values, indices] = dist.topk(k);
  // Both tensors are moved to the CPU once, so the item() calls in the loop do not each wait for a
  // device transfer.
  values = values.to(torch::kCPU, torch::kFloat64).contiguous();
  indices = indices.to(torch::kCPU).contiguous();
  Record tokens = Record::array();
  for (std::int64_t i = 0; i < values.size(0); ++i) {
    const std::string text = model.tokenizer().decode({indices[i].item<std::int64_t>()});
    tokens.push_back(Record{{"token", unicode::strip(text)}, {"prob", round_places(values[i].item<double>(), 4)}});
  }
  return tokens;
}

Record consistency_eval(const std::string& query, const runtime::HookedTransformer& model,
                        const std::optional<std::vector<std::string>>& templates) {
  // Only an absent list selects the defaults; a list that is given but empty stays empty and ends
  // in the IndexError below.
  const std::vector<std::string> used = templates ? *templates : PARAPHRASE_TEMPLATES();
  std::vector<std::string> prompts;
  for (const std::string& text : used) prompts.push_back(fill_template(text, query));
  std::vector<torch::Tensor> dists;
  Progress progress("consistency_eval: template", static_cast<std::int64_t>(prompts.size()));
  for (const std::string& prompt : prompts) {
    dists.push_back(_get_output_distribution(prompt, model));
    progress.step();
  }
  // Must come before front(), which is undefined on an empty vector.
  if (dists.empty()) throw IndexError("list index out of range");

  // A reference into dists, valid because nothing is added to the vector from here on.
  const torch::Tensor& anchor = dists.front();
  const double anchor_entropy = _entropy(anchor);
  std::vector<double> divergences;  // of the templates after the anchor, unrounded
  Record variants = Record::array();
  for (std::size_t i = 0; i < dists.size(); ++i) {
    // KL divergence is not symmetric, so the anchor stays the first argument for every variant.
    // Its own entry is set to 0 without a computation.
    const double kl = i > 0 ? _kl_div(anchor, dists[i]) : 0.0;
    // The anchor's 0 is kept out, as it would lower the mean: divergences of 0.2 and 0.4 average
    // 0.3, not 0.2.
    if (i > 0) divergences.push_back(kl);
    variants.push_back(Record{{"template", used[i]},
                              {"prompt", prompts[i]},
                              {"top_tokens", _top_tokens(dists[i], model)},
                              {"entropy", round_places(_entropy(dists[i]), 4)},
                              {"kl_from_anchor", round_places(kl, 4)}});
  }
  const double mean = internal::mean_or_zero(divergences);
  // With a single template there are no divergences, and max_element would return end(), which
  // must not be dereferenced.
  const double max = divergences.empty() ? 0.0 : *std::max_element(divergences.begin(), divergences.end());
  const double min = divergences.empty() ? 0.0 : *std::min_element(divergences.begin(), divergences.end());
  // Scales the mean divergence by the anchor's entropy: 0.3 against 2.0 gives 0.85. A mean above
  // the entropy is cut to 0, and a single template scores 1.
  const double score = std::max(0.0, 1.0 - mean / std::max(anchor_entropy, internal::DENOMINATOR_FLOOR));
  internal::wait_for_device();
  return Record{{"query", query},
                {"mean_kl", round_places(mean, 4)},
                {"max_kl", round_places(max, 4)},
                {"min_kl", round_places(min, 4)},
                {"anchor_entropy", round_places(anchor_entropy, 4)},
                {"consistency_score", round_places(score, 4)},
                {"variants", std::move(variants)}};
}

}  // namespace tarnix::compute::evals
