// get_config, resolve_model_id, is_embedding_model {model_id = "llama-3.2-1b"}; list_models {};
// sae_pull {model_id} (what `tarnix sae pull` runs).
#include "compute/keelyard/keelyard.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::keelyard {

TARNIX_SIGNATURE(keelyard, get_config, "The ModelConfig of a model id", {"model_id", text, DEFAULT_MODEL_ID});
// model_id_arg puts the default id in place of an absent or null "model_id", so {} and
// {"model_id": null} both give the entry of llama-3.2-1b.
TARNIX_OPERATION(keelyard, get_config, (const Record& args, host::Session&) {
  return get_config(model_id_arg(args));
});

TARNIX_SIGNATURE(keelyard, resolve_model_id, "The registry key of a model id or registered hub name",
                 {"model_id", text, DEFAULT_MODEL_ID});
TARNIX_OPERATION(keelyard, resolve_model_id, (const Record& args, host::Session&) {
  return Record(resolve_model_id(model_id_arg(args)));
});

TARNIX_SIGNATURE(keelyard, is_embedding_model, "Whether a model is an embedding model",
                 {"model_id", text, DEFAULT_MODEL_ID});
// The lookup throws ValueError for an id the registry does not know, so false is only returned for
// a registered model.
TARNIX_OPERATION(keelyard, is_embedding_model, (const Record& args, host::Session&) {
  return Record(is_embedding_model(model_id_arg(args)));
});

TARNIX_SIGNATURE(keelyard, list_models, "Every model id of the registry");
TARNIX_OPERATION(keelyard, list_models, (const Record&, host::Session&) { return Record(list_models()); });

// No default here, unlike the lookups above: a pull writes files to disk, so the caller has to
// name the model.
TARNIX_SIGNATURE(keelyard, sae_pull, "Downloads the SAE files a model's registry entry names", {"model_id", text});
TARNIX_OPERATION(keelyard, sae_pull, (const Record& args, host::Session& s) {
  // Must come before the pull: sae_pull takes no session and reaches the hub with the service-wide
  // options, which this call sets from the session's endpoint, token and cache folder.
  configure(s.settings);
  return sae_pull(host::string_arg(args, "model_id"));
});

}  // namespace tarnix::compute::keelyard
