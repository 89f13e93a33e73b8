// Module load, the device constants, the chat prompt and the two chat generators.
#include "compute/pathsift/pathsift.h"

#include <torch/cuda.h>
#include <torch/utils.h>

#include "compute/keelyard/keelyard.h"
#include "compute/pathsift/pathsift_internal.h"
#include "runtime/distributions.h"
#include "core/errors.h"
#include "core/unicode.h"

namespace tarnix::compute::pathsift {

namespace {

// LibTorch, the runtime and the model service are bound before this runs: they are link-time
// dependencies of this library. DTYPE asks again rather than following DEVICE.
const std::string kDevice = torch::cuda::is_available() ? "cuda" : "cpu";
// Both constants are initialised dynamically, kDevice first, so another source file's static
// initialisers must not call DEVICE() or DTYPE(): the order between files is unspecified.
const torch::Dtype kDtype = torch::cuda::is_available() ? torch::kBFloat16 : torch::kFloat32;

// The floor avoids division by zero at temperature 0 and keeps a negative temperature from
// reversing the ranking. At the floor a logit lead of 0.001 becomes 1000, so the top id takes
// practically all the probability, while exact ties still split evenly.
constexpr double kMinTemperature = 1e-06;

// One sampling step: a full pass over sequence, one id drawn from the last position's
// tempered distribution (never the arg-max).
std::int64_t draw_next_id(const runtime::HookedTransformer& model, const torch::Tensor& sequence, double temperature) {
  torch::NoGradGuard no_grad;
  torch::Tensor logits = runtime::last_logits(model, sequence);
  torch::Tensor probs = torch::softmax(logits / std::max(temperature, kMinTemperature), -1);
  return torch::multinomial(probs, 1).item<std::int64_t>();
}

// A tokenizer with no end-of-sequence id never matches, so such a reply ends only at
// max_new_tokens.
bool is_end_of_sequence(const runtime::HookedTransformer& model, std::int64_t id) {
  auto eos = model.tokenizer().eos_token_id();
  return eos && id == *eos;
}

// Grows [1, n] to [1, n + 1] in a new tensor. The id must be int64 and on the same device as
// sequence for the concatenation to work.
torch::Tensor append_id(const torch::Tensor& sequence, std::int64_t id) {
  torch::Tensor next = torch::full({1, 1}, id, torch::TensorOptions().dtype(torch::kInt64).device(DEVICE()));
  return torch::cat({sequence, next}, 1);
}

// The model, and the formatted prompt's ids [1, n] on DEVICE.
std::pair<keelyard::ModelHandle, torch::Tensor> begin_reply(const std::string& prompt, const std::string& model_id) {
  keelyard::ModelHandle model = keelyard::load_model(model_id);
  std::vector<std::int64_t> ids = model->tokenizer().encode(_format_prompt(*model, prompt));
  torch::Tensor sequence =
      torch::tensor(ids, torch::TensorOptions().dtype(torch::kInt64)).view({1, -1}).to(torch::Device(DEVICE()));
  return {std::move(model), std::move(sequence)};
}

}  // namespace

const std::string& DEVICE() { return kDevice; }
torch::Dtype DTYPE() { return kDtype; }

std::string _format_prompt(const runtime::HookedTransformer& model, const std::string& prompt) {
  const runtime::Tokenizer& tokenizer = model.tokenizer();
  if (tokenizer.chat_template().empty()) return prompt;
  Record messages = Record::array({Record{{"role", "user"}, {"content", prompt}}});
  return tokenizer.apply_chat_template(messages, /*add_generation_prompt=*/true);
}

// Nothing is reused between steps: a 5-id prompt with three new tokens costs passes over 5, 6 and
// 7 ids, so the work grows faster than the reply length.
std::string run_chat(const std::string& prompt, const std::string& model_id, int max_new_tokens, double temperature) {
  auto [model, sequence] = begin_reply(prompt, model_id);
  std::vector<std::int64_t> reply_ids;
  for (int step = 0; step < max_new_tokens; ++step) {
    std::int64_t id = draw_next_id(*model, sequence, temperature);
    if (is_end_of_sequence(*model, id)) break;
    reply_ids.push_back(id);
    sequence = append_id(sequence, id);
  }
  // Decoding happens once over all ids, so only the ends of the whole reply are stripped and
  // blanks between tokens stay.
  return unicode::strip(model->tokenizer().decode(reply_ids, /*skip_special_tokens=*/true));
}

ChatStream::ChatStream(std::string prompt, std::string model_id, int max_new_tokens, double temperature)
    : prompt_(std::move(prompt)), model_id_(std::move(model_id)), max_new_tokens_(max_new_tokens),
      temperature_(temperature) {}

void ChatStream::start() {
  // Set before the work that can throw, so a failed start is not tried again; next() marks the
  // stream ended in that case.
  started_ = true;
  auto [model, sequence] = begin_reply(prompt_, model_id_);
  model_ = std::move(model);
  sequence_ = std::move(sequence);
}

std::optional<std::string> ChatStream::next() {
  if (ended_) return std::nullopt;
  try {
    if (!started_) start();
    // Tested after start(), so a limit of 0 or less still loads the model and encodes the prompt
    // on the first request before ending.
    if (steps_ >= max_new_tokens_) {
      ended_ = true;
      return std::nullopt;
    }
    ++steps_;
    std::int64_t id = draw_next_id(*model_, sequence_, temperature_);
    if (is_end_of_sequence(*model_, id)) {
      ended_ = true;
      return std::nullopt;
    }
    sequence_ = append_id(sequence_, id);
    // A special token yields an engaged optional holding "", which differs from nullopt: callers
    // must not take an empty piece for the end.
    return model_->tokenizer().decode({id}, /*skip_special_tokens=*/true);
  } catch (...) {
    ended_ = true;
    throw;
  }
}

// A null stream_ is what the comparison with the end sentinel looks for, so an ended iterator must
// not be incremented again. The iterator points at the ChatStream itself, which must stay in place
// while it is in use.
void ChatStream::iterator::advance() {
  std::optional<std::string> piece = stream_->next();
  if (piece)
    piece_ = std::move(*piece);
  else
    stream_ = nullptr;
}

ChatStream stream_chat(const std::string& prompt, const std::string& model_id, int max_new_tokens, double temperature) {
  return ChatStream(prompt, model_id, max_new_tokens, temperature);
}

namespace internal {

torch::Tensor next_token_probs(const runtime::HookedTransformer& model, const torch::Tensor& tokens,
                               const runtime::FwdHooks& fwd_hooks) {
  return torch::softmax(runtime::last_logits(model, tokens, fwd_hooks), -1);
}

runtime::HookFn replace_embeds(torch::Tensor noisy_embeds) {
  // When the devices already match, to() returns the captured tensor itself, not a copy, so a
  // later in-place write to the hook's result would also change the noise used by further passes.
  return [noisy_embeds = std::move(noisy_embeds)](torch::Tensor activation, const std::string&) {
    return noisy_embeds.to(activation.device());
  };
}

std::string resid_post_name(std::int64_t layer) { return "blocks." + std::to_string(layer) + ".hook_resid_post"; }

// The target's first token; an empty target fails as an index out of range, before any pass.
std::int64_t first_token_id(const runtime::HookedTransformer& model, const std::string& text) {
  std::vector<std::int64_t> ids = model.tokenizer().encode(text, /*add_special_tokens=*/false);
  if (ids.empty()) throw IndexError("index 0 is out of bounds for dimension 1 with size 0");
  return ids.front();
}

double divide(double numerator, std::int64_t denominator, const char* message) {
  // Floating-point division by zero would otherwise yield infinity or NaN and flow silently into
  // the scores.
  if (denominator == 0) throw ZeroDivisionError(message);
  return numerator / static_cast<double>(denominator);
}

void wait_for_device() {
  // CUDA work is queued asynchronously, so without this a caller could get control back while
  // kernels are still running.
  if (DEVICE() == "cuda") torch::cuda::synchronize();
}

}  // namespace internal

}  // namespace tarnix::compute::pathsift
