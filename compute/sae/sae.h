// The sparse autoencoder over the residual stream of one layer (module tarnix.compute.sae).
//
// State, in this order (state_dict, parameters, the checkpoint):
//   W_enc [d_model, n_features]   column j reads feature j from the residual stream
//   b_enc [n_features]            feature biases (thresholds)
//   W_dec [n_features, d_model]   row i is feature i's direction in the residual stream
//   b_dec [d_model]               decoder bias
//   b_pre [d_model]               pre-encoder bias (SAE training sets it to the data's centre)
//
// Arithmetic, with the centre c = b_pre + b_dec:
//   encode(x)  = ReLU((x - c) · W_enc + b_enc)        never negative; active where > 0
//   decode(f)  = f · W_dec + c
//   forward(x) = (encode(x), decode(encode(x)))
// b_pre and b_dec act only through their sum, so a file that names one centre bias under either
// key encodes exactly as its own arithmetic does:
//   - W_enc, b_enc, W_dec, b_dec (b_dec subtracted before encoding and added after decoding):
//     b_pre keeps its construction value 0;
//   - encoder.weight (transposed by the loader), encoder.bias, decoder.weight or W_dec, and
//     b_pre (subtracted before encoding, added after decoding): b_dec keeps 0;
//   - an absent b_enc stays 0, i.e. no feature bias.
// A file holding both b_pre and b_dec is read as the centre b_pre + b_dec.
//
// Construction: W_dec has random unit rows (uniform on the sphere), W_enc = W_decᵀ,
// the three biases are 0. Parameters are float32; encode and decode convert their input to the
// SAE's dtype. Nothing switches gradient tracking: SAE training differentiates through forward.
//
// The checkpoint (save, load) is a PyTorch file that Python opens with
// torch.load(path, weights_only=True): {"d_model": int, "n_features": int,
// "state_dict": {"W_enc": ..., "b_enc": ..., "W_dec": ..., "b_dec": ..., "b_pre": ...}}.
//
// Handles are std::shared_ptr<SparseAutoencoder>, as torch::nn modules are held. Among the
// torch::nn::Module members, to(device) here returns the SAE itself and hides the base's other
// `to` overloads, and the file-based save/load hide the base's archive-based ones.
#pragma once
#include <torch/torch.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <tuple>

#include "runtime/torch_file.h"

namespace tarnix::compute::sae {

class SparseAutoencoder : public torch::nn::Module {
 public:
  // ValueError unless both are positive.
  SparseAutoencoder(std::int64_t d_model, std::int64_t n_features);

  // The SAE of a checkpoint, on `device` and in evaluation mode. FileNotFoundError for a missing
  // file; the file format's errors for an unreadable one; KeyError or TypeError (naming the
  // file) for a PyTorch file that is not an SAE checkpoint; RuntimeError (naming the file) when
  // its tensors do not fit its sizes; ValueError (naming the file) when W_enc or W_dec holds
  // fewer stored values than entries (a stride-0 view). All are raised before anything of the
  // sizes the file declares is allocated.
  static std::shared_ptr<SparseAutoencoder> load(const std::filesystem::path& path, torch::Device device);
  // Writes the checkpoint atomically; the same file again on every call.
  void save(const std::filesystem::path& path) const;

  // x [N, d_model] (or [d_model]) -> [N, n_features] (or [n_features]).
  torch::Tensor encode(const torch::Tensor& x) const;
  // f [n_features] -> [d_model]; f [N, n_features] -> [N, d_model].
  torch::Tensor decode(const torch::Tensor& f) const;
  // The call on a batch x [B, d_model]: (features [B, n_features], reconstruction [B, d_model]).
  std::tuple<torch::Tensor, torch::Tensor> forward(const torch::Tensor& x) const;
  std::tuple<torch::Tensor, torch::Tensor> operator()(const torch::Tensor& x) const { return forward(x); }

  // Scales every row of W_dec to unit length (rows of length 0 stay 0), without gradient
  // tracking; SAE training calls it after each optimiser step.
  void _normalise_decoder();

  // Moves every tensor; returns the SAE itself.
  SparseAutoencoder& to(torch::Device device);

  // The five tensors under their keys, detached views of the parameters.
  runtime::TensorMap state_dict() const;
  // Copies a complete map into the parameters (converting dtype and device). RuntimeError
  // listing every missing key, unexpected key and size mismatch; nothing changes then.
  void load_state_dict(const runtime::TensorMap& state);

  const std::int64_t d_model;
  const std::int64_t n_features;
  // Registered parameters. To replace one's values keep the tensor: b_pre.set_data(...), or
  // copy_ under torch::NoGradGuard.
  torch::Tensor W_enc, b_enc, W_dec, b_dec, b_pre;

 private:
  struct Uninitialised {};
  SparseAutoencoder(std::int64_t d_model, std::int64_t n_features, torch::Device device, Uninitialised);
  void register_state(torch::Tensor w_enc, torch::Tensor w_dec, const torch::TensorOptions& options);
  torch::Tensor centre() const { return b_pre + b_dec; }
};

}  // namespace tarnix::compute::sae
