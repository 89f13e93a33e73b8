// Text embeddings from the local model: for each text, the mean of the final-norm hidden
// states ("ln_final.hook_normalized": the last residual divided by its RMS) over the text's own
// positions, scaled to unit length, so the dot product of two embeddings is their cosine
// similarity.
//
// Each text is encoded with the given tokenizer, BOS put in front when the tokenizer has one
// (the model sees it; the mean leaves its position out), cut to the model's context length,
// and run alone (no padding). An empty text has no position to average: ValueError. Results
// are float32 1-D tensors of d_model values on the CPU, one per text, in text order.
// `model_id` names the model for the caller's records; the embedding uses `model` as given.
#pragma once
#include <torch/types.h>

#include <string>
#include <vector>

namespace tarnix::runtime {
class HookedTransformer;
class Tokenizer;
}  // namespace tarnix::runtime

namespace tarnix::compute::embed_lumscope {

inline constexpr const char* EMBEDDING_HOOK = "ln_final.hook_normalized";

std::vector<torch::Tensor> encode_embeddings(const std::vector<std::string>& texts, const std::string& model_id,
                                             const runtime::Tokenizer& tokenizer,
                                             const runtime::HookedTransformer& model);

}  // namespace tarnix::compute::embed_lumscope
