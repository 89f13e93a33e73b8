/*
 * Runs prompt and response through the model once, encodes one layer's residuals into SAE features
 * and derives the whole report from a single CPU copy of those activations. _run_sae_pass fills an
 * Activations struct, and the helpers read it to build the hits per position, the strongest
 * response features and the links from response tokens back to the prompt. The token count of the
 * prompt part is the border that every helper splits on. When the report is complete, the pass
 * replaces a process-wide record of its tensors and top features, which the accessors expose and
 * _share_top_features can update with labels.
 */
#include "compute/lumscope/inspection.h"

#include <torch/cuda.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "compute/keelyard/keelyard.h"
#include "compute/sae/sae.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/unicode.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::lumscope {

namespace {

// The cut to 20 comes before weak peaks are dropped, so the list can be shorter.
constexpr int TOP_RESPONSE_FEATURES = 20;
constexpr std::size_t MAX_DRIVING_FEATURES = 5;
// Comparisons are made in float32, as LibTorch compares a float tensor with a number: an
// activation of exactly 0.001f is not "greater than 0.001".
constexpr float THRESHOLD = 0.001f;
constexpr std::array<std::string_view, 7> STOP_WORDS = {"the", "a", "an", "is", "of", ".", ","};

// The tensors are optional so that "no pass yet" differs from an empty result.
struct Published {
  std::optional<torch::Tensor> feature_acts;
  std::optional<torch::Tensor> resid;
  Record top_features = Record::array();
};

// One instance serves the whole process. The accessors return references into it, so what a caller
// holds changes with the next pass.
Published& published() {
  static Published p;
  return p;
}

std::string placeholder(std::int64_t feature_idx) { return "feature_" + std::to_string(feature_idx); }

// Only the reported number is rounded. Thresholds are tested on the raw float, so an activation of
// 0.0014 counts as a hit and reads 0.001.
double activation_value(float a) { return round_places(static_cast<double>(a), 3); }

// One pass's activations on the CPU, with the strongest top_k features of every position, read
// through raw pointers: thousands of single-element tensor reads would cost more than the pass.
struct Activations {
  // Rows are positions: with 512 features, feature 5 at position 2 is element 2 * 512 + 5 = 1029.
  // The accessors below do no bounds or type check, so the dtype and contiguous layout must hold.
  torch::Tensor acts;                     // [positions, n_features], float32, contiguous
  torch::Tensor top_values, top_indices;  // [positions, top_k], largest first, contiguous
  // Counts BOS, the prompt and its newline, which makes it the row of the first response token as
  // well.
  std::int64_t prompt_ctx_len = 0;
  // These are the row widths used by the accessors and must equal the second dimensions of acts
  // and of the top-k tensors.
  std::int64_t n_features = 0, top_k = 0;

  float at(std::int64_t position, std::int64_t feature) const {
    return acts.data_ptr<float>()[position * n_features + feature];
  }
  float top_value(std::int64_t position, std::int64_t k) const {
    return top_values.data_ptr<float>()[position * top_k + k];
  }
  std::int64_t top_index(std::int64_t position, std::int64_t k) const {
    return top_indices.data_ptr<std::int64_t>()[position * top_k + k];
  }
};

// A position without hits still gives an empty list, which keeps the outer lists aligned with the
// token lists.
Record hits_at(const Activations& a, std::int64_t position) {
  Record hits = Record::array();
  for (std::int64_t k = 0; k < a.top_k; ++k) {
    float v = a.top_value(position, k);
    // Written as a negation, the test drops NaN too, which a plain "v <= THRESHOLD" would let
    // through.
    if (!(v > THRESHOLD)) continue;
    std::int64_t f = a.top_index(position, k);
    hits.push_back({{"feature_idx", f}, {"activation", activation_value(v)}, {"label", placeholder(f)}});
  }
  return hits;
}

// Takes each feature's peak over the response rows, then ranks the peaks. The slice must hold at
// least one row, since a maximum over an empty dimension throws; _run_sae_pass ensures that. An
// SAE with 8 features yields at most 8 entries.
Record top_response_features(const Activations& a, const std::vector<std::string>& response_tokens) {
  torch::Tensor response = a.acts.slice(0, a.prompt_ctx_len);
  torch::Tensor peaks = std::get<0>(response.max(0));
  auto [peak_values, features] = peaks.topk(std::min<std::int64_t>(TOP_RESPONSE_FEATURES, peaks.size(0)));
  // argmax gives the first of equal maxima.
  torch::Tensor peak_positions = response.index_select(1, features).argmax(0);
  Record top = Record::array();
  for (std::int64_t k = 0; k < features.size(0); ++k) {
    float v = peak_values[k].item<float>();
    // A peak equal to the threshold stays, unlike in hits_at, where the value must exceed it.
    if (v < THRESHOLD) continue;
    std::int64_t f = features[k].item<std::int64_t>();
    // Counted from the start of the slice, so it indexes response_tokens without an offset.
    std::int64_t ti = peak_positions[k].item<std::int64_t>();
    top.push_back({{"feature_idx", f},
                   {"activation", activation_value(v)},
                   {"label", placeholder(f)},
                   {"token", response_tokens[ti]},
                   {"token_idx", ti}});
  }
  return top;
}

// The match is exact, on text already stripped: "the" is skipped but "The" is not. Whitespace
// tokens arrive here as "".
bool is_stop_word(const std::string& text) {
  return text.empty() || std::find(STOP_WORDS.begin(), STOP_WORDS.end(), text) != STOP_WORDS.end();
}

// The prompt features that drive one response position, strongest first (at most 5).
Record driving_features(const Activations& a, std::int64_t position, const std::vector<std::string>& prompt_tokens) {
  Record driving = Record::array();
  // Only the position's own top_k features are candidates; one that ranks lower is not considered,
  // however strong it was in the prompt.
  for (std::int64_t k = 0; k < a.top_k; ++k) {
    float v = a.top_value(position, k);
    if (v < THRESHOLD) continue;
    std::int64_t f = a.top_index(position, k);
    Record positions = Record::array(), tokens = Record::array();
    // Starts at 1 to leave out BOS. prompt_tokens has no BOS entry either, hence p - 1: tensor row
    // 3 is prompt token 2.
    for (std::int64_t p = 1; p < a.prompt_ctx_len; ++p)
      if (a.at(p, f) > THRESHOLD) {
        positions.push_back(p - 1);
        tokens.push_back(prompt_tokens[p - 1]);
      }
    // A feature seen only in the response links to nothing in the prompt. It is dropped before the
    // cap below, so it does not use up one of the five places.
    if (positions.empty()) continue;
    driving.push_back({{"feature_idx", f},
                       {"label", placeholder(f)},
                       {"activation", activation_value(v)},
                       {"also_in_prompt_positions", std::move(positions)},
                       {"also_in_prompt_tokens", std::move(tokens)}});
  }
  // Top-k order is by activation already, and rounding keeps that order: no sort is needed.
  if (driving.size() > MAX_DRIVING_FEATURES) driving.erase(driving.begin() + MAX_DRIVING_FEATURES, driving.end());
  return driving;
}

// Stop words and tokens without a driving feature get no entry, so response_ti, not the place in
// the list, tells which token is meant. With 6 prompt positions, response token 2 is read from row
// 8.
Record attribution(const Activations& a, const std::vector<std::string>& prompt_tokens,
                   const std::vector<std::string>& response_tokens) {
  Record out = Record::array();
  for (std::size_t i = 0; i < response_tokens.size(); ++i) {
    const std::string& t = response_tokens[i];
    if (is_stop_word(t)) continue;
    Record driving = driving_features(a, a.prompt_ctx_len + static_cast<std::int64_t>(i), prompt_tokens);
    if (driving.empty()) continue;
    out.push_back({{"response_token", t}, {"response_ti", i}, {"driven_by_features", std::move(driving)}});
  }
  return out;
}

// Stripped texts of positions [begin, end) of a [1, positions] token tensor.
std::vector<std::string> token_texts(const runtime::HookedTransformer& model, const torch::Tensor& tokens,
                                     std::int64_t begin, std::int64_t end) {
  // The pointer below reads from this tensor, so the CPU copy has to stay alive through the loop.
  torch::Tensor ids = tokens[0].to(torch::kCPU).contiguous();
  const std::int64_t* id = ids.data_ptr<std::int64_t>();
  std::vector<std::string> texts;
  for (std::int64_t p = begin; p < end; ++p) texts.push_back(unicode::strip(model.to_string(std::vector{id[p]})));
  return texts;
}

}  // namespace

Record _run_sae_pass(const std::string& prompt, const std::string& response, const runtime::HookedTransformer& model,
                     int top_k, const std::string& model_id, std::optional<int> layer) {
  int layer_used = _resolve_layer(keelyard::get_config(model_id), layer);
  SaeHandle sae = load_sae(model_id, layer_used);

  torch::NoGradGuard no_grad;
  torch::Tensor tokens = model.to_tokens(prompt + "\n" + response);
  const std::string hook = "blocks." + std::to_string(layer_used) + ".hook_resid_post";
  // The [0] removes the batch dimension, leaving [positions, d_model]. The residual is kept in its
  // own variable because the raw values are published later, while the encoder gets the normalised
  // ones.
  torch::Tensor resid = model.run_with_cache(tokens, hook, runtime::ReturnType::none).cache[hook][0];
  torch::Tensor feature_acts = sae->encode(normalize(resid, model_id, layer_used));

  Activations a;
  a.acts = feature_acts.detach().to(torch::kCPU, torch::kFloat32).contiguous();
  // The border is found by tokenizing the prompt and newline alone, with BOS counted as in the
  // full run. If that gives 6 of 9 tokens, rows 1 to 5 are prompt and 6 to 8 response.
  a.prompt_ctx_len = model.to_tokens(prompt + "\n", true).size(1);
  const std::int64_t positions = a.acts.size(0);
  // Equality already means an empty response side. Stopping here keeps the maximum over response
  // rows from failing with a less telling error.
  if (a.prompt_ctx_len >= positions)
    throw RuntimeError("the response adds no token after the prompt and its newline (" +
                       std::to_string(a.prompt_ctx_len) + " tokens of " + std::to_string(positions) + ")");
  // Dimension 1 ranks the features within each position. The widths set below must be in place
  // before the first helper reads the struct.
  auto [values, indices] = a.acts.topk(top_k, 1);
  a.top_values = values.contiguous();
  a.top_indices = indices.contiguous();
  a.n_features = a.acts.size(1);
  a.top_k = top_k;

  std::vector<std::string> prompt_tokens = token_texts(model, tokens, 1, a.prompt_ctx_len);
  std::vector<std::string> response_tokens = token_texts(model, tokens, a.prompt_ctx_len, positions);
  Record prompt_features = Record::array(), response_features = Record::array();
  for (std::int64_t p = 1; p < a.prompt_ctx_len; ++p) prompt_features.push_back(hits_at(a, p));
  for (std::int64_t p = a.prompt_ctx_len; p < positions; ++p) response_features.push_back(hits_at(a, p));
  Record top = top_response_features(a, response_tokens);
  Record attributed = attribution(a, prompt_tokens, response_tokens);

  if (DEVICE() == "cuda") torch::cuda::synchronize();

  // Publishing waits until the lists are built, so an error in the steps above leaves the previous
  // pass's state untouched.
  Published& pub = published();
  pub.feature_acts = a.acts;
  pub.resid = resid.detach().cpu();
  // Copied here because the return statement moves the list away.
  pub.top_features = top;

  return Record{{"prompt_tokens", prompt_tokens},
                {"response_tokens", response_tokens},
                {"prompt_features", std::move(prompt_features)},
                {"response_features", std::move(response_features)},
                {"top_response_features", std::move(top)},
                {"attribution", std::move(attributed)},
                {"sae_layer", layer_used}};
}

Record run_lumscope_unlabeled(const std::string& prompt, const std::string& response,
                              const runtime::HookedTransformer& model, const std::string& model_id,
                              std::optional<int> layer) {
  return _run_sae_pass(prompt, response, model, TOP_K_FEATURES, model_id, layer);
}

const std::optional<torch::Tensor>& _kernel_feature_acts() { return published().feature_acts; }
const std::optional<torch::Tensor>& _kernel_resid() { return published().resid; }
const Record& _kernel_top_features() { return published().top_features; }

void _share_top_features(const Record& feat_result) {
  auto it = feat_result.find("top_response_features");
  Record& shared = published().top_features;
  // Equal sizes are what allow the loop below to index both lists with one k.
  if (it == feat_result.end() || !it->is_array() || it->size() != shared.size()) return;
  // Labels are left out of the comparison because they are what may have changed. A key missing
  // from the result reads as null and so does not match, and a result from an earlier pass with
  // other activations leaves the shared list alone.
  for (std::size_t k = 0; k < shared.size(); ++k)
    for (const char* key : {"feature_idx", "activation", "token", "token_idx"})
      if (!(*it)[k].is_object() || (*it)[k].value(key, Record()) != shared[k][key]) return;
  // Replaces the whole list, so further keys the caller added to the entries come along with the
  // labels.
  shared = *it;
}

}  // namespace tarnix::compute::lumscope
