// The inspection pass: one run of the model over prompt + "\n" + response, the residual stream
// after the SAE layer encoded into SAE features, reported with placeholder labels
// ("feature_" + index).
//
// FeatureInspection, keys in this order:
//   prompt_tokens, response_tokens     stripped token texts (position 0, BOS, is in neither)
//   prompt_features, response_features one list of FeatureHit per position
//                                      {feature_idx, activation, label}
//   top_response_features              at most 20 {feature_idx, activation, label, token, token_idx}
//   attribution                        {response_token, response_ti, driven_by_features: 1-5
//                                      {feature_idx, label, activation, also_in_prompt_positions,
//                                       also_in_prompt_tokens}}
//   sae_layer                          the resolved layer
// Activations are rounded to 3 places, ties to even. Prompt positions are 1 .. n - 1 with n the
// token count (BOS included) of prompt + "\n"; response positions n .. end.
//
// Thresholds: a per-position hit and presence in the prompt need an activation > 0.001; a top
// response feature (its peak) and a driving activation need >= 0.001.
//
// Cost: the model runs once, through the cached pass that stops after the SAE layer and skips
// the unembedding; no gradient is tracked. Nothing is caught: a failing pass (unknown model,
// missing SAE, an empty response side, a top_k outside [0, n_features]) raises and publishes
// nothing.
#pragma once
#include <torch/types.h>

#include <optional>
#include <string>

#include "compute/lumscope/sae_store.h"
#include "core/record.h"

namespace tarnix::runtime {
class HookedTransformer;
}

namespace tarnix::compute::lumscope {

// How many of the strongest features per position the pass considers by default.
inline constexpr int TOP_K_FEATURES = 10;

Record _run_sae_pass(const std::string& prompt, const std::string& response,
                     const runtime::HookedTransformer& model, int top_k = TOP_K_FEATURES,
                     const std::string& model_id = DEFAULT_MODEL_ID, std::optional<int> layer = std::nullopt);

// _run_sae_pass with the default top_k; labels stay placeholders.
Record run_lumscope_unlabeled(const std::string& prompt, const std::string& response,
                              const runtime::HookedTransformer& model,
                              const std::string& model_id = DEFAULT_MODEL_ID,
                              std::optional<int> layer = std::nullopt);

// Published by each successful pass at its end (state for the host; nothing here reads it).
// Nothing / an empty list before the first pass.
//   _kernel_feature_acts  [positions, n_features], every position (BOS included), CPU, detached
//   _kernel_resid         [positions, d_model], the layer's residual before normalisation
//   _kernel_top_features  the pass's "top_response_features" list
const std::optional<torch::Tensor>& _kernel_feature_acts();
const std::optional<torch::Tensor>& _kernel_resid();
const Record& _kernel_top_features();

// A JSON record cannot hold one list in two places, so the published list follows the result's
// by hand: whoever writes labels into a result's "top_response_features" calls this with the
// result afterwards. When that list is the published one (the same entries, labels and
// references aside), the published list takes its labelled entries; otherwise nothing changes.
void _share_top_features(const Record& feat_result);

}  // namespace tarnix::compute::lumscope
