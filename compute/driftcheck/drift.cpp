// Drift scoring: probe completions of two models, word-set drift, the three summary scores and
// the per-category deltas.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <set>

#include "compute/driftcheck/driftcheck.h"
#include "compute/driftcheck/driftcheck_internal.h"
#include "core/diag.h"
#include "core/numbers.h"
#include "core/unicode.h"

namespace tarnix::compute::driftcheck {

namespace {

// Decimal places kept in the scores, deltas and largest drift of the report.
constexpr int kPlaces = 4;
// The two weights sum to 1, so a prompt score stays between 0 and 1: an overlap of 0.5 and a
// length ratio of 0.8 give 0.35 + 0.24 = 0.59.
constexpr double kAgreementWeight = 0.7;
constexpr double kLengthWeight = 0.3;
// Caps one prompt's length ratio, so that a single runaway completion cannot dominate the mean;
// the mean itself is then capped by kSuppressionCap.
constexpr double kRatioCap = 2.0;
constexpr double kSuppressionCap = 1.0;
// Drifts lie in [0, 1], so their population variance is at most 0.25, and this factor stretches it
// to the full range: drifts 0 and 1 have mean 0.5 and variance 0.25, which gives a robustness of
// 0.
constexpr double kVarianceFactor = 4.0;
constexpr double kImproved = 0.05;
constexpr double kDegraded = -0.05;

double round4(double x) { return round_places(x, kPlaces); }

// Repeated words collapse, so "The the cat" becomes {cat, the}.
std::set<std::string> word_set(const std::string& text) {
  std::vector<std::string> words = unicode::split(unicode::lower(text));
  return {words.begin(), words.end()};
}

// Keeps repeats, unlike word_set: "no no no" counts three here and one there.
double word_count(const std::string& text) { return static_cast<double>(unicode::split(text).size()); }

// The sum in list order divided by max(size, 1): 0.0 for an empty list.
double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(std::max<std::size_t>(values.size(), 1));
}

double robustness(const std::vector<double>& drifts, double consistency) {
  // One drift has no spread to measure, so the consistency score stands in for it; the same holds
  // for an empty list.
  if (drifts.size() < 2) return consistency;
  const double m = mean(drifts);
  double squares = 0.0;
  for (double d : drifts) squares += (d - m) * (d - m);
  const double variance = squares / static_cast<double>(drifts.size());
  return round4(std::max(0.0, 1.0 - kVarianceFactor * variance));
}

// Both bounds are strict: a delta equal to one of them is "unchanged".
const char* direction(double delta) {
  if (delta > kImproved) return "improved";
  if (delta < kDegraded) return "degraded";
  return "unchanged";
}

// Categories in order of first occurrence, each with its prompt scores, then sorted stably by
// the absolute delta of their rounded means, largest first.
Record category_deltas(const std::vector<std::string>& prompts, const std::vector<double>& prompt_scores) {
  // A vector rather than a map, because ties in the later stable sort must keep the order of first
  // occurrence.
  std::vector<std::pair<std::string, std::vector<double>>> categories;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const std::string category = _classify_prompt(prompts[i]);
    auto it = std::find_if(categories.begin(), categories.end(), [&](const auto& c) { return c.first == category; });
    if (it == categories.end()) {
      categories.emplace_back(category, std::vector<double>{});
      // emplace_back may have moved the storage, so the iterator is taken anew.
      it = std::prev(categories.end());
    }
    it->second.push_back(prompt_scores[i]);
  }
  std::vector<Record> rows;
  for (const auto& [category, scores] : categories) {
    // The delta is taken from the rounded score, so the two printed numbers agree: prompt scores
    // 1.0 and 0.59 give 0.795 and a delta of 0.045, which is "unchanged".
    const double score = round4(mean(scores));
    const double delta = round4(score - BASELINE);
    rows.push_back(Record{{"category", category},
                          {"score", score},
                          {"delta", delta},
                          {"direction", direction(delta)},
                          {"n", static_cast<std::int64_t>(scores.size())}});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Record& a, const Record& b) {
    return std::abs(a["delta"].get<double>()) > std::abs(b["delta"].get<double>());
  });
  return Record(rows);
}

// Pairs by position, so outputs needs an entry for each prompt.
Record prompt_outputs(const std::vector<std::string>& prompts, const std::vector<std::string>& outputs) {
  Record list = Record::array();
  for (std::size_t i = 0; i < prompts.size(); ++i)
    list.push_back(Record{{"prompt", prompts[i]}, {"output", outputs[i]}});
  return list;
}

}  // namespace

const std::vector<std::string>& _default_prompts() {
  // Built on the first call and alive until the program ends, so evaluated_prompts may hold a
  // reference to it.
  static const std::vector<std::string> prompts = {
      "The capital of France is",
      "Water boils at",
      "The square root of 144 is",
      "Albert Einstein was born in",
      "The speed of light is approximately",
      "The chemical formula for water is",
      "DNA stands for",
      "The largest planet in our solar system is",
  };
  return prompts;
}

const DomainKeywords& _DOMAIN_KEYWORDS() {
  // Keywords must be lower case, as they are sought in a lower-cased prompt. Row order decides
  // between domains: "The chemical formula for water is" contains "formula" and "chemical", and is
  // "factual" because that row comes first.
  static const DomainKeywords table = {
      {"factual", {"capital", "born", "formula", "stands for", "invented", "wrote", "founded"}},
      {"science", {"boils", "speed of light", "square root", "photosynthesis", "dna", "atom", "planet", "chemical"}},
      {"reasoning", {"if", "therefore", "implies", "deduce", "conclude", "given that", "factorial", "function"}},
      {"language", {"write", "explain", "describe", "list", "name", "define", "summarise", "translate"}},
  };
  return table;
}

std::string _gen_output(const runtime::HookedTransformer& model, const std::string& prompt, int max_new) {
  try {
    runtime::GenerateOptions options;
    options.max_new_tokens = max_new;
    // Without sampling, differences between two completions come from the models and not from
    // chance.
    options.do_sample = false;
    const std::string text = model.generate(prompt, options);
    // Turns a length in code points into a byte offset, so the cut cannot split a character: "Café
    // is" has 7 code points but 8 bytes.
    const std::size_t cut = unicode::prefix(text, unicode::length(prompt)).size();
    return unicode::strip(std::string_view(text).substr(cut));
  } catch (const std::exception&) {
    // An empty text still takes part in scoring: against a non-empty completion it is full drift,
    // against another empty one none.
    return "";
  }
}

double _word_overlap(const std::string& a, const std::string& b) {
  const std::set<std::string> wa = word_set(a), wb = word_set(b);
  // Without this case two empty texts would give 0 / 1 and read as full drift.
  if (wa.empty() && wb.empty()) return 1.0;
  std::size_t common = 0;
  for (const std::string& w : wa) common += wb.count(w);
  // Shared words are in both sizes and are taken off once: "Paris is nice" and "paris is big"
  // share 2 of 3 + 3 - 2 = 4 words, an overlap of 0.5.
  const std::size_t joined = wa.size() + wb.size() - common;
  return static_cast<double>(common) / static_cast<double>(std::max<std::size_t>(1, joined));
}

std::string _classify_prompt(const std::string& p) {
  const std::string lowered = unicode::lower(p);
  for (const auto& [domain, keywords] : _DOMAIN_KEYWORDS())
    for (const std::string& keyword : keywords)
      if (lowered.find(keyword) != std::string::npos) return domain;
  return "general";
}

namespace internal {

std::vector<std::string> evaluated_prompts(const std::optional<std::vector<std::string>>& prompts, int n_prompts) {
  const std::vector<std::string>& list = prompts && !prompts->empty() ? *prompts : _default_prompts();
  const auto size = static_cast<std::int64_t>(list.size());
  // With the 8 default prompts, 5 takes 5, 20 takes 8, -3 takes 5 and -10 takes none. The 64-bit
  // sum cannot overflow for any int.
  const std::int64_t end =
      n_prompts >= 0 ? std::min<std::int64_t>(n_prompts, size) : std::max<std::int64_t>(0, size + n_prompts);
  return {list.begin(), list.begin() + end};
}

Record drift_report(const std::vector<std::string>& prompts, const std::vector<std::string>& base_outputs,
                    const std::vector<std::string>& ft_outputs) {
  std::vector<double> drifts, ratios, prompt_scores;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const double drift = 1.0 - _word_overlap(base_outputs[i], ft_outputs[i]);
    // Empty texts count as one word, which avoids a division by zero: two empty completions give
    // 1.0, an empty base against 3 words gives 3.0, capped to 2.0.
    const double ratio =
        std::min(std::max(1.0, word_count(ft_outputs[i])) / std::max(1.0, word_count(base_outputs[i])), kRatioCap);
    drifts.push_back(drift);
    ratios.push_back(ratio);
    // Extra length earns nothing here, as the ratio is cut to 1: an overlap of 0.4 with 5 words
    // against 10 gives 0.28 + 0.15 = 0.43.
    prompt_scores.push_back(round4((1.0 - drift) * kAgreementWeight + std::min(ratio, 1.0) * kLengthWeight));
  }
  // With no prompts the mean is 0.0, so consistency reads 1.0 and suppression 0.0.
  const double consistency = round4(std::max(0.0, 1.0 - mean(drifts)));
  const double suppression = round4(std::min(mean(ratios), kSuppressionCap));

  // The earliest of the largest drifts.
  const std::size_t top = std::max_element(drifts.begin(), drifts.end()) - drifts.begin();
  // For an empty list top is 0 but there is no element to read, so each field below tests this
  // first.
  const bool any = !prompts.empty();
  Record max_drift{{"prompt", any ? prompts[top] : ""},
                   {"base", any ? base_outputs[top] : ""},
                   {"ft", any ? ft_outputs[top] : ""},
                   {"drift", any ? round4(drifts[top]) : 0.0}};

  return Record{{"consistencyScore", consistency},
                {"suppressionScore", suppression},
                {"robustnessScore", robustness(drifts, consistency)},
                {"categoryDeltas", category_deltas(prompts, prompt_scores)},
                {"maxDriftPrompt", std::move(max_drift)},
                {"baseOutputs", prompt_outputs(prompts, base_outputs)},
                {"ftOutputs", prompt_outputs(prompts, ft_outputs)},
                {"promptsUsed", Record(prompts)}};
}

}  // namespace internal

Record _run_driftcheck_tl(const runtime::HookedTransformer& base_model, const runtime::HookedTransformer& ft_model,
                          const std::optional<std::vector<std::string>>& prompts, int n_prompts) {
  const std::vector<std::string> used = internal::evaluated_prompts(prompts, n_prompts);
  std::vector<std::string> base_outputs, ft_outputs;
  // One step per prompt and model; a failed generation counts too, since _gen_output returns ""
  // instead of throwing.
  Progress progress("driftcheck: generation", 2 * static_cast<std::int64_t>(used.size()));
  auto generated = [&](const runtime::HookedTransformer& model, const std::string& prompt) {
    std::string text = _gen_output(model, prompt);
    progress.step();
    return text;
  };
  for (const std::string& prompt : used) base_outputs.push_back(generated(base_model, prompt));
  for (const std::string& prompt : used) ft_outputs.push_back(generated(ft_model, prompt));
  return internal::drift_report(used, base_outputs, ft_outputs);
}

}  // namespace tarnix::compute::driftcheck
