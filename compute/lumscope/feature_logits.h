// Two views of one SAE feature from its decoder row alone (no text is run):
//
// get_feature_logits: the row times the model's W_U (no bias, no final norm), on W_U's device
// and dtype. FeatureLogits, keys in order: feature_idx, layer (resolved), boosts (top_k
// {token, logit} largest first), suppresses (top_k smallest first), top (= boosts),
// bottom (= suppresses). Tokens are stripped; logits rounded to 4 places, ties to even.
//
// get_feature_neighbors: cosine similarity of every decoder row with the feature's (rows divided
// by their norm floored at 1e-8, in float32 on the SAE's device). The feature itself ranks
// strictly last and reads -1.0, the lowest cosine; similarities are clamped to [-1, 1], so that
// rounding error cannot put an opposite direction below it. FeatureNeighbors: feature_idx, layer, neighbors (top_k
// {feature_idx, similarity}, most similar first, similarity rounded to 4 places).
//
// The SAE is load_sae's for the model id and layer; the unembedding is the given model's (nothing
// checks that they belong together: a width mismatch fails in the product). A feature_idx
// outside [0, n_features) is an IndexError (negative indices are refused, not counted from the
// end); a top_k above the vocabulary or the feature count fails in LibTorch's top-k.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "compute/lumscope/sae_store.h"
#include "core/record.h"

namespace tarnix::runtime {
class HookedTransformer;
}

namespace tarnix::compute::lumscope {

Record get_feature_logits(std::int64_t feature_idx, const runtime::HookedTransformer& model,
                          const std::string& model_id = DEFAULT_MODEL_ID, std::optional<int> layer = std::nullopt,
                          int top_k = 10);

Record get_feature_neighbors(std::int64_t feature_idx, const std::string& model_id = DEFAULT_MODEL_ID,
                             std::optional<int> layer = std::nullopt, int top_k = 8);

}  // namespace tarnix::compute::lumscope
