// The logit lens: run_logit_lens.
#include <torch/types.h>
#include <torch/utils.h>

#include "compute/keelyard/keelyard.h"
#include "compute/pathsift/pathsift.h"
#include "compute/pathsift/pathsift_internal.h"
#include "core/numbers.h"

namespace tarnix::compute::pathsift {

// One forward pass supplies every layer's residual. The lens is then computed outside the model,
// so the last layer's row is the model's own next-token distribution and earlier rows show what
// would be predicted if the later blocks were skipped.
Record run_logit_lens(const std::string& prompt, const std::string& model_id, int top_k) {
  keelyard::ModelHandle model = keelyard::load_model(model_id);
  torch::NoGradGuard no_grad;
  torch::Tensor tokens = model->to_tokens(prompt);
  const std::int64_t n_layers = model->cfg().n_layers;
  std::vector<std::string> resid_posts;
  for (std::int64_t layer = 0; layer < n_layers; ++layer) resid_posts.push_back(internal::resid_post_name(layer));
  // The filter keeps the cache to n_layers tensors, and no logits are requested because they are
  // rebuilt below from the residuals.
  runtime::CacheResult pass = model->run_with_cache(tokens, runtime::NamesFilter(resid_posts), runtime::ReturnType::none);

  // Every layer's last-position vector goes through the final norm and the unembedding
  // together: one product reads W_U once instead of once per layer.
  std::vector<torch::Tensor> last;
  for (const std::string& name : resid_posts) last.push_back(pass.cache[name][0][-1]);
  // The layers stand in as a batch of one-position sequences, [n_layers, 1, d_model], so the norm
  // sees its usual three dimensions.
  torch::Tensor normalized = model->ln_final()(torch::stack(last).unsqueeze(1)).squeeze(1);  // [n_layers, d_model]
  torch::Tensor probs = torch::softmax(torch::mm(normalized, model->W_U()) + model->b_U(), -1);
  auto [values, indices] = probs.topk(top_k, -1);
  // A typed accessor needs CPU memory and an exactly matching dtype, so bfloat16 or float32 values
  // are widened to double first.
  values = values.to(torch::kCPU, torch::kFloat64).contiguous();
  indices = indices.to(torch::kCPU).contiguous();
  auto value_at = values.accessor<double, 2>();
  auto index_at = indices.accessor<std::int64_t, 2>();

  Record records = Record::array();
  for (std::int64_t layer = 0; layer < n_layers; ++layer) {
    Record top_tokens = Record::array();
    // A top_k of 0 leaves each list empty; a negative one, or one above the vocabulary size, has
    // already thrown in topk.
    for (std::int64_t k = 0; k < top_k; ++k)
      top_tokens.push_back(
          Record{{"token", model->to_string(std::vector<std::int64_t>{index_at[layer][k]})},
                 {"prob", round_places(value_at[layer][k], 4)}});
    records.push_back(Record{{"layer", layer}, {"top_tokens", std::move(top_tokens)}});
  }
  internal::wait_for_device();
  return records;
}

}  // namespace tarnix::compute::pathsift
