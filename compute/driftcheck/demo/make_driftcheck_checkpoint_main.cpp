// make_driftcheck_checkpoint MODEL_FOLDER OUT.pt [NOISE]: a checkpoint to try the fine-tune
// comparison with: the Hugging Face folder's weights, each plus Gaussian noise of standard
// deviation NOISE (default 0.002) drawn from a fixed seed, saved in float32 under
// "model_state_dict" as a training script's torch.save would. Nothing in it is fine-tuned.
#include <torch/torch.h>

#include <cstdlib>
#include <iostream>

#include "core/errors.h"
#include "runtime/safetensors.h"
#include "runtime/torch_file.h"

int main(int argc, char** argv) {
  using namespace tarnix;
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: make_driftcheck_checkpoint MODEL_FOLDER OUT.pt [NOISE]\n";
    return 2;
  }
  try {
    const double noise = argc == 4 ? std::stod(argv[3]) : 0.002;
    torch::manual_seed(2024);
    runtime::TensorMap state;
    for (auto& [name, weight] : runtime::load_safetensors_folder(argv[1])) {
      torch::Tensor w = weight.to(torch::kFloat32);
      state.insert(name, w + noise * torch::randn_like(w));
    }
    runtime::save_torch_file(
        argv[2], runtime::TorchValue::dict({{"model_state_dict", runtime::TorchValue(state)}, {"epoch", 1}}));
  } catch (const std::exception& e) {
    std::cerr << error_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
