/*
 * Runs every text through the model in a forward pass of its own, so no vector depends on the
 * other texts in the call. One failing text throws out of the whole call, and no partial list
 * comes back.
 */
#include "compute/embed_lumscope/embed_lumscope.h"

#include "core/errors.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::embed_lumscope {

namespace {

torch::Tensor embed_one(const std::string& text, const runtime::Tokenizer& tokenizer,
                        const runtime::HookedTransformer& model) {
  std::vector<std::int64_t> ids = tokenizer.encode(text, /*add_special_tokens=*/false);
  // Tested before BOS goes in, since afterwards the list is never empty.
  if (ids.empty()) throw ValueError("cannot embed an empty text");
  std::int64_t first = 0;
  if (auto bos = tokenizer.bos_token_id()) {
    ids.insert(ids.begin(), *bos);
    first = 1;
  }
  // BOS counts towards the limit: with n_ctx 8, ten text ids keep BOS and the first seven. An
  // n_ctx of 0 turns cutting off.
  if (model.cfg().n_ctx > 0 && static_cast<std::int64_t>(ids.size()) > model.cfg().n_ctx) ids.resize(model.cfg().n_ctx);
  torch::Tensor tokens = torch::tensor(ids, torch::kInt64).unsqueeze(0).to(model.device());
  auto result = model.run_with_cache(tokens, EMBEDDING_HOOK, runtime::ReturnType::none);
  torch::Tensor states = result.cache[EMBEDDING_HOOK][0].slice(0, first).to(torch::kFloat32);
  torch::Tensor mean = states.mean(0);
  // The floor keeps an all-zero mean from dividing by zero; it stays zero.
  return (mean / mean.norm().clamp_min(1e-12)).cpu().contiguous();
}

}  // namespace

std::vector<torch::Tensor> encode_embeddings(const std::vector<std::string>& texts, const std::string& /*model_id*/,
                                             const runtime::Tokenizer& tokenizer,
                                             const runtime::HookedTransformer& model) {
  std::vector<torch::Tensor> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(embed_one(text, tokenizer, model));
  return out;
}

}  // namespace tarnix::compute::embed_lumscope
