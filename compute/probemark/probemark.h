// probemark (module tarnix.compute.probemark): how interpretable one SAE feature is.
//
// run_mui_score ablates the feature at its strongest positions of a prompt, one position at a
// time, and compares each ablated next-token distribution at the last position with the clean
// one: min(mean KL(clean || ablated) / max(clean entropy, 1e-06), 1.0). run_probemark adds the
// feature's causal label (lumscope's get_causal_label), asks the LLM service for sentences on
// which a feature with that label should and should not fire, and reports how well the two
// groups separate (an effect size clipped to [0, 1]) and how alike the positive sentences are
// (purity, from text embeddings).
//
// Loading the library binds lumscope (get_causal_label, normalize, _sae_feature_ablate_hook,
// load_sae, load_norm), the SAE class and the model service's get_config: they are linked, so
// without lumscope this module does not load. _kl_div and _entropy are the runtime's, shared
// with the behavioural evals; DEVICE is lumscope's (fixed when the libraries load; nothing here
// reads it). Nothing is kept between calls.
//
// Passes: the clean pass caches the SAE layer's residual and unembeds the last position only.
// An ablated pass changes nothing before the SAE layer L, so it resumes after block L from the
// clean residual, with the ablation applied there (RunOptions::resume_after): blocks 0..L run
// once per call instead of once per pass, and every pass unembeds the last position only.
//
// Choices where the behaviour is open:
//   - the strongest positions are taken by a stable sort, so equal activations keep their
//     position order; a negative n_positions is a ValueError;
//   - a feature index outside [0, n_features) is an IndexError (negative ones are refused);
//   - a sentence reply's "positive" or "negative" member may be a list or one text (a list of
//     that one sentence); null, a number, a Boolean or a map is a TypeError, as is a reply that
//     is not a JSON map. A list element that is not a text fails to be measured like any other
//     sentence: one printed line, and it is left out;
//   - text that is not JSON is a ValueError carrying the parser's message.
#pragma once
#include <torch/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compute/chatwire/chatwire.h"
#include "compute/lumscope/sae_store.h"
#include "core/record.h"
#include "runtime/distributions.h"

namespace tarnix::runtime {
class HookedTransformer;
}

namespace tarnix::compute::probemark {

using chatwire::LlmServiceClient;
using lumscope::DEFAULT_MODEL_ID;
using lumscope::DEVICE;
using lumscope::SaeHandle;
using runtime::_entropy;
using runtime::_kl_div;

// Sentences asked for on each side.
inline constexpr int N_SAMPLES = 10;

inline constexpr const char* NO_CLIENT_ERROR =
    "OpenAI not available. Set OPENAI_API_KEY on this machine, or run tarnix connect with TARNIX_BASE_URL "
    "pointing at the web app (uses its .env key).";

// MuiScoreResult {feature_idx, score, per_position, mean_kl, baseline_entropy}; per_position
// entries {position, activation (3 places), kl_divergence (4 places), context}, largest KL first.
// A feature that never exceeds 0.01 on the prompt (or n_positions 0) gives {feature_idx, 0.0,
// [], 0.0, null} after the clean pass alone. layer: nothing means the ModelConfig's sae_layer;
// get_config is called either way.
Record run_mui_score(std::int64_t feature_idx, const std::string& prompt, const runtime::HookedTransformer& model,
                     const SaeHandle& sae, int n_positions = 8, const std::string& model_id = DEFAULT_MODEL_ID,
                     std::optional<int> layer = std::nullopt);

// ProbemarkResult {feature_idx, label, score, purity_score, mui_score, mui_per_position,
// mui_mean_kl, baseline_entropy, positive_mean, negative_mean, positive_examples,
// negative_examples}, or without a client, or when sentence generation fails, the error record
// {feature_idx, label, score: null, purity_score: null, the four mui fields, error,
// positive_examples: [], negative_examples: [], positive_mean: null, negative_mean: null}.
// Errors of labelling and of the MUI score reach the caller.
Record run_probemark(std::int64_t feature_idx, const std::string& prompt, const runtime::HookedTransformer& model,
                     const SaeHandle& sae, const std::optional<LlmServiceClient>& client, int n_samples = N_SAMPLES,
                     const std::string& model_id = DEFAULT_MODEL_ID, std::optional<int> layer = std::nullopt);

// The parsed ProbeSentenceSet reply of one chat completion ("gpt-4o-mini", 800 tokens,
// temperature 0.7), a fenced block unwrapped. The client's errors reach the caller.
Record _generate_sentences(const std::string& label, const LlmServiceClient& client, int n = N_SAMPLES);

// The feature's largest activation over the sentence's positions, BOS included (one cached pass
// that stops after the SAE layer).
double _get_feature_activation(const std::string& sentence, std::int64_t feature_idx,
                               const runtime::HookedTransformer& model, const SaeHandle& sae,
                               const std::string& model_id = DEFAULT_MODEL_ID, std::optional<int> layer = std::nullopt);

// (mean(pos) - mean(neg)) / (sample std of both lists joined + 1e-06) in float32, clipped to
// [0, 1] and rounded to 4 places; 0.0 when either list is empty.
double _cohen_d_score(const std::vector<double>& pos_acts, const std::vector<double>& neg_acts);

// (mean pairwise cosine similarity + 1) / 2 of the embeddings of the first 10 sentences ("text-
// embedding-3-large"), rounded to 4 places; nothing without sentences, without a client or with
// fewer than two embeddings. A failure prints "[purity] embedding error: MESSAGE" and gives
// nothing.
std::optional<double> _feature_purity_score(const std::vector<std::string>& sentences,
                                            const std::optional<LlmServiceClient>& client);

}  // namespace tarnix::compute::probemark
