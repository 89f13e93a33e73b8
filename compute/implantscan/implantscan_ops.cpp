// run_implantscan_analysis {model_id = "llama-3.2-1b", layer_range = null (a list of layer
// indices), max_tensors_per_layer = 4}: the model comes from the model service.
#include "compute/implantscan/implantscan.h"
#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::implantscan {

namespace {

std::optional<std::vector<std::int64_t>> layer_range_arg(const Record& args) {
  const Record& value = member(args, "layer_range");
  if (value.is_null()) return std::nullopt;
  bool fits = value.is_array();
  for (const Record& item : value) fits = fits && item.is_number_integer();
  if (!fits) throw TypeError("argument 'layer_range' must be a list of integers");
  return value.get<std::vector<std::int64_t>>();
}

}  // namespace

TARNIX_SIGNATURE(implantscan, run_implantscan_analysis, "Weight matrices scanned for implant signatures, with a risk verdict",
                 {"model_id", text, keelyard::DEFAULT_MODEL_ID}, {"layer_range", integers, nullptr},
                 {"max_tensors_per_layer", integer, 4});
TARNIX_OPERATION(implantscan, run_implantscan_analysis, (const Record& args, host::Session& s) {
  auto layer_range = layer_range_arg(args);
  const int max_tensors_per_layer = host::int_arg(args, "max_tensors_per_layer", 4);
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return run_implantscan_analysis(*model, layer_range, max_tensors_per_layer);
});

}  // namespace tarnix::compute::implantscan
