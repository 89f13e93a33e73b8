// Pieces shared by the operations of pathsift (not part of its interface).
#pragma once
#include <torch/types.h>

#include <cstdint>
#include <string>

#include "runtime/hooked_transformer.h"

namespace tarnix::compute::pathsift::internal {

// The softmax over the vocabulary of runtime::last_logits.
torch::Tensor next_token_probs(const runtime::HookedTransformer& model, const torch::Tensor& tokens,
                               const runtime::FwdHooks& fwd_hooks = {});

// The hook for "hook_embed" that replaces the embeddings with noisy_embeds.
runtime::HookFn replace_embeds(torch::Tensor noisy_embeds);

// "blocks.{layer}.hook_resid_post"
std::string resid_post_name(std::int64_t layer);

// The first token id of text, encoded without BOS; IndexError when it gives no token.
std::int64_t first_token_id(const runtime::HookedTransformer& model, const std::string& text);

// numerator / denominator; ZeroDivisionError(message) when denominator is 0.
double divide(double numerator, std::int64_t denominator, const char* message = "float division by zero");

// Waits for the CUDA device's queued work when DEVICE is "cuda".
void wait_for_device();

}  // namespace tarnix::compute::pathsift::internal
