// One optimiser step of SAE training, shared by train_layer and the benchmark.
#pragma once
#include <torch/torch.h>

#include "compute/sae/sae.h"

namespace tarnix::compute::dictforge {

struct StepResult {
  torch::Tensor f;      // feature activations of the batch, before the step
  torch::Tensor x_hat;  // reconstruction, before the step
  torch::Tensor recon;  // mse(x_hat, batch), the loss's first term
  torch::Tensor loss;   // the whole loss of the step
};

// loss = mse(x_hat, batch) + l1_coeff * mean(|f|); clears the gradients, propagates, steps the
// optimiser and normalises the decoder.
StepResult training_step(sae::SparseAutoencoder& sae, torch::optim::Optimizer& optimiser, const torch::Tensor& batch,
                         double l1_coeff);

}  // namespace tarnix::compute::dictforge
