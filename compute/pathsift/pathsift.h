// pathsift: causal tracing and generation with the model service's models. Noise-and-restore
// tracing of which layers carry a prompt's answer, attribution of response words to prompt
// words, the logit lens, and sampled chat replies (whole or streamed).
//
// Loading the library binds LibTorch, the runtime and the model service (keelyard's
// get_config, load_model, resolve_model_id: link-time dependencies, so a missing one fails the
// load), then sets DEVICE and then DTYPE, each from its own query of CUDA availability.
//
// Every operation asks keelyard::load_model(model_id) for its model, with the id as given, at
// its start; the noise helpers ask again on every call (the service hands back the model it
// holds at no cost). Nothing is kept between calls and nothing is locked: the model is the
// service's shared instance, and hooks are attached to it for one pass at a time. No random
// source is seeded. Model passes track no gradient; the operations that run the model wait
// for the CUDA device before returning when DEVICE is "cuda".
//
// Choices beyond the documented behaviour, as a C++ user would expect them:
// - Next-token probabilities are read from passes that unembed the last position only (the
//   only one read); the trace's clean pass caches only the post-block residual streams.
// - Indices are list positions: a negative prompt or response index is out of range
//   (IndexError where an index outside the list fails), and gives no prompt position.
// - A raw attribution score is never -0.0: a difference that rounds to -0.0 scores 0.0.
#pragma once
#include <torch/types.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::pathsift {

inline constexpr const char* DEFAULT_MODEL_ID = "llama-3.2-1b";

// "cuda" when LibTorch reported a CUDA device as this library loaded, else "cpu"; the device
// the chat generators put their token ids on.
const std::string& DEVICE();
// bfloat16 when a second query reported a CUDA device, else float32. Unused here; fine-tune
// comparison builds its models with it.
torch::Dtype DTYPE();

// ---- chat prompt and generation

// The tokenizer's chat template applied to one user message holding prompt, with the
// assistant's turn opened; the prompt unchanged when the tokenizer has no (or an empty)
// template.
std::string _format_prompt(const runtime::HookedTransformer& model, const std::string& prompt);

// A sampled reply. Each step runs a full pass over the prompt's ids (the tokenizer's encoding
// of the formatted prompt, BOS included) and the reply ids so far, divides the last position's
// logits by max(temperature, 1e-06) and draws one id from their softmax, also at temperature
// 0. The end-of-sequence id ends the reply and is not part of it. Returns the reply ids
// decoded with special tokens skipped, stripped of surrounding whitespace; "" when
// max_new_tokens <= 0 (the model is still fetched and the prompt encoded).
std::string run_chat(const std::string& prompt, const std::string& model_id = DEFAULT_MODEL_ID,
                     int max_new_tokens = 200, double temperature = 0.7);

// The lazy stream of stream_chat: one piece per reply id, that id alone decoded with special
// tokens skipped and not stripped (another special token gives an empty piece). No work runs
// before the first request; the first asks the model service and encodes the prompt. Each
// request runs sampling steps until a piece is ready or the reply ends (end-of-sequence drawn,
// max_new_tokens steps, or an error: the error reaches that request and the stream is ended).
// Between requests the stream holds the model handle and the token sequence; dropping it at
// any point stops everything. Move-only; requests run on the calling thread.
class ChatStream {
 public:
  // The next piece, or nothing once the stream has ended.
  std::optional<std::string> next();

  // for (const std::string& piece : stream_chat(...)); begin() requests the first piece.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using reference = const std::string&;
    using pointer = const std::string*;

    iterator() = default;
    reference operator*() const { return piece_; }
    pointer operator->() const { return &piece_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(std::default_sentinel_t) const { return stream_ == nullptr; }

   private:
    friend class ChatStream;
    explicit iterator(ChatStream* stream) : stream_(stream) { advance(); }
    void advance();
    ChatStream* stream_ = nullptr;
    std::string piece_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

  ChatStream(ChatStream&&) noexcept = default;
  ChatStream& operator=(ChatStream&&) noexcept = default;
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;

 private:
  friend ChatStream stream_chat(const std::string&, const std::string&, int, double);
  ChatStream(std::string prompt, std::string model_id, int max_new_tokens, double temperature);
  void start();

  std::string prompt_, model_id_;
  int max_new_tokens_;
  double temperature_;
  bool started_ = false, ended_ = false;
  int steps_ = 0;
  std::shared_ptr<runtime::HookedTransformer> model_;
  torch::Tensor sequence_;
};

// Returns at once; see ChatStream. Sampling as in run_chat.
ChatStream stream_chat(const std::string& prompt, const std::string& model_id = DEFAULT_MODEL_ID,
                       int max_new_tokens = 200, double temperature = 0.7);

// ---- noise-and-restore tracing

// W_E rows of tokens [1, n]: [1, n, d_model] in the model's dtype, on the tokens' device.
torch::Tensor _get_embeds(const torch::Tensor& tokens, const std::string& model_id = DEFAULT_MODEL_ID);
// _get_embeds plus fresh N(0, 1) noise times noise_scale (an absolute standard deviation) at
// every position, BOS included.
torch::Tensor _corrupt_all(const torch::Tensor& tokens, double noise_scale,
                           const std::string& model_id = DEFAULT_MODEL_ID);

// The hooks of one restoration run: "hook_embed" returns ne_ (on the activation's device);
// "blocks.{li}.hook_resid_post" writes clean_cache's last-position vector of that hook point
// into every batch row's last position of the activation, in place.
runtime::FwdHooks make_hooks(const torch::Tensor& ne_, std::int64_t li, const runtime::ActivationCache& clean_cache);

// One record per layer, largest "drop" first (a stable sort: equal drops keep layer order):
//   {"layer", "baseline_prob", "corrupted_prob", "corruption_effect", "drop", "attn_drop": 0.0,
//    "mlp_drop": 0.0, "patched_prob", "attn_patched_prob": 0.0, "mlp_patched_prob": 0.0}
// The target is the first token of target_token (no BOS, a leading blank is part of it).
// baseline: its clean next-token probability; corrupted: the mean over n_noise_runs passes
// with _corrupt_all embeddings; patched: the mean over n_noise_runs such passes per layer with
// that layer's clean last-position residual put back; drop = max(patched - corrupted, 0) /
// max(baseline - corrupted, 1e-06). Probabilities rounded to 4 places from unrounded values.
// 1 + n_noise_runs * (n_layers + 1) passes. IndexError for a target text with no token (before
// any pass); ZeroDivisionError for n_noise_runs < 1.
Record run_trace(const std::string& prompt, const std::string& target_token,
                 const std::string& model_id = DEFAULT_MODEL_ID, double noise_scale = 3.0, int n_noise_runs = 10);

// ---- prompt attribution

// _get_embeds plus fresh noise at batch 0, position pos only: d_model N(0, 1) float32 draws
// times noise_scale, stored in the embeddings' dtype. IndexError for pos outside [0, n).
torch::Tensor _corrupt_single_pos(const torch::Tensor& tokens, std::int64_t pos, double noise_scale,
                                  const std::string& model_id = DEFAULT_MODEL_ID);

// The context position of whitespace-separated word word_idx of prompt: the token count (BOS
// included) of the prompt's first c code points minus one, c being the sum of the lengths plus
// one of the words before it (word 0: the BOS position). Nothing when word_idx is negative or
// not below the word count, or when the prefix fails to tokenize.
std::optional<std::int64_t> get_token_pos(std::int64_t word_idx, const std::string& prompt,
                                          const runtime::HookedTransformer& model);

// {"attributions": [{"response_ti", "response_token", "baseline_prob", "prompt_scores":
//   [{"prompt_ti", "prompt_token", "score", "raw_score"}, ...]}, ...]}
// Context = prompt + "\n" + response. Each chosen response word (" " + its stripped text; the
// first token) is read at the context's last position; a word that fails to tokenize is left
// out, and a repeated index gives one entry, at its first place. For each chosen prompt word
// with a position below the context's length, n_noise_runs passes with _corrupt_single_pos
// there give raw = max(round(baseline - mean, 4), 0.0); score = raw / the word's largest raw
// score (1e-06 when none is positive), rounded to 4 places; prompt scores are listed once per
// entry of sig_prompt_tis (0.0 when not noised), sorted stably by score, largest first.
// 1 + n_noise_runs * (noised entries of sig_prompt_tis) passes. IndexError for a response
// index outside response_tokens, or a prompt index outside prompt_tokens (after the passes);
// ZeroDivisionError for n_noise_runs 0 once a prompt word is noised. With no response word
// kept, {"attributions": []} after the clean pass.
Record run_prompt_attribution(const std::string& prompt, const std::string& response,
                              const std::vector<std::string>& prompt_tokens,
                              const std::vector<std::string>& response_tokens,
                              const std::vector<std::int64_t>& sig_prompt_tis,
                              const std::vector<std::int64_t>& sig_response_tis,
                              const std::string& model_id = DEFAULT_MODEL_ID, double noise_scale = 3.0,
                              int n_noise_runs = 5);

// ---- logit lens

// One record per layer, layer 0 first: {"layer", "top_tokens": [{"token", "prob"}, ...]}, the
// top_k tokens of softmax(ln_final(resid_post at the last position) @ W_U + b_U), highest
// first; "token" is the runtime's to_string of the id (not stripped), "prob" rounded to 4
// places. One pass; LibTorch's error for a top_k it cannot take.
Record run_logit_lens(const std::string& prompt, const std::string& model_id = DEFAULT_MODEL_ID, int top_k = 5);

}  // namespace tarnix::compute::pathsift
