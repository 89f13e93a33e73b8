// Operations of the first half of lumscope, JSON in, JSON out. The host resolves the model from
// "model_id" (default "llama-3.2-1b") through the model service; "layer" is optional.
//   run_lumscope_unlabeled {prompt, response, model_id, layer}
//   get_feature_logits     {feature_idx, model_id, layer, top_k = 10}
//   get_feature_neighbors  {feature_idx, model_id, layer, top_k = 8}   (no model is loaded)
#include "compute/keelyard/keelyard.h"
#include "compute/lumscope/feature_logits.h"
#include "compute/lumscope/inspection.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::lumscope {

namespace {

int required_int(const Record& args, const std::string& name) {
  auto value = host::optional_int(args, name);
  if (!value) throw KeyError("missing argument '" + name + "'");
  return *value;
}

}  // namespace

TARNIX_OPERATION(lumscope, run_lumscope_unlabeled, (const Record& args, host::Session& s) {
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return run_lumscope_unlabeled(host::string_arg(args, "prompt"), host::string_arg(args, "response"), *model,
                                keelyard::model_id_arg(args), host::optional_int(args, "layer"));
});

TARNIX_OPERATION(lumscope, get_feature_logits, (const Record& args, host::Session& s) {
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return get_feature_logits(required_int(args, "feature_idx"), *model, keelyard::model_id_arg(args),
                            host::optional_int(args, "layer"), host::int_arg(args, "top_k", 10));
});

TARNIX_OPERATION(lumscope, get_feature_neighbors, (const Record& args, host::Session& s) {
  keelyard::configure(s.settings);  // a hub SAE downloads with the session's hub settings
  return get_feature_neighbors(required_int(args, "feature_idx"), keelyard::model_id_arg(args),
                               host::optional_int(args, "layer"), host::int_arg(args, "top_k", 8));
});

}  // namespace tarnix::compute::lumscope
