/*
 * Turns the trainer's arguments into a list of layers, collects activations for all of them, then
 * trains each one. Only collection uses the model, so the two phases are separate loops: the model
 * is destroyed and cached CUDA memory handed back before training begins. The parser's own errors
 * become an exit code, while a bad layer list raises ValueError before the model is loaded.
 */
#include "compute/dictforge/command.h"

#include <dlfcn.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>

#include "core/diag.h"
#include "core/errors.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::dictforge {

namespace {

std::string trim_blanks(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Checks the whole piece first, because std::stoi alone would read "3x" as 3. " +7 " gives 7; a
// lone "-" has no digits and raises, and a number too large for int leaves the catch block and
// reaches the same throw.
int parse_layer(const std::string& piece) {
  const std::string text = trim_blanks(piece);
  const std::size_t digits_from = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const bool digits = text.size() > digits_from &&
                      std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits_from), text.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  try {
    if (digits) return std::stoi(text);
  } catch (const std::out_of_range&) {
  }
  throw ValueError("invalid literal for int() with base 10: '" + piece + "'");
}

// LibTorch keeps freed device memory cached; hand it back between the phases. The CUDA
// library is looked up at run time, so a CPU-only build needs none.
void empty_device_cache(const torch::Device& device) {
  if (!device.is_cuda()) return;
  // RTLD_NOLOAD yields a handle only when the library is already loaded. That handle still counts
  // as a reference, which dlclose releases.
  void* library = ::dlopen("libc10_cuda.so", RTLD_NOW | RTLD_NOLOAD);
  if (!library) return;
  using EmptyCache = void (*)();
  if (auto empty = reinterpret_cast<EmptyCache>(::dlsym(library, "_ZN3c104cuda20CUDACachingAllocator10emptyCacheEv")))
    empty();
  ::dlclose(library);
}

}  // namespace

std::vector<int> parse_layers(const std::string& value, int n_layers) {
  std::vector<int> layers;
  if (value == "all") {
    for (int layer = 0; layer < n_layers; ++layer) layers.push_back(layer);
    return layers;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    // A trailing comma leaves an empty last piece, so "1,2," raises after reading 1 and 2.
    layers.push_back(parse_layer(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) return layers;
    start = comma + 1;
  }
}

int run_trainer(const std::vector<std::string>& args, const TrainerSettings& s) {
  CLI::App app{"dictforge: train one SAE per layer of " + s.model_name, "dictforge"};
  std::string layers_value = "all";
  app.add_option("--layers", layers_value, LAYERS_HELP)->capture_default_str();
  try {
    // CLI11 expects a vector of arguments in reverse order, hence the reverse iterators.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  const std::vector<int> layers = parse_layers(layers_value, s.n_layers);

  diag("[main] loading " + s.model_name + "...");
  const torch::Device device(s.device);
  {
    // The model lives only in this block; memory it still held could not be released by
    // empty_device_cache.
    auto model = std::make_unique<runtime::HookedTransformer>(runtime::HookedTransformer::from_pretrained(s.model_name));
    model->eval();
    model->to(device);
    for (int layer : layers) collect_activations(*model, layer, s);
  }
  empty_device_cache(device);
  diag("[main] collection done, starting training...");
  for (int layer : layers) train_layer(layer, s);
  diag("[main] all layers done.");
  return 0;
}

}  // namespace tarnix::compute::dictforge
