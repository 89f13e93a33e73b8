/*
 * Ranks what one SAE feature's decoder row points at: vocabulary tokens by their product with the
 * unembedding, or features by cosine similarity. Both entry points resolve the layer from the
 * model's entry, load the SAE and check the index before touching a row. Their top-k results then
 * go through one conversion to CPU tensors of fixed types, which the row-building loops read
 * through raw pointers. No state is kept here between calls.
 */
#include "compute/lumscope/feature_logits.h"

#include <limits>

#include "compute/keelyard/keelyard.h"
#include "compute/sae/sae.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/unicode.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::lumscope {

namespace {

// Must run before W_dec is indexed: the tensor would take -1 as its last row and answer for a
// different feature.
void check_feature_index(std::int64_t feature_idx, const sae::SparseAutoencoder& sae) {
  if (feature_idx < 0 || feature_idx >= sae.n_features)
    throw IndexError("feature_idx " + std::to_string(feature_idx) + " is out of range for an SAE of " +
                     std::to_string(sae.n_features) + " features");
}

// (values, indices) of a top-k as doubles and integers on the CPU.
struct Ranked {
  // The loops read these through double and int64 pointers, so the types and the contiguous layout
  // are part of the contract. The pointers stay valid only while the struct lives.
  torch::Tensor values, indices;
};

Ranked ranked(const std::tuple<torch::Tensor, torch::Tensor>& top) {
  return {std::get<0>(top).to(torch::kCPU, torch::kDouble).contiguous(),
          std::get<1>(top).to(torch::kCPU, torch::kInt64).contiguous()};
}

// Each index is decoded alone, as a sequence of one token. Stripping turns a token of pure
// whitespace into "", so the text does not always identify the token.
Record logit_rows(const runtime::HookedTransformer& model, const Ranked& r) {
  Record rows = Record::array();
  const double* value = r.values.data_ptr<double>();
  const std::int64_t* index = r.indices.data_ptr<std::int64_t>();
  for (std::int64_t k = 0; k < r.values.numel(); ++k)
    rows.push_back({{"token", unicode::strip(model.to_string(std::vector{index[k]}))},
                    {"logit", round_places(value[k], 4)}});
  return rows;
}

}  // namespace

Record get_feature_logits(std::int64_t feature_idx, const runtime::HookedTransformer& model,
                          const std::string& model_id, std::optional<int> layer, int top_k) {
  int layer_used = _resolve_layer(keelyard::get_config(model_id), layer);
  SaeHandle sae = load_sae(model_id, layer_used);
  check_feature_index(feature_idx, *sae);

  torch::NoGradGuard no_grad;
  torch::Tensor W_U = model.W_U();
  // The product needs both sides on one device and in one dtype. The single row is converted, not
  // the much larger W_U.
  torch::Tensor direction = sae->W_dec[feature_idx].to(W_U.device(), W_U.scalar_type());
  torch::Tensor logits = direction.matmul(W_U);
  Record boosts = logit_rows(model, ranked(logits.topk(top_k)));
  // The dimension is spelled out only to reach the flag after it; with largest=false the most
  // negative logit comes first.
  Record suppresses = logit_rows(model, ranked(logits.topk(top_k, 0, /*largest=*/false)));
  return Record{{"feature_idx", feature_idx}, {"layer", layer_used}, {"boosts", boosts},
                {"suppresses", suppresses},   {"top", boosts},        {"bottom", suppresses}};
}

Record get_feature_neighbors(std::int64_t feature_idx, const std::string& model_id, std::optional<int> layer,
                             int top_k) {
  int layer_used = _resolve_layer(keelyard::get_config(model_id), layer);
  SaeHandle sae = load_sae(model_id, layer_used);
  check_feature_index(feature_idx, *sae);

  torch::NoGradGuard no_grad;
  torch::Tensor W = sae->W_dec.to(torch::kFloat32);
  // keepdim leaves one norm per row as a column, so the division works row by row: (3, 4) has norm
  // 5 and becomes (0.6, 0.8). The floor keeps a zero row at zero, with similarity 0, where 0/0
  // would put NaN into the ranking.
  W = W / W.norm(2, 1, /*keepdim=*/true).clamp_min(1e-8);
  torch::Tensor similarities = W.matmul(W[feature_idx]);
  // The feature itself ranks strictly last and reads as -1.0, the lowest cosine: rounding error
  // can put an opposite direction just below -1, which must not rank it under the feature.
  similarities[feature_idx] = -std::numeric_limits<float>::infinity();
  // Ranking uses the raw values and the clamp comes afterwards, turning 1.0000001 into 1.0 and the
  // feature's own -infinity into -1.0. With 8 features, the feature itself shows up only when
  // top_k is 8.
  auto [values, indices] = similarities.topk(top_k);
  Ranked r = ranked({values.clamp(-1.0, 1.0), indices});

  Record neighbors = Record::array();
  const double* value = r.values.data_ptr<double>();
  const std::int64_t* index = r.indices.data_ptr<std::int64_t>();
  for (std::int64_t k = 0; k < r.values.numel(); ++k)
    neighbors.push_back({{"feature_idx", index[k]}, {"similarity", round_places(value[k], 4)}});
  return Record{{"feature_idx", feature_idx}, {"layer", layer_used}, {"neighbors", std::move(neighbors)}};
}

}  // namespace tarnix::compute::lumscope
