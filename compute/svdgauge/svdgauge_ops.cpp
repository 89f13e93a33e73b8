// run_svdgauge_analysis {model_id = "llama-3.2-1b", collapse_threshold = 0.1}: the model comes
// from the model service.
#include "compute/keelyard/keelyard.h"
#include "compute/svdgauge/svdgauge.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::svdgauge {

// The defaults come from the same constants as the rest of the module, so signature and body agree
// on the threshold.
TARNIX_SIGNATURE(svdgauge, run_svdgauge_analysis, "Stable rank and nuclear-norm ratio of each layer's matrices, collapsed ones flagged",
                 {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"collapse_threshold", number, DEFAULT_COLLAPSE_THRESHOLD});
TARNIX_OPERATION(svdgauge, run_svdgauge_analysis, (const Record& args, host::Session& s) {
  // Read before the model is requested, so an error raised here costs no model lookup.
  const double collapse_threshold = host::double_arg(args, "collapse_threshold", DEFAULT_COLLAPSE_THRESHOLD);
  // The handle stays in scope for the whole analysis, which works on a reference.
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return run_svdgauge_analysis(*model, collapse_threshold);
});

}  // namespace tarnix::compute::svdgauge
