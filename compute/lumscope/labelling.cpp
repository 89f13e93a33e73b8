/*
 * Turns one SAE feature and one prompt into a short label, either fetched from a web service or
 * worked out by switching the feature off and watching the next-token probabilities move.
 * get_causal_label picks the route and owns the cache lookup and store. The causal route finds
 * where the feature fires, reruns the later blocks once per chosen position with the ablation
 * hook, and turns the differences into text for an LLM. The cache and the service address share
 * one process-wide state behind one mutex, which is not recursive, so no helper that locks it may
 * be called while it is held.
 */
#include "compute/lumscope/labelling.h"

#include <torch/torch.h>

#include <algorithm>
#include <mutex>

#include "compute/keelyard/keelyard.h"
#include "compute/sae/sae.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/literal.h"
#include "core/numbers.h"
#include "core/unicode.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::lumscope {

namespace {

constexpr std::size_t PROMPT_CUT_CODE_POINTS = 512;
constexpr std::int64_t MIN_TOKENS = 4;
// A strict bound: an activation of exactly 0.5 does not count as firing, though it can still be
// chosen as the peak.
constexpr double FIRING_THRESHOLD = 0.5;
constexpr double MIN_PEAK = 0.01;
// Bounds the cost of a label, since each ablated position needs a forward pass of its own.
constexpr std::size_t MAX_ABLATED_POSITIONS = 3;
constexpr double MIN_PROBABILITY_CHANGE = 0.001;
constexpr std::int64_t CONTEXT_BEFORE = 4, CONTEXT_AFTER = 4;
constexpr double NEURONPEDIA_TIMEOUT_SECONDS = 8.0;
constexpr const char* LABELLING_MODEL = "gpt-4o-mini";
constexpr int LABEL_MAX_TOKENS = 20;

// The mutex guards both the map and the address.
struct LabelState {
  std::mutex mutex;
  std::map<LabelKey, std::string> cache;
  std::string neuronpedia_base_url = DEFAULT_NEURONPEDIA_BASE_URL;
};

// Built on first use, so it is ready even for a caller that runs during static initialisation; C++
// makes that first construction thread-safe.
LabelState& state() {
  static LabelState s;
  return s;
}

std::string hook_name(int layer) { return "blocks." + std::to_string(layer) + ".hook_resid_post"; }

// Needed because libtorch indexing accepts negative numbers: without the check, -1 would quietly
// select the last feature instead of failing.
void check_feature_index(std::int64_t fi, std::int64_t n_features) {
  if (fi < 0 || fi >= n_features)
    throw IndexError("feature index " + std::to_string(fi) + " is out of range for an SAE of " +
                     std::to_string(n_features) + " features");
}

// Positions above the firing threshold in order; else the first position of the maximum, when
// that reaches MIN_PEAK; else none.
std::vector<std::int64_t> firing_positions(const std::vector<double>& acts) {
  // Activations {0.2, 0.7, 0.1, 0.6} give {1, 3}. {0.0, 0.3, 0.3} has nothing above 0.5 and gives
  // {1}, as max_element returns the first of equal maxima. {0.0, 0.005} gives none, and so does an
  // empty list.
  std::vector<std::int64_t> firing;
  for (std::size_t p = 0; p < acts.size(); ++p)
    if (acts[p] > FIRING_THRESHOLD) firing.push_back(static_cast<std::int64_t>(p));
  if (!firing.empty()) return firing;
  auto peak = std::max_element(acts.begin(), acts.end());
  if (peak == acts.end() || *peak < MIN_PEAK) return {};
  return {static_cast<std::int64_t>(peak - acts.begin())};
}

// Softmax over the vocabulary of the last position's logits, batch 0, of a pass resumed after
// block `layer` from its cached residual `resid_post`.
torch::Tensor next_token_distribution(const runtime::HookedTransformer& model, const torch::Tensor& tokens, int layer,
                                      const torch::Tensor& resid_post, runtime::FwdHooks hooks = {}) {
  runtime::RunOptions options;
  options.fwd_hooks = std::move(hooks);
  options.last_position_only = true;
  options.resume_after = runtime::ResumeAfter{layer, resid_post};
  torch::Tensor logits = *model.run(tokens, options).logits;
  return torch::softmax(logits[0][-1], -1);
}

std::string token_text(const runtime::Tokenizer& tokenizer, std::int64_t id) {
  return unicode::strip(tokenizer.decode({id}));
}

// The `top_k` largest entries of `change` that exceed MIN_PROBABILITY_CHANGE, largest first.
std::vector<std::pair<std::string, double>> largest_changes(const torch::Tensor& change, int top_k,
                                                            const runtime::Tokenizer& tokenizer) {
  // topk sorts in descending order and throws when top_k exceeds the vocabulary size. Because the
  // cut-off below is applied afterwards, fewer than top_k pairs, or none, may come back.
  auto [values, indices] = change.topk(top_k);
  values = values.to(torch::kCPU, torch::kFloat64);
  indices = indices.to(torch::kCPU);
  std::vector<std::pair<std::string, double>> pairs;
  for (std::int64_t i = 0; i < values.size(0); ++i) {
    double v = values[i].item<double>();
    // The cut-off is tested on the unrounded value, so 0.00104 passes and is then listed as 0.001.
    if (v > MIN_PROBABILITY_CHANGE) pairs.emplace_back(token_text(tokenizer, indices[i].item<std::int64_t>()), round_places(v, 4));
  }
  return pairs;
}

// Surrounding white space, then any run of double quotes at either end.
std::string clean_label(const std::string& reply) {
  std::string text = unicode::strip(reply);
  std::size_t begin = text.find_first_not_of('"');
  // A reply that is empty or made of quotes alone has no other character to find and becomes an
  // empty label. Quotes inside the text stay.
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of('"');
  return text.substr(begin, end - begin + 1);
}

std::string ask_label(std::int64_t fi, const LlmServiceClient& client, const std::string& prompt) {
  // The try covers reading and cleaning the reply as well as the request, so an answer of
  // unexpected shape also ends in the placeholder. get_causal_label then caches that placeholder,
  // so the same key is not asked again in this process.
  try {
    Record message = Record::object();
    message["role"] = "user";
    message["content"] = prompt;
    Record messages = Record::array();
    messages.push_back(std::move(message));
    auto reply = client.chat.completions.create(LABELLING_MODEL, messages, LABEL_MAX_TOKENS, 0.0);
    return clean_label(reply.choices.at(0).message.text());
  } catch (const std::exception& e) {
    diag("[label] error on feature " + std::to_string(fi) + ": " + e.what());
    return placeholder_label(fi);
  }
}

std::optional<std::string> neuronpedia_label(std::int64_t fi, const std::string& model_id) {
  Record config = keelyard::get_config(model_id);
  auto slug = config.find("neuronpedia_slug");
  if (slug == config.end() || is_empty(*slug)) return std::nullopt;
  // NEURONPEDIA_BASE_URL() locks the state mutex and returns a copy, so the lock is already
  // released while the request runs.
  std::string url = NEURONPEDIA_BASE_URL() + "/api/feature/" + as_text(*slug) + "/" + std::to_string(fi);
  http::Response response = http::get(url, {}, NEURONPEDIA_TIMEOUT_SECONDS);
  if (response.status != 200) return std::nullopt;
  Record body = response.json();
  // The shape errors thrown from here on do not reach the labelling caller:
  // _fetch_neuronpedia_label reports them and gives nothing.
  if (!body.is_object()) throw TypeError("the feature-explanation answer is not a map");
  auto explanations = body.find("explanations");
  if (explanations == body.end() || is_empty(*explanations)) return std::nullopt;
  if (!explanations->is_array()) throw TypeError("'explanations' of the feature-explanation answer is not a list");
  const Record& first = explanations->front();
  if (!first.is_object()) throw TypeError("an explanation of the feature-explanation answer is not a map");
  auto description = first.find("description");
  if (description != first.end() && !is_empty(*description)) return as_text(*description);
  auto label = first.find("label");
  if (label == first.end() || label->is_null()) return std::nullopt;
  return as_text(*label);
}

}  // namespace

// Hands out the live map without taking the lock, so the reference follows later stores.
const std::map<LabelKey, std::string>& _session_label_cache() { return state().cache; }

std::string NEURONPEDIA_BASE_URL() {
  std::lock_guard lock(state().mutex);
  return state().neuronpedia_base_url;
}

void set_NEURONPEDIA_BASE_URL(const std::string& base_url) {
  // Trimmed on a local copy before locking. The slashes must go because the request path begins
  // with one: "host//" becomes "host", then "host/api/feature/...".
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard lock(state().mutex);
  state().neuronpedia_base_url = std::move(url);
}

std::string placeholder_label(std::int64_t feature_idx) { return "feature_" + std::to_string(feature_idx); }

torch::Tensor _sae_feature_ablate_hook(torch::Tensor value, std::int64_t pos, std::int64_t feature_idx,
                                       const SaeHandle& sae, const std::string& model_id, int sae_layer) {
  check_feature_index(feature_idx, sae->n_features);
  torch::NoGradGuard no_grad;
  // Indexing yields a view, so the copy_ into row further down writes straight into value.
  // Rebinding row to a new tensor instead would leave value unchanged.
  torch::Tensor row = value[0][pos];
  torch::Tensor a = sae->encode(normalize(row.unsqueeze(0), model_id, sae_layer)).reshape({-1});
  // The clone keeps a intact; zeroing a itself would make both decodes equal and the difference
  // zero.
  torch::Tensor ablated = a.clone();
  ablated[feature_idx] = 0.0;
  torch::Tensor d = sae->decode(ablated) - sae->decode(a);
  // row has one dimension, so a decode result of shape 1 x d is cut down to its single row to
  // match it.
  if (d.dim() == 2 && d.size(0) == 1) d = d[0];
  row.copy_(row + d);
  return value;
}

std::string labelling_prompt(const std::vector<CausalExample>& examples) {
  std::string text = "A sparse autoencoder feature causally influences a language model's predictions as follows:\n\n";
  for (std::size_t i = 0; i < examples.size(); ++i) {
    const CausalExample& ex = examples[i];
    if (i) text += "\n";
    text += "  Context: \"..." + ex.context + "...\" (token: \"" + ex.pivot + "\", activation: " +
            repr_double(ex.activation) + ")\n  Causally boosts: " + pair_list_literal(ex.boosts) +
            "\n  Causally suppresses: " + pair_list_literal(ex.suppresses);
  }
  text +=
      "\n\nBased on what this feature causally promotes and suppresses in this context, give a concise 2-6 word "
      "label for its functional role. Good label examples: \"promotes plural nouns\", \"suppresses hedging "
      "language\", \"boosts location names after prepositions\".\n\nReply with ONLY the label.";
  return text;
}

std::string label_feature_causally(std::int64_t fi, const std::string& prompt,
                                   const runtime::HookedTransformer& model, const SaeHandle& sae,
                                   const std::optional<LlmServiceClient>& client, int top_k,
                                   const std::string& model_id, std::optional<int> layer) {
  // get_causal_label passes a layer it has already resolved; direct callers may leave it out.
  const int L = _resolve_layer(keelyard::get_config(model_id), layer);
  torch::NoGradGuard no_grad;
  // Cutting by code points rather than bytes never splits a character. Prompts that differ only
  // after the cut give the same tokens here, yet have separate cache entries because the key
  // hashes the whole prompt.
  torch::Tensor tokens = model.to_tokens(unicode::prefix(prompt, PROMPT_CUT_CODE_POINTS));
  // The count includes BOS, so at least three tokens of text are needed. This return comes before
  // the index check, so a short prompt gives the placeholder whatever the index.
  if (tokens.size(1) < MIN_TOKENS) return placeholder_label(fi);

  const std::string hook = hook_name(L);
  torch::Tensor resid_post = model.run_with_cache(tokens, hook, runtime::ReturnType::none).cache.at(hook);
  torch::Tensor acts = sae->encode(normalize(resid_post[0], model_id, L));
  check_feature_index(fi, acts.size(1));
  // select picks one column out of a matrix stored by rows, so its values may lie apart in memory;
  // contiguous() puts them side by side for the pointer range below.
  torch::Tensor column = acts.select(1, fi).to(torch::kCPU, torch::kFloat64).contiguous();
  std::vector<double> feature_acts(column.data_ptr<double>(), column.data_ptr<double>() + column.numel());
  std::vector<std::int64_t> firing = firing_positions(feature_acts);
  if (firing.empty()) return placeholder_label(fi);
  // Positions are in ascending order, so this keeps the earliest, not the strongest: firing at 3,
  // 9, 12 and 20 leaves 3, 9 and 12 even if 20 has the highest activation.
  if (firing.size() > MAX_ABLATED_POSITIONS) firing.resize(MAX_ABLATED_POSITIONS);

  const runtime::Tokenizer& tokenizer = model.tokenizer();
  torch::Tensor ids_tensor = tokens[0].to(torch::kCPU).contiguous();
  std::vector<std::int64_t> ids(ids_tensor.data_ptr<std::int64_t>(), ids_tensor.data_ptr<std::int64_t>() + ids_tensor.numel());
  const auto n = static_cast<std::int64_t>(ids.size());

  torch::Tensor baseline = next_token_distribution(model, tokens, L, resid_post);
  std::vector<CausalExample> examples;
  for (std::int64_t p : firing) {
    runtime::HookFn ablate_feature = [&, p](torch::Tensor value, const std::string&) {
      return _sae_feature_ablate_hook(std::move(value), p, fi, sae, model_id, L);
    };
    // Baseline minus ablated, so a positive entry is a token the feature was helping. A token
    // going from 0.30 to 0.22 has delta 0.08 and is a boost; one going from 0.05 to 0.09 has -0.04
    // and is listed under suppresses as 0.04, because the sign is flipped there.
    torch::Tensor delta = baseline - next_token_distribution(model, tokens, L, resid_post, {{hook, ablate_feature}});
    CausalExample ex;
    ex.activation = round_places(feature_acts[p], 3);
    // The end is exclusive, hence the + 1. With n = 10, p = 2 covers tokens 0 to 6 and p = 8
    // covers tokens 4 to 9.
    ex.context = tokenizer.decode(std::vector<std::int64_t>(ids.begin() + std::max<std::int64_t>(0, p - CONTEXT_BEFORE),
                                                            ids.begin() + std::min(n, p + CONTEXT_AFTER + 1)));
    ex.pivot = token_text(tokenizer, ids[p]);
    ex.boosts = largest_changes(delta, top_k, tokenizer);
    ex.suppresses = largest_changes(-delta, top_k, tokenizer);
    examples.push_back(std::move(ex));
  }
  // Strongest first, compared on the rounded activations: 1.2341 and 1.2344 both read 1.234, and
  // the stable sort then keeps them in prompt order.
  std::stable_sort(examples.begin(), examples.end(),
                   [](const CausalExample& a, const CausalExample& b) { return a.activation > b.activation; });
  std::string labelling = labelling_prompt(examples);
  if (!client) return placeholder_label(fi);
  return ask_label(fi, *client, labelling);
}

std::optional<std::string> _fetch_neuronpedia_label(std::int64_t fi, const std::string& model_id) {
  try {
    return neuronpedia_label(fi, model_id);
  } catch (const std::exception& e) {
    diag("[label/neuronpedia] feature " + std::to_string(fi) + ": " + e.what());
    return std::nullopt;
  }
}

std::string get_causal_label(std::int64_t fi, const std::string& prompt, const runtime::HookedTransformer& model,
                             const SaeHandle& sae, const std::optional<LlmServiceClient>& client,
                             const std::string& model_id, std::optional<int> layer) {
  // Resolved before the key is built, so leaving the layer out and naming the default layer share
  // one cache entry. A configuration error surfaces here, outside the catch of
  // _fetch_neuronpedia_label.
  const int L = _resolve_layer(keelyard::get_config(model_id), layer);
  LabelKey key{fi, md5_hex(prompt).substr(0, 8), model_id, L};
  {
    // The lock ends with this block. Holding it through the labelling would make other threads
    // wait on model passes and requests, and would deadlock on the web route, where
    // NEURONPEDIA_BASE_URL() locks the same mutex.
    std::lock_guard lock(state().mutex);
    auto it = state().cache.find(key);
    if (it != state().cache.end()) return it->second;
  }
  std::string label;
  if (_get_sae_source(model_id) == "neuronpedia") {
    auto fetched = _fetch_neuronpedia_label(fi, model_id);
    // An empty fetched text counts as no label. The causal route has no such step and can return
    // an empty string.
    label = fetched && !fetched->empty() ? *fetched : placeholder_label(fi);
  } else {
    label = label_feature_causally(fi, prompt, model, sae, client, 5, model_id, L);
  }
  std::lock_guard lock(state().mutex);
  state().cache[key] = label;
  return label;
}

std::string format_feature_ref(std::int64_t feature_idx, const std::optional<std::string>& label) {
  // An empty label can come from an LLM reply of nothing but quotes; the bare index avoids a
  // dangling separator.
  if (!label || label->empty()) return std::to_string(feature_idx);
  return std::to_string(feature_idx) + " \u00b7 " + *label;
}

}  // namespace tarnix::compute::lumscope
