/*
 * Scores one SAE feature in two ways: by how far the model's last-position distribution moves when
 * the feature is ablated, and by how well the feature separates sentences written to trigger it
 * from sentences written not to. run_probemark drives both: it gets a label, runs run_mui_score on
 * the prompt, asks a chat model for the two sentence sets, and turns the peak activation of each
 * sentence into a separation score and an embedding-based purity. Both paths read activations
 * through feature_column, so they share its normalization, encoding and index check. Results are
 * built as JSON records, with null standing for a value that could not be computed.
 */
#include "compute/probemark/probemark.h"

#include <torch/torch.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "compute/keelyard/keelyard.h"
#include "compute/lumscope/labelling.h"
#include "compute/sae/sae.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/unicode.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::probemark {

namespace {

// The services bound when the library loads: the dynamic loader resolves these addresses, so a
// lumscope or model service without one of them keeps this library from loading, also the two
// that no operation here calls.
[[gnu::used]] const void* const kBoundServices[] = {
    reinterpret_cast<const void*>(&lumscope::get_causal_label),
    reinterpret_cast<const void*>(&lumscope::normalize),
    reinterpret_cast<const void*>(&lumscope::_sae_feature_ablate_hook),
    reinterpret_cast<const void*>(&lumscope::load_sae),
    reinterpret_cast<const void*>(&lumscope::load_norm),
    reinterpret_cast<const void*>(&keelyard::get_config),
};

// Exclusive bound: a position at exactly 0.01 or below is not ablated.
constexpr double MIN_ACTIVATION = 0.01;
// Floor for the divisor in the MUI score, so a nearly certain clean prediction with entropy close
// to 0 does not cause a division by zero.
constexpr double MIN_ENTROPY = 1e-06;
constexpr std::int64_t CONTEXT_RADIUS = 3;
constexpr int MUI_POSITIONS = 8;
constexpr const char* CHAT_MODEL = "gpt-4o-mini";
constexpr int SENTENCES_MAX_TOKENS = 800;
constexpr double SENTENCES_TEMPERATURE = 0.7;
constexpr const char* EMBEDDING_MODEL = "text-embedding-3-large";
constexpr std::size_t MAX_EMBEDDED = 10;
// unfenced skips this marker by a fixed length of 3, so the two have to change together.
constexpr const char* FENCE = "```";

// One string serves as cache filter, cache key and hook target, so the activation is read at the
// same point where it is ablated. Layer 12 gives "blocks.12.hook_resid_post".
std::string hook_name(int layer) { return "blocks." + std::to_string(layer) + ".hook_resid_post"; }

int resolve_layer(const std::string& model_id, std::optional<int> layer) {
  return lumscope::_resolve_layer(keelyard::get_config(model_id), layer);
}

void check_feature_index(std::int64_t fi, std::int64_t n_features) {
  if (fi < 0 || fi >= n_features)
    throw IndexError("feature index " + std::to_string(fi) + " is out of range for an SAE of " +
                     std::to_string(n_features) + " features");
}

// Column fi of the SAE encoding of a [positions, width] residual.
torch::Tensor feature_column(const torch::Tensor& resid, std::int64_t fi, const SaeHandle& sae,
                             const std::string& model_id, int layer) {
  // Must come before select, which counts a negative index from the end: -1 would quietly read the
  // last feature instead of failing.
  check_feature_index(fi, sae->n_features);
  return sae->encode(lumscope::normalize(resid, model_id, layer)).select(1, fi);
}

void wait_for_device() {
  // CUDA work is queued asynchronously; this blocks until the queue is done, and does nothing on a
  // machine without CUDA.
  if (torch::cuda::is_available()) torch::cuda::synchronize();
}

// Index -1 fits logits for the whole sequence as well as logits cut down to the last position,
// which is what run_mui_score asks for.
torch::Tensor last_position_distribution(const torch::Tensor& logits) { return torch::softmax(logits[0][-1], -1); }

struct Position {
  std::int64_t index;
  double activation;
};

// The min(n, positions) strongest positions, strongest first (equal ones in position order),
// keeping those above MIN_ACTIVATION.
std::vector<Position> strongest_positions(const torch::Tensor& column, int n) {
  // Checked before the cast to size_t below, where a negative n would turn into a huge count and
  // let all positions through.
  if (n < 0) throw ValueError("n_positions must not be negative, got " + std::to_string(n));
  // The raw pointer below needs host memory, a double element type and no stride gaps; acts also
  // has to outlive that pointer.
  torch::Tensor acts = column.to(torch::kCPU, torch::kFloat64).contiguous();
  const double* a = acts.data_ptr<double>();
  std::vector<std::int64_t> order(acts.numel());
  // Sorting indices rather than values keeps the token positions. Activations {0.5, 0.005, 0.9,
  // 0.5} give the order 2, 0, 3, 1; with n = 4 the threshold then drops position 1 and leaves 2,
  // 0, 3.
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) { return a[x] > a[y]; });
  order.resize(std::min<std::size_t>(order.size(), static_cast<std::size_t>(n)));
  std::vector<Position> kept;
  for (std::int64_t p : order)
    if (a[p] > MIN_ACTIVATION) kept.push_back({p, a[p]});
  return kept;
}

// The decoded tokens from CONTEXT_RADIUS before p to CONTEXT_RADIUS after it, special tokens kept.
std::string context_around(const runtime::HookedTransformer& model, const std::vector<std::int64_t>& ids,
                           std::int64_t p) {
  // Both ends are clamped to the sequence and the end is exclusive, hence the + 1. With 10 tokens,
  // p = 1 decodes tokens 0 to 4 and p = 9 decodes tokens 6 to 9; in the middle the window is 7
  // tokens wide.
  const auto n = static_cast<std::int64_t>(ids.size());
  return model.tokenizer().decode({ids.begin() + std::max<std::int64_t>(0, p - CONTEXT_RADIUS),
                                   ids.begin() + std::min(n, p + CONTEXT_RADIUS + 1)});
}

std::vector<std::int64_t> token_ids(const torch::Tensor& tokens) {
  // Takes the first row of the batch. The row is moved to the host and made contiguous because its
  // elements are copied through a plain int64 pointer.
  torch::Tensor row = tokens[0].to(torch::kCPU).contiguous();
  return {row.data_ptr<std::int64_t>(), row.data_ptr<std::int64_t>() + row.numel()};
}

// Stable: entries with equal rounded values keep their order.
void sort_descending_by(Record& entries, const char* key) {
  // The key must hold a number in each entry, since get<double> throws otherwise. Callers store
  // rounded values, so 0.12341 and 0.12344 both compare as 0.1234 and stay in their earlier order.
  std::stable_sort(entries.begin(), entries.end(),
                   [key](const Record& a, const Record& b) { return a[key].get<double>() > b[key].get<double>(); });
}

// Has the same keys as the full result of run_mui_score, so run_probemark can copy the fields
// without a special case. The entropy is null because it is not computed when no position
// qualifies.
Record no_position_record(std::int64_t fi) {
  return {{"feature_idx", fi}, {"score", 0.0}, {"per_position", Record::array()}, {"mean_kl", 0.0},
          {"baseline_entropy", nullptr}};
}

// ---- sentence probes

std::string sentences_prompt(const std::string& label, int n) {
  // The count applies to each side, so n = 5 asks for ten sentences. The two member names in the
  // requested format must match those run_probemark passes to sentences_of.
  const std::string count = std::to_string(n);
  return "You are helping evaluate a sparse autoencoder feature with the label: \"" + label + "\"\n\nGenerate " +
         count + " short sentences (5-15 words each) where this feature SHOULD fire strongly,\nand " + count +
         " short sentences where this feature should NOT fire.\n\nReply ONLY with a JSON object in this exact format, "
         "no markdown:\n{\n  \"positive\": [\"sentence1\", \"sentence2\", ...],\n  \"negative\": [\"sentence1\", "
         "\"sentence2\", ...]\n}";
}

// The piece between the first and the second fence of a text that begins with one (up to the
// end without a second), without a leading "json".
std::string unfenced(const std::string& text) {
  // Expects text already stripped, since the fence counts only at offset 0. "```json", a newline,
  // an object and a closing fence become the object with line breaks around it, which the caller
  // strips again. Text with words before the fence comes back unchanged and then fails to parse.
  if (text.rfind(FENCE, 0) != 0) return text;
  const std::size_t begin = 3, end = text.find(FENCE, begin);
  std::string piece = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  if (piece.rfind("json", 0) == 0) piece.erase(0, 4);
  return piece;
}

// The sentences under `side` of the reply: a missing member reads as none, one text as one.
Record sentences_of(const Record& reply, const char* side) {
  const Record& value = member(reply, side);
  // Only an absent member counts as empty; one that is present with an explicit null falls through
  // to the TypeError.
  if (value.is_null() && !reply.contains(side)) return Record::array();
  if (value.is_array()) return value;
  if (value.is_string()) return Record::array({value});
  throw TypeError(std::string("the \"") + side + "\" member of the sentence reply must be a list of texts, got " +
                  value.type_name());
}

// {sentence, activation} of every sentence measured, in order; a failure prints one line.
Record measure(const Record& sentences, const char* side, std::int64_t fi, const runtime::HookedTransformer& model,
               const SaeHandle& sae, const std::string& model_id, std::optional<int> layer) {
  Record entries = Record::array();
  Progress progress(std::string("run_probemark: ") + side + " sentence", static_cast<std::int64_t>(sentences.size()));
  for (const Record& sentence : sentences) {
    // The type check sits inside the try so that a non-text element is handled like a failed model
    // run: it is reported and left out. The result can thus be shorter than the input, and the
    // means and scores cover only sentences that were measured.
    try {
      if (!sentence.is_string()) throw TypeError(std::string("a sentence must be a text, got ") + sentence.type_name());
      const double activation = _get_feature_activation(sentence.get<std::string>(), fi, model, sae, model_id, layer);
      // The rounded activation is what gets stored, so the separation score and the means are
      // later computed from 4-decimal values.
      entries.push_back({{"sentence", sentence}, {"activation", round_places(activation, 4)}});
    } catch (const std::exception& e) {
      diag(std::string("[probemark] ") + side + " sentence failed: " + e.what());
    }
    progress.step();
  }
  return entries;
}

std::vector<double> activations_of(const Record& entries) {
  std::vector<double> acts;
  for (const Record& e : entries) acts.push_back(e["activation"].get<double>());
  return acts;
}

Record rounded_mean(const std::vector<double>& values) {
  // Without values the mean would be 0/0; null keeps that apart from a true mean of 0.
  if (values.empty()) return nullptr;
  return round_places(std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size()), 4);
}

// Used when no sentences could be obtained. The MUI part is already computed by then and is kept;
// the sentence-based numbers are null and the example lists empty.
Record error_record(std::int64_t fi, const std::string& label, const Record& mui, const std::string& error) {
  return {{"feature_idx", fi},
          {"label", label},
          {"score", nullptr},
          {"purity_score", nullptr},
          {"mui_score", mui["score"]},
          {"mui_per_position", mui["per_position"]},
          {"mui_mean_kl", mui["mean_kl"]},
          {"baseline_entropy", mui["baseline_entropy"]},
          {"error", error},
          {"positive_examples", Record::array()},
          {"negative_examples", Record::array()},
          {"positive_mean", nullptr},
          {"negative_mean", nullptr}};
}

Record optional_number(const std::optional<double>& x) { return x ? Record(*x) : Record(nullptr); }

}  // namespace

// Ablates the feature at one strong position at a time and measures how far the final distribution
// moves from the clean run. The score is the mean KL divergence divided by the clean entropy,
// capped at 1: a mean KL of 0.5 with entropy 2.0 gives 0.25, while a mean KL of 3.0 gives 1.0.
Record run_mui_score(std::int64_t feature_idx, const std::string& prompt, const runtime::HookedTransformer& model,
                     const SaeHandle& sae, int n_positions, const std::string& model_id, std::optional<int> layer) {
  const int L = resolve_layer(model_id, layer);
  const std::string hook = hook_name(L);
  torch::NoGradGuard no_grad;
  torch::Tensor tokens = model.to_tokens(prompt);

  runtime::RunOptions clean_options;
  clean_options.names_filter = runtime::NamesFilter(hook);
  clean_options.last_position_only = true;
  runtime::CacheResult clean = model.run(tokens, clean_options);
  // resid refers into the cache of clean and is used in each ablated run, so clean has to stay
  // alive through the loop.
  const torch::Tensor& resid = clean.cache.at(hook);
  std::vector<Position> positions =
      strongest_positions(feature_column(resid[0], feature_idx, sae, model_id, L), n_positions);
  // Returning here avoids the ablation runs and the division by positions.size() further down.
  if (positions.empty()) return no_position_record(feature_idx);

  torch::Tensor clean_probs = last_position_distribution(*clean.logits);
  const double H = _entropy(clean_probs);
  const std::vector<std::int64_t> ids = token_ids(tokens);
  Record per_position = Record::array();
  double kl_sum = 0.0;
  Progress progress("run_mui_score: position", static_cast<std::int64_t>(positions.size()));
  for (const Position& p : positions) {
    runtime::RunOptions ablated;
    // Hands the run the clean residual of layer L, the same point the hook below acts on, so the
    // ablated run starts from the clean state there.
    ablated.resume_after = runtime::ResumeAfter{L, resid};
    ablated.last_position_only = true;
    // pos is captured by value while the rest is captured by reference; the hook is used within
    // this loop pass, while those references are still valid.
    ablated.fwd_hooks = {{hook, [&, pos = p.index](torch::Tensor value, const std::string&) {
                            return lumscope::_sae_feature_ablate_hook(std::move(value), pos, feature_idx, sae,
                                                                      model_id, L);
                          }}};
    // KL divergence is not symmetric, so the clean distribution has to stay the first argument for
    // scores to remain comparable.
    const double kl = _kl_div(clean_probs, last_position_distribution(*model.run(tokens, ablated).logits));
    kl_sum += kl;
    per_position.push_back({{"position", p.index},
                            {"activation", round_places(p.activation, 3)},
                            {"kl_divergence", round_places(kl, 4)},
                            {"context", context_around(model, ids, p.index)}});
    progress.step();
  }
  // Uses the unrounded sum, so the mean can differ slightly from the average of the rounded
  // per-position values.
  const double mean_kl = kl_sum / static_cast<double>(positions.size());
  const double score = std::min(mean_kl / std::max(H, MIN_ENTROPY), 1.0);
  wait_for_device();
  sort_descending_by(per_position, "kl_divergence");
  return {{"feature_idx", feature_idx},
          {"score", round_places(score, 4)},
          {"per_position", std::move(per_position)},
          {"mean_kl", round_places(mean_kl, 4)},
          {"baseline_entropy", round_places(H, 4)}};
}

Record _generate_sentences(const std::string& label, const LlmServiceClient& client, int n) {
  Record messages = Record::array({{{"role", "user"}, {"content", sentences_prompt(label, n)}}});
  auto reply = client.chat.completions.create(CHAT_MODEL, messages, SENTENCES_MAX_TOKENS, SENTENCES_TEMPERATURE);
  // The second strip removes the line breaks left inside the fence. An empty choices list makes
  // at(0) throw, which run_probemark turns into an error record.
  const std::string text = unicode::strip(unfenced(unicode::strip(reply.choices.at(0).message.text())));
  try {
    // Any valid JSON passes here, also a list or a number; the caller checks the shape.
    return Record::parse(text);
  } catch (const Record::parse_error& e) {
    throw ValueError(e.what());
  }
}

// Peak activation of the feature over the token positions of the sentence, so a single strongly
// firing token is enough for a high value. No logits are requested, as only the cached residual is
// needed.
double _get_feature_activation(const std::string& sentence, std::int64_t feature_idx,
                               const runtime::HookedTransformer& model, const SaeHandle& sae,
                               const std::string& model_id, std::optional<int> layer) {
  const int L = resolve_layer(model_id, layer);
  const std::string hook = hook_name(L);
  torch::NoGradGuard no_grad;
  torch::Tensor tokens = model.to_tokens(sentence);
  torch::Tensor resid = model.run_with_cache(tokens, hook, runtime::ReturnType::none).cache.at(hook)[0];
  return feature_column(resid, feature_idx, sae, model_id, L).max().item<double>();
}

// Difference of the means divided by the standard deviation of both groups pooled, so the gap
// between the groups itself widens the spread. For {1, 3} against {0, 2} the means differ by 1 and
// the spread is about 1.291, giving 0.7746.
double _cohen_d_score(const std::vector<double>& pos_acts, const std::vector<double>& neg_acts) {
  if (pos_acts.empty() || neg_acts.empty()) return 0.0;
  torch::Tensor pos = torch::tensor(pos_acts, torch::kFloat64).to(torch::kFloat32);
  torch::Tensor neg = torch::tensor(neg_acts, torch::kFloat64).to(torch::kFloat32);
  // Both groups are non-empty here, so at least two values are pooled, as the unbiased form needs.
  // The small addend avoids 0/0 when all activations are equal, which then score 0.
  torch::Tensor spread = torch::cat({pos, neg}).std(/*unbiased=*/true) + 1e-06;
  torch::Tensor d = (pos.mean() - neg.mean()) / spread;
  // A feature that fires more on the negatives scores 0, not a negative number.
  return round_places(d.clamp(0.0, 1.0).item<double>(), 4);
}

// Mean pairwise cosine similarity of the sentence embeddings, mapped to 0..1. It is optional: no
// client, fewer than two embeddings or any exception inside the try gives nullopt instead of
// failing the whole probe.
std::optional<double> _feature_purity_score(const std::vector<std::string>& sentences,
                                            const std::optional<LlmServiceClient>& client) {
  if (sentences.empty() || !client) return std::nullopt;
  try {
    std::vector<std::string> input(sentences.begin(), sentences.begin() + std::min(sentences.size(), MAX_EMBEDDED));
    std::vector<torch::Tensor> rows;
    for (const auto& item : client->embeddings.create(EMBEDDING_MODEL, input).data)
      rows.push_back(torch::tensor(item.embedding, torch::kFloat32));
    // With rows of unit length, the matrix product below yields cosines directly.
    torch::Tensor unit = torch::nn::functional::normalize(torch::stack(rows),
                                                          torch::nn::functional::NormalizeFuncOptions().p(2).dim(1));
    const std::int64_t n = unit.size(0);
    if (n < 2) return std::nullopt;
    // Offset 1 skips the diagonal, where each sentence would match itself, and takes each pair
    // once: n = 3 gives (0,1), (0,2) and (1,2).
    torch::Tensor pairs = torch::triu_indices(n, n, 1);
    torch::Tensor m = unit.mm(unit.t()).index({pairs[0], pairs[1]}).mean();
    // Maps cosine range -1..1 to 0..1, so a mean cosine of 0.6 becomes 0.8.
    return round_places(((m + 1.0) / 2.0).item<double>(), 4);
  } catch (const std::exception& e) {
    diag(std::string("[purity] embedding error: ") + e.what());
    return std::nullopt;
  }
}

Record run_probemark(std::int64_t feature_idx, const std::string& prompt, const runtime::HookedTransformer& model,
                     const SaeHandle& sae, const std::optional<LlmServiceClient>& client, int n_samples,
                     const std::string& model_id, std::optional<int> layer) {
  // The label and the MUI score are computed outside the try, so their exceptions, such as an
  // out-of-range feature index, reach the caller. Only sentence generation failures become an
  // error record.
  const std::string label = lumscope::get_causal_label(feature_idx, prompt, model, sae, client, model_id, layer);
  const Record mui = run_mui_score(feature_idx, prompt, model, sae, MUI_POSITIONS, model_id, layer);
  if (!client) return error_record(feature_idx, label, mui, NO_CLIENT_ERROR);
  Record sentences;
  try {
    sentences = _generate_sentences(label, *client, n_samples);
  } catch (const std::exception& e) {
    return error_record(feature_idx, label, mui, std::string("Sentence generation failed: ") + e.what());
  }
  // A reply that parses but has the wrong shape throws to the caller, unlike one that does not
  // parse.
  if (!sentences.is_object())
    throw TypeError(std::string("the sentence reply must be a JSON map, got ") + sentences.type_name());
  const Record positive_set = sentences_of(sentences, "positive");
  const Record negative_set = sentences_of(sentences, "negative");

  Record positives = measure(positive_set, "positive", feature_idx, model, sae, model_id, layer);
  Record negatives = measure(negative_set, "negative", feature_idx, model, sae, model_id, layer);
  const std::vector<double> pos_acts = activations_of(positives), neg_acts = activations_of(negatives);
  const double score = _cohen_d_score(pos_acts, neg_acts);
  std::vector<std::string> positive_texts;
  // Collected before the sort below, so the purity score takes its first ten sentences in reply
  // order rather than the strongest ten. Sorting earlier would change which ones are embedded.
  for (const Record& e : positives) positive_texts.push_back(e["sentence"].get<std::string>());
  const std::optional<double> purity = _feature_purity_score(positive_texts, client);
  wait_for_device();

  sort_descending_by(positives, "activation");
  sort_descending_by(negatives, "activation");
  // A completed probe has no "error" member, which tells it apart from error_record. The means
  // come from the activation vectors, so moving the example lists into the record does not affect
  // them.
  return {{"feature_idx", feature_idx},
          {"label", label},
          {"score", score},
          {"purity_score", optional_number(purity)},
          {"mui_score", mui["score"]},
          {"mui_per_position", mui["per_position"]},
          {"mui_mean_kl", mui["mean_kl"]},
          {"baseline_entropy", mui["baseline_entropy"]},
          {"positive_mean", rounded_mean(pos_acts)},
          {"negative_mean", rounded_mean(neg_acts)},
          {"positive_examples", std::move(positives)},
          {"negative_examples", std::move(negatives)}};
}

}  // namespace tarnix::compute::probemark
