// run_implantscan_analysis {model_id = "llama-3.2-1b", layer_range = null (a list of layer
// indices), max_tensors_per_layer = 4}: the model comes from the model service.
#include "compute/implantscan/implantscan.h"
#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::implantscan {

TARNIX_SIGNATURE(implantscan, run_implantscan_analysis, "Weight matrices scanned for implant signatures, with a risk verdict",
                 {"model_id", text, keelyard::DEFAULT_MODEL_ID}, {"layer_range", integers, nullptr},
                 {"max_tensors_per_layer", integer, 4});
TARNIX_OPERATION(implantscan, run_implantscan_analysis, (const Record& args, host::Session& s) {
  auto layer_range = host::optional_integers(args, "layer_range");
  const int max_tensors_per_layer = host::int_arg(args, "max_tensors_per_layer", 4);
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return run_implantscan_analysis(*model, layer_range, max_tensors_per_layer);
});

}  // namespace tarnix::compute::implantscan
