// Causal labelling: a short label for one SAE feature on one prompt, and the feature references
// that results show beside a feature.
//
// get_causal_label is the entry point of every labelling caller. Its label comes from the
// feature-explanation service when the model's "sae_source" is "neuronpedia", else from the
// causal labeller; either way it is cached in _session_label_cache under (feature index, first 8
// hex digits of the MD5 of the whole prompt, model id as given, resolved layer) for the life of
// the process, placeholders and empty labels included. A cached label costs one configuration
// read and one digest: no pass, no request.
//
// label_feature_causally: the prompt's first 512 code points are tokenised (BOS first); fewer
// than 4 tokens give the placeholder. One cached pass (stopping after the SAE layer) encodes the
// layer's residual; the feature's firing positions are those above 0.5, else the single position
// of its maximum when that is at least 0.01 (else the placeholder). At the three earliest firing
// positions the feature is ablated (_sae_feature_ablate_hook) and the next-token distribution at
// the last position compared with the unablated one; the tokens most promoted and suppressed go
// into the labelling prompt (labelling_prompt), which asks the LLM service ("gpt-4o-mini", 20
// tokens, temperature 0) for a 2-6 word label. At most 1 + 1 + 3 passes run: the baseline
// distribution does not depend on the position and is computed once; both kinds of distribution
// pass resume after the SAE layer from the first pass's residual (blocks up to that layer run
// once) and compute the logits of the last position only. Without a client the passes still run
// and the placeholder results. A failing LLM call prints "[label] error on feature N: MESSAGE"
// and gives the placeholder.
//
// _fetch_neuronpedia_label: GET NEURONPEDIA_BASE_URL() + "/api/feature/" + slug + "/" + index with
// an 8-second time-out; the first explanation's "description", else its "label". No slug, a
// status other than 200 and no explanations give nothing silently; any error prints
// "[label/neuronpedia] feature N: MESSAGE" and gives nothing.
//
// Placeholder: "feature_" + index. Feature indices outside [0, n_features) are an IndexError
// (negative ones are refused, not counted from the end). Errors of the configuration, the
// tokenizer, the passes and the SAE reach the caller, and nothing is cached then.
//
// The cache takes a lock for each lookup and each store, not around the labelling between them:
// two calls for one key at once may both label, and the later store stands. The label cache,
// like every other lumscope cache, is never evicted or cleared.
#pragma once
#include <torch/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "compute/chatwire/chatwire.h"
#include "compute/lumscope/sae_store.h"

namespace tarnix::runtime {
class HookedTransformer;
}

namespace tarnix::compute::lumscope {

using chatwire::LlmServiceClient;

// (feature index, prompt hash, model id as given, resolved layer) -> label.
using LabelKey = std::tuple<std::int64_t, std::string, std::string, int>;

// Module state the host may read. Do not read it while another thread labels.
const std::map<LabelKey, std::string>& _session_label_cache();

// Base address (scheme and host, no trailing slash) of the feature-explanation service. The host
// sets it from its NEURONPEDIA_BASE_URL setting; trailing slashes are dropped.
inline constexpr const char* DEFAULT_NEURONPEDIA_BASE_URL = "https://www.neuronpedia.org";
std::string NEURONPEDIA_BASE_URL();
void set_NEURONPEDIA_BASE_URL(const std::string& base_url);

// "feature_" + index.
std::string placeholder_label(std::int64_t feature_idx);

// Removes feature_idx's share of the SAE reconstruction at value[0, pos], in place, and returns
// value: with a = encode(normalize(value[0, pos])), value[0, pos] += decode(a with a[feature_idx]
// = 0) - decode(a). The difference lives in the SAE's input space (normalised when the layer has
// statistics) and is added unscaled; the reconstruction error stays. Every other position and
// batch row keeps its bits. Call it from a hook on "blocks.{sae_layer}.hook_resid_post".
torch::Tensor _sae_feature_ablate_hook(torch::Tensor value, std::int64_t pos, std::int64_t feature_idx,
                                       const SaeHandle& sae, const std::string& model_id, int sae_layer);

// One ablation example of the labelling prompt: the activation rounded to 3 places, the context
// (up to 4 tokens each side, decoded together, untrimmed), the pivot token (trimmed), and the
// (token, probability change) pairs, changes rounded to 4 places, largest first.
struct CausalExample {
  double activation = 0.0;
  std::string context;
  std::string pivot;
  std::vector<std::pair<std::string, double>> boosts;
  std::vector<std::pair<std::string, double>> suppresses;
};

// The labelling prompt for examples already in their order.
std::string labelling_prompt(const std::vector<CausalExample>& examples);

std::string label_feature_causally(std::int64_t fi, const std::string& prompt,
                                   const runtime::HookedTransformer& model, const SaeHandle& sae,
                                   const std::optional<LlmServiceClient>& client, int top_k = 5,
                                   const std::string& model_id = DEFAULT_MODEL_ID,
                                   std::optional<int> layer = std::nullopt);

std::optional<std::string> _fetch_neuronpedia_label(std::int64_t fi, const std::string& model_id);

// On the neuronpedia path model, sae and client play no part.
std::string get_causal_label(std::int64_t fi, const std::string& prompt, const runtime::HookedTransformer& model,
                             const SaeHandle& sae, const std::optional<LlmServiceClient>& client,
                             const std::string& model_id = DEFAULT_MODEL_ID,
                             std::optional<int> layer = std::nullopt);

// "12 · label", or "12" when the label is nothing or empty.
std::string format_feature_ref(std::int64_t feature_idx, const std::optional<std::string>& label = std::nullopt);

}  // namespace tarnix::compute::lumscope
