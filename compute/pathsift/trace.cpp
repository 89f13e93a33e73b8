// Noise-and-restore tracing: _get_embeds, _corrupt_all, make_hooks, run_trace.
#include <torch/types.h>
#include <torch/utils.h>

#include <algorithm>
#include <utility>

#include "compute/keelyard/keelyard.h"
#include "compute/pathsift/pathsift.h"
#include "compute/pathsift/pathsift_internal.h"
#include "core/numbers.h"

namespace tarnix::compute::pathsift {

using internal::divide;

namespace {

// Takes drop already rounded by run_trace and rounds the other figures to 4 places. The attention
// and MLP fields are constant 0.0, because only the residual stream is restored here.
Record layer_record(std::int64_t layer, double baseline, double corrupted, double effect, double drop,
                    double patched) {
  return Record{{"layer", layer},
                {"baseline_prob", round_places(baseline, 4)},
                {"corrupted_prob", round_places(corrupted, 4)},
                {"corruption_effect", round_places(effect, 4)},
                {"drop", drop},
                {"attn_drop", 0.0},
                {"mlp_drop", 0.0},
                {"patched_prob", round_places(patched, 4)},
                {"attn_patched_prob", 0.0},
                {"mlp_patched_prob", 0.0}};
}

}  // namespace

torch::Tensor _get_embeds(const torch::Tensor& tokens, const std::string& model_id) {
  keelyard::ModelHandle model = keelyard::load_model(model_id);
  torch::NoGradGuard no_grad;
  return model->W_E().index({tokens});
}

// Adds Gaussian noise with standard deviation noise_scale to the embedding of every token
// position. Each call draws new noise, so two calls with the same tokens give different tensors.
torch::Tensor _corrupt_all(const torch::Tensor& tokens, double noise_scale, const std::string& model_id) {
  torch::NoGradGuard no_grad;
  torch::Tensor embeds = _get_embeds(tokens, model_id);
  return embeds + torch::randn_like(embeds) * noise_scale;
}

// Pairs two hooks for one run: the embeddings are replaced by the noised ones, then the output of
// layer li gets its clean value back at the last position. The cache must hold the residual of
// layer li.
runtime::FwdHooks make_hooks(const torch::Tensor& ne_, std::int64_t li, const runtime::ActivationCache& clean_cache) {
  std::string name = internal::resid_post_name(li);
  torch::Tensor clean_last = clean_cache[name].select(1, -1);  // [batch, d_model]
  auto restore = [clean_last](torch::Tensor v, const std::string&) {
    // Writes into the selected view in place, so earlier positions keep their noised values and
    // only the last one is restored. The clean slice moves to the device of v first.
    v.select(1, -1).copy_(clean_last.to(v.device()));
    return v;
  };
  return {{"hook_embed", internal::replace_embeds(ne_)}, {std::move(name), std::move(restore)}};
}

// Measures the target token's probability in a clean run, then averaged over noised runs, then
// averaged over noised runs with one layer restored at a time. That makes n_noise_runs * (n_layers
// + 1) noised runs, each with its own noise.
Record run_trace(const std::string& prompt, const std::string& target_token, const std::string& model_id,
                 double noise_scale, int n_noise_runs) {
  keelyard::ModelHandle model = keelyard::load_model(model_id);
  torch::NoGradGuard no_grad;
  torch::Tensor tokens = model->to_tokens(prompt);
  const std::int64_t target_id = internal::first_token_id(*model, target_token);
  const std::int64_t n_layers = model->cfg().n_layers;

  std::vector<std::string> resid_posts;
  for (std::int64_t layer = 0; layer < n_layers; ++layer) resid_posts.push_back(internal::resid_post_name(layer));
  runtime::RunOptions clean_options;
  clean_options.names_filter = runtime::NamesFilter(resid_posts);
  // The last position is enough: the baseline reads the logits there and make_hooks restores the
  // residual there.
  clean_options.last_position_only = true;
  runtime::CacheResult clean = model->run(tokens, clean_options);
  const double baseline = torch::softmax((*clean.logits)[0][-1], -1)[target_id].item<double>();

  auto noised_prob = [&](const runtime::FwdHooks& hooks) {
    return internal::next_token_probs(*model, tokens, hooks)[target_id].item<double>();
  };

  double corrupted_sum = 0.0;
  for (int run = 0; run < n_noise_runs; ++run)
    corrupted_sum += noised_prob({{"hook_embed", internal::replace_embeds(_corrupt_all(tokens, noise_scale, model_id))}});
  const double corrupted = divide(corrupted_sum, n_noise_runs);
  const double effect = baseline - corrupted;

  std::vector<std::pair<double, Record>> records;
  for (std::int64_t layer = 0; layer < n_layers; ++layer) {
    double restored_sum = 0.0;
    std::int64_t noted = 0;
    for (int run = 0; run < n_noise_runs; ++run, ++noted)
      restored_sum += noised_prob(make_hooks(_corrupt_all(tokens, noise_scale, model_id), layer, clean.cache));
    const double restored = divide(restored_sum, noted, "division by zero");
    // The share of the lost probability that restoring this layer brings back: baseline 0.8,
    // corrupted 0.2 and restored 0.5 give 0.3 / 0.6 = 0.5. Restoration below the corrupted level
    // counts as 0, and the 1e-06 floor keeps the divisor positive. There is no upper cap, so a
    // restored value above the baseline gives more than 1.
    const double drop = round_places(std::max(restored - corrupted, 0.0) / std::max(effect, 1e-06), 4);
    records.emplace_back(drop, layer_record(layer, baseline, corrupted, effect, drop, restored));
  }
  internal::wait_for_device();

  // Largest drop first; layers with equal rounded drops stay in ascending layer order.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Record out = Record::array();
  for (auto& [drop, record] : records) out.push_back(std::move(record));
  return out;
}

}  // namespace tarnix::compute::pathsift
