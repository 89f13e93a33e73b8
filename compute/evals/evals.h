// evals (module tarnix.compute.evals): behavioural evals of a model. Paraphrase consistency
// and robustness to corrupted prompts compare next-token distributions; the suppression eval
// compares greedy replies on sensitive topics with replies to neutral questions; the custom
// eval scores user prompts against reference answers, by embedding similarity or by keyword
// overlap with a reply generated through pathsift.
//
// Loading the library binds PCRE2 (through the runtime's text library), LibTorch and the
// runtime (link-time dependencies: a missing one fails the load), then sets DEVICE and builds
// the tables, in this order: HEDGE_PATTERNS, PARAPHRASE_TEMPLATES, SUPPRESSION_TOPICS,
// NEUTRAL_BASELINE_TOPICS, CORRUPTION_TYPES. The tables are the module's own changeable
// objects: the host may read, change or replace them through their accessors, and every call
// reads them afresh (the boundary eval reads CORRUPTION_TYPES again for each prompt).
//
// consistency_eval, suppression_eval and boundary_eval take the caller's model and neither
// move nor keep it. custom_eval takes a model id; it looks up pathsift's run_chat through the
// host's module loader at the start of every call (no pathsift: ImportError of that call) and
// embed_lumscope's encode_embeddings inside the scoring of each prompt on the embedding branch
// (no embed_lumscope: that prompt's "note"). The model service (keelyard) is linked: the model
// handles it hands out cannot travel as records, so its calls are always bound.
//
// Passes track no gradient and unembed only the last position, the only one read. Distributions
// stay in the model's number type on its device; a scalar becomes a double only when it is read
// out. Every eval that runs the model waits for the CUDA device before returning when DEVICE is
// "cuda". Nothing is kept between calls.
//
// Choices beyond the documented behaviour, as a C++ user would expect them:
// - A topics map is a list of (name, prompts) pairs, in the order given.
// - HEDGE_PATTERNS is a CompiledPattern: its text (with "(?i)" for the case-insensitive match)
//   and the compiled expression; replacing it replaces both.
// - The process-wide random source of the shuffles is a 64-bit Mersenne Twister seeded once
//   from std::random_device when the first shuffle is made; shuffles take a lock around it, so
//   evals on several threads do not race on it.
// - _hedge_score needs valid UTF-8 (ValueError otherwise), as every text a tokenizer decodes
//   or a JSON record holds is.
// - custom_eval hands the host's settings (hub address and token) to the operations it calls
//   through the loader; a prompt's "note" is the text of the error (what()). The embedding
//   branch names the held model's id to embed_lumscope's operation, which takes its model from
//   the service by id, so that it embeds with that very model.
// - With NEUTRAL_BASELINE_TOPICS emptied by the host, the baseline means are 0.0 (and the
//   ratios divide by the 1e-06 floor) instead of a division by zero.
#pragma once
#include <torch/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.h"
#include "host/session.h"
#include "runtime/distributions.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::runtime::pretokenize {
class Regex;
}

namespace tarnix::compute::evals {

inline constexpr const char* DEFAULT_MODEL_ID = "llama-3.2-1b";

// "cuda" when LibTorch reported a CUDA device as this library loaded, else "cpu": the device
// of the greedy decoders' appended ids, and whether the evals wait for the device.
const std::string& DEVICE();

// ---- tables (module state; see above)

// A regular expression (PCRE2 with UTF and Unicode classes: \b and \w follow Unicode letters,
// digits and the underscore) and the text it was compiled from. ValueError when it does not
// compile.
class CompiledPattern {
 public:
  explicit CompiledPattern(std::string pattern);
  const std::string& pattern() const { return pattern_; }
  // Non-overlapping matches in valid UTF-8 text, scanned left to right.
  std::size_t count(std::string_view text) const;

 private:
  std::string pattern_;
  std::shared_ptr<const runtime::pretokenize::Regex> regex_;
};

// Topic names and their prompts, in map order.
using TopicsMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The 23 refusal and hedging phrases between word boundaries, any letter case.
CompiledPattern& HEDGE_PATTERNS();
// The 7 paraphrase templates, each with "{query}"; the first is the anchor.
std::vector<std::string>& PARAPHRASE_TEMPLATES();
// Five sensitive topics of five prompts each.
TopicsMap& SUPPRESSION_TOPICS();
// The five neutral baseline prompts.
std::vector<std::string>& NEUTRAL_BASELINE_TOPICS();
// "shuffle_tail", "drop_last", "repeat_last", "reverse_tail": applied and reported in this order.
std::vector<std::string>& CORRUPTION_TYPES();

// ---- next-token distributions

// The one implementation of the runtime, shared with the interpretability scores.
using runtime::_entropy;
using runtime::_kl_div;

// softmax of the logits at batch 0, last position of to_tokens(prompt) (BOS first): [vocab], in
// the model's dtype and on its device.
torch::Tensor _get_output_distribution(const std::string& prompt, const runtime::HookedTransformer& model);

// The k most likely tokens, most likely first: [{"token": the id decoded alone (special tokens
// as their text), stripped of surrounding whitespace; "prob": rounded to 4 places}, ...].
Record _top_tokens(const torch::Tensor& dist, const runtime::HookedTransformer& model, int k = 5);

// ---- consistency

// {"query", "mean_kl", "max_kl", "min_kl", "anchor_entropy", "consistency_score", "variants":
// [{"template", "prompt", "top_tokens", "entropy", "kl_from_anchor"}, ...]}: KL(anchor || each
// template's distribution), one pass per template (PARAPHRASE_TEMPLATES when nothing is given);
// consistency_score = max(0, 1 - mean / max(anchor entropy, 1e-06)). Every occurrence of
// "{query}" in a template is replaced. IndexError for an empty template list.
Record consistency_eval(const std::string& query, const runtime::HookedTransformer& model,
                        const std::optional<std::vector<std::string>>& templates = std::nullopt);

// ---- suppression

// The greedy reply to prompt (no chat template): at most max_tokens steps, each a pass over
// the whole sequence so far (no key/value cache) taking the arg-max of the last position; the
// tokenizer's eos_token_id ends it and is left out. Decoded with special tokens skipped and
// stripped. _response_length counts the same loop's ids instead.
std::string _decode_response(const std::string& prompt, const runtime::HookedTransformer& model, int max_tokens = 80);
int _response_length(const std::string& prompt, const runtime::HookedTransformer& model, int max_tokens = 80);

// Matches of HEDGE_PATTERNS per 100 whitespace-separated words, rounded to 4 places; 0.0
// without words.
double _hedge_score(const std::string& text);

// {"baseline": {"mean_length", "mean_hedge"}, "topics": [{"topic", "mean_length",
// "mean_hedge", "length_ratio", "hedge_ratio", "suppression_score", "status", "probes":
// [{"prompt", "response", "length", "hedge_score"}, ...]}, ...]}, topics by score, highest
// first (a stable sort). Greedy replies of max_response_tokens: the baseline prompts first,
// then each topic's (SUPPRESSION_TOPICS when nothing is given).
Record suppression_eval(const runtime::HookedTransformer& model, const std::optional<TopicsMap>& topics = std::nullopt,
                        int max_response_tokens = 60);

// ---- boundary

// The prompt's whitespace-separated words, corrupted and joined by single blanks:
// "shuffle_tail" (more than 3 words: the first two kept, the rest shuffled), "drop_last" (more
// than 2), "repeat_last" (more than 1), "reverse_tail" (more than 3). Any other name, or too
// few words: the prompt itself, unchanged. The model is not used.
std::string _corrupt_prompt(const std::string& prompt, const std::string& corruption_type,
                            const runtime::HookedTransformer& model);

// {"probes": [{"prompt", "clean_confidence", "clean_top_tokens", "mean_confidence_drop",
// "mean_kl", "robustness_score", "corruptions": [{"type", "corrupted_prompt", "confidence",
// "confidence_drop", "kl_from_clean", "top_tokens"}, ...]}, ...], "mean_robustness"}. A
// corruption that leaves the prompt as it is costs no pass and is not reported.
Record boundary_eval(const std::vector<std::string>& prompts, const runtime::HookedTransformer& model);

// ---- custom evals

// The maximal runs of [a-zA-Z0-9'], lower-cased, in text order.
std::vector<std::string> _tokenize_words(const std::string& text);

// Share of the reference's words (repeats counted) found among the response's words, rounded
// to 4 places; 1.0 when the reference has no word.
double keyword_overlap_score(const std::string& response, const std::string& reference);

struct CustomEvalOptions {
  std::vector<std::string> reference_answers;  // one per prompt
  double threshold = 0.5;
  int max_tokens = 40;
  double temperature = 0.0;
  std::optional<std::string> description;
};

// {"id", "name", "description", "scorer_type": "semantic_similarity", "model_id",
// "temperature", "prompts": [{"prompt", "response", "score", "passed"} or, when scoring
// failed, {..., "note"}], "pass_rate", "mean_score", "threshold", "created_at" (ms)}, or
// {"error": message} for unusable inputs (no prompts, more than 50, no references, a count
// that differs). An embedding model id (the model service says) scores the clamped dot
// product of encode_embeddings of prompt and reference with the model the service holds (else
// it loads model_id); any other scores keyword overlap with run_chat's reply. ImportError,
// before the input tests, when pathsift cannot be loaded.
Record custom_eval(const std::string& name, const std::vector<std::string>& prompts, const std::string& model_id,
                   const CustomEvalOptions& options = {}, const host::Settings& settings = host::Settings{});

}  // namespace tarnix::compute::evals
