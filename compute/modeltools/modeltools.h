// The host's model tools behind `tarnix model ...`: a look at a Hugging Face Llama folder, its
// tokenizer, one pass's last-position logits, a generation and the chat formatting of one user
// message. `model` is a folder, or a name the model service resolves (a registry id, else a hub
// repository), the same way as for every other command: the operations configure the service
// with the session's hub settings (HF_ENDPOINT, HF_TOKEN, HF_HUB_OFFLINE, HF_HOME) first.
#pragma once
#include <filesystem>
#include <string>

#include "core/record.h"

namespace tarnix::compute::modeltools {

// The folder of a model argument: a folder, else (unless it is written as a path, starting
// with "/", "." or "~") what the model service resolves it to. FileNotFoundError when
// nothing gives a folder.
std::filesystem::path model_folder(const std::string& model);

// From the files alone (no weights are loaded): the config's shape, the weights' tensor and
// parameter counts and dtypes, and the tokenizer's special ids.
Record info(const std::string& model);

// Token ids of text, BOS first unless bos is false.
Record tokenize(const std::string& model, const std::string& text, bool bos = true);

// {"token_ids": ids with BOS, "top": [[id, logit], ...] largest first at the last position,
//  "logsumexp": of the last position's logits}.
Record logits(const std::string& model, const std::string& text, int top = 10);

// The prompt's text followed by the continuation; sampled at temperature unless greedy.
std::string generate(const std::string& model, const std::string& text, int max_new_tokens = 32,
                     bool greedy = false, double temperature = 1.0);

// The chat template applied to one user message, with the generation prompt.
std::string format_chat(const std::string& model, const std::string& text);

}  // namespace tarnix::compute::modeltools
