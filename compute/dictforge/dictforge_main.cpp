// dictforge: the SAE trainer as a command. Without a CUDA device it ends with "No GPU
// detected." before it reads any argument. Settings come from the environment, as the tarnix
// host reads them (DICTFORGE_*, and the hub's HF_* for the model weights); the progress bar
// shows when standard error is a terminal. Exit codes as tarnix: 0 done, 1 the engine raised
// ("Kind: message" on standard error), 2 a usage error.
#include <torch/cuda.h>
#include <unistd.h>

#include <iostream>

#include "compute/dictforge/command.h"
#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "core/literal.h"
#include "host/session.h"

int main(int argc, char** argv) {
  using namespace tarnix;
  try {
    if (!torch::cuda::is_available()) throw RuntimeError("No GPU detected.");
    const host::Settings settings = host::Settings::from_environment();
    compute::keelyard::configure(settings);
    compute::dictforge::TrainerSettings s = compute::dictforge::settings_from(settings);
    s.progress = ::isatty(STDERR_FILENO) == 1;
    return compute::dictforge::run_trainer(std::vector<std::string>(argv + 1, argv + argc), s);
  } catch (const std::exception& e) {
    std::cerr << error_kind(e) << ": " << escape_controls(e.what()) << std::endl;  // outside text on one line
    return 1;
  }
}
