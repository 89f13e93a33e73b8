// Statistics and training. Chunks are read one at a time into host memory; a chunk is
// reordered first and normalised in place, so it and its reordered copy are the only
// chunk-sized buffers. The SAE, its gradients and Adam's state live on the device.
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "compute/dictforge/counting.h"
#include "compute/dictforge/dictforge.h"
#include "compute/dictforge/progress.h"
#include "compute/dictforge/training_step.h"
#include "compute/sae/sae.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/numbers.h"
#include "runtime/finite.h"
#include "runtime/torch_file.h"

namespace tarnix::compute::dictforge {

namespace {

std::string tag(int layer) { return "[layer " + std::to_string(layer) + "] "; }

std::vector<fs::path> required_chunks(int layer, const TrainerSettings& s) {
  std::vector<fs::path> chunks = chunk_paths(layer, s);
  if (chunks.empty())
    throw FileNotFoundError("no activation chunks of layer " + std::to_string(layer) + " in " +
                            s.acts_dir().string() + " (chunk_layer" + std::to_string(layer) +
                            "_*.pt): collect them first");
  return chunks;
}

// A chunk as collection writes it, checked before anything of its shape's size is allocated: a
// stride-0 file of a few hundred bytes can declare gigabytes of rows.
torch::Tensor load_rows(const fs::path& path, const TrainerSettings& s) {
  torch::Tensor rows = runtime::load_tensor(path);
  if (rows.dim() != 2 || rows.size(1) != s.d_model || rows.size(0) < 1 || rows.size(0) > s.chunk_size)
    throw ValueError(path.string() + ": an activation chunk must be a [rows, " + std::to_string(s.d_model) +
                     "] tensor (D_MODEL) of 1 to " + std::to_string(s.chunk_size) + " rows (CHUNK_SIZE), not " +
                     c10::str(rows.sizes()));
  runtime::require_finite(rows, path.string());
  return rows;
}

// Statistics as the format has them: "mean" and "std" of D_MODEL finite entries, std at least
// STD_FLOOR (the floor that computing them applies). `what` names them in the errors.
void check_stats(const std::string& what, const torch::Tensor& mean, const torch::Tensor& std,
                 const TrainerSettings& s) {
  for (const auto& [key, t] : {std::pair{"mean", &mean}, std::pair{"std", &std}}) {
    if (t->dim() != 1 || t->size(0) != s.d_model)
      throw ValueError(what + ": \"" + key + "\" must have " + std::to_string(s.d_model) +
                       " entries (D_MODEL, the activations' width), not shape " + c10::str(t->sizes()));
    runtime::require_finite(*t, what + ": \"" + key + "\"");
  }
  if (std.min().item<float>() < static_cast<float>(STD_FLOOR))
    throw ValueError(what + ": \"std\" has entries below 1e-06, the floor of the statistics");
}

// Saved only while every weight is finite: a checkpoint marks its layer as trained for good.
void save_checkpoint(const sae::SparseAutoencoder& sae, const fs::path& path) {
  for (const auto& item : sae.state_dict())
    runtime::require_finite(item.value(), "the SAE's " + item.key() + " (not saved to " + path.string() + ")");
  sae.save(path);
}

// (rows - mean) / std in float32, in place when the rows already are a float32 copy of their own.
torch::Tensor normalised(torch::Tensor rows, const torch::Tensor& mean, const torch::Tensor& std, bool own) {
  // sub_ and div_ write in place, so a caller that passes own = false must get a copy even when
  // the rows already are float32; otherwise its source tensor would change.
  if (rows.scalar_type() != torch::kFloat32 || !own) rows = rows.to(torch::kFloat32, /*non_blocking=*/false, /*copy=*/true);
  return rows.sub_(mean).div_(std);
}

// A permutation of 0..n-1 from the module's unseeded random source.
torch::Tensor permutation(std::int64_t n, std::mt19937_64& rng) {
  std::vector<std::int64_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  return torch::tensor(order, torch::kInt64);
}

}  // namespace

StepResult training_step(sae::SparseAutoencoder& sae, torch::optim::Optimizer& optimiser, const torch::Tensor& batch,
                         double l1_coeff) {
  auto [f, x_hat] = sae.forward(batch);
  torch::Tensor recon = torch::mse_loss(x_hat, batch);
  // mean(f) is mean(|f|) here, value and gradient: the SAE's activations are never negative.
  torch::Tensor loss = recon + l1_coeff * f.mean();
  optimiser.zero_grad();
  loss.backward();
  optimiser.step();
  sae._normalise_decoder();
  return {f, x_hat, recon.detach(), loss.detach()};
}

std::pair<torch::Tensor, torch::Tensor> compute_norm(int layer, const TrainerSettings& s) {
  const fs::path path = norm_cache_path(layer, s);
  if (fs::exists(path)) {
    runtime::TensorMap stats = runtime::load_tensor_map(path);
    const torch::Tensor* mean = stats.find("mean");
    const torch::Tensor* std = stats.find("std");
    if (!mean || !std) throw KeyError(path.string() + ": a statistics file needs \"mean\" and \"std\"");
    check_stats(path.string(), *mean, *std, s);
    return {*mean, *std};
  }
  const std::vector<fs::path> chunks = required_chunks(layer, s);
  remove_stale_temporaries(path.parent_path(), [&](std::string_view target) { return target == path.filename().string(); });
  diag(tag(layer) + "computing mean/std over chunks...");
  torch::NoGradGuard no_grad;
  torch::Tensor sum = torch::zeros({s.d_model}, torch::kFloat32);
  std::int64_t count = 0;
  for (const fs::path& chunk : chunks) {
    torch::Tensor rows = load_rows(chunk, s);
    sum += rows.sum(0, /*keepdim=*/false, torch::kFloat32);
    count += rows.size(0);
  }
  if (count == 0) throw ValueError("the activation chunks of layer " + std::to_string(layer) + " in " +
                                   s.acts_dir().string() + " hold no rows");
  torch::Tensor mean = sum / static_cast<double>(count);
  torch::Tensor squares = torch::zeros({s.d_model}, torch::kFloat32);
  for (const fs::path& chunk : chunks) squares += (load_rows(chunk, s).to(torch::kFloat32) - mean).square_().sum(0);
  torch::Tensor std = (squares / static_cast<double>(count)).sqrt_().clamp_min_(STD_FLOOR);
  // Never cached unless sound: a cached file is returned to every later call.
  check_stats("the statistics of layer " + std::to_string(layer) + "'s chunks", mean, std, s);
  runtime::save_tensor_map(path, runtime::TensorMap({{"mean", mean}, {"std", std}}));
  diag(tag(layer) + "norm computed");
  return {mean, std};
}

void train_layer(int layer, const TrainerSettings& s) {
  const fs::path checkpoint = sae_save_path(layer, s);
  if (fs::exists(checkpoint)) {
    diag(tag(layer) + "checkpoint exists, skipping");
    return;
  }
  auto [mean, std] = compute_norm(layer, s);
  make_folders(s.sae_dir);
  remove_stale_temporaries(s.sae_dir, [&](std::string_view target) { return target == checkpoint.filename().string(); });
  const torch::Device device(s.device);
  auto sae = std::make_shared<sae::SparseAutoencoder>(s.d_model, s.n_features);
  sae->to(device);
  torch::optim::Adam optimiser(sae->parameters(), torch::optim::AdamOptions(s.lr));
  std::int64_t step = 0;

  std::vector<fs::path> chunks = required_chunks(layer, s);
  {
    torch::NoGradGuard no_grad;
    torch::Tensor first = load_rows(chunks.front(), s);
    torch::Tensor head = normalised(first.slice(0, 0, std::min(first.size(0), s.b_pre_rows)), mean, std, false);
    sae->b_pre.copy_(head.to(device).mean(0));
  }
  diag(tag(layer) + "training on " + std::to_string(chunks.size()) + " chunks (~" +
       thousands(static_cast<std::int64_t>(chunks.size()) * s.chunk_size) + " tokens)");

  std::mt19937_64 rng{std::random_device{}()};
  ProgressBar bar(s.progress, tag(layer) + "train", s.epochs * static_cast<std::int64_t>(chunks.size()));
  std::int64_t chunks_done = 0;
  for (int epoch = 1; epoch <= s.epochs; ++epoch) {
    std::shuffle(chunks.begin(), chunks.end(), rng);
    for (const fs::path& chunk : chunks) {
      torch::Tensor rows = load_rows(chunk, s);
      const std::int64_t n = rows.size(0);
      rows = normalised(rows.index_select(0, permutation(n, rng)), mean, std, true);
      for (std::int64_t b = 0; b < steps_per_chunk(n, s.batch_size); ++b) {
        torch::Tensor batch = rows.slice(0, b * s.batch_size, (b + 1) * s.batch_size).to(device);
        auto [f, x_hat, recon, loss] = training_step(*sae, optimiser, batch, s.l1_coeff);
        ++step;
        if (!std::isfinite(loss.item<double>()))
          throw ValueError(tag(layer) + "step " + std::to_string(step) + " (epoch " + std::to_string(epoch) + ", " +
                           chunk.string() + "): the loss is not finite; training stopped without saving to " +
                           checkpoint.string());
        if (step % s.log_every == 0) {
          torch::NoGradGuard no_grad;
          const std::int64_t dead = (std::get<0>(f.max(0)) == 0).sum().item<std::int64_t>();
          const double l0 = (f > 0).sum(1).to(torch::kFloat64).mean().item<double>();
          bar.line(tag(layer) + "step=" + std::to_string(step) + " epoch=" + std::to_string(epoch) +
                   " recon=" + fixed(recon.item<double>(), 4) + " L0=" + fixed(l0, 1) + " dead=" +
                   std::to_string(dead) + "/" + std::to_string(s.n_features));
        }
        if (step % s.save_every == 0) save_checkpoint(*sae, checkpoint);
      }
      bar.update(++chunks_done);
    }
    save_checkpoint(*sae, checkpoint);
    bar.line(tag(layer) + "epoch " + std::to_string(epoch) + " done");
  }
  bar.line(tag(layer) + "training complete");
}

}  // namespace tarnix::compute::dictforge
