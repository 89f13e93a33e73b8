// The trainer command: dictforge [--layers all | 3 | 1,2,...]. It refuses to run without a CUDA
// device before it reads any argument (even --help); run_trainer holds every step after that
// check, so that tests run it on the CPU.
#pragma once
#include <string>
#include <vector>

#include "compute/dictforge/dictforge.h"

namespace tarnix::compute::dictforge {

inline constexpr const char* LAYERS_HELP = "Comma-separated layer indices to train, or 'all' for all layers";

// "all" (exactly) gives 0..n_layers-1; otherwise the comma-separated pieces as base-10 integers,
// blanks around a piece allowed, order and repeats kept. ValueError for any other piece (an
// empty one included).
std::vector<int> parse_layers(const std::string& value, int n_layers);

// Reads the arguments (without the program name), then collects every chosen layer with the
// model s.model_name built on s.device, releases the model and trains every chosen layer.
// Returns the process exit code: 0 when done, CLI11's code for --help, 2 for an argument the
// parser refuses; the engine's errors propagate.
int run_trainer(const std::vector<std::string>& args, const TrainerSettings& s);

}  // namespace tarnix::compute::dictforge
