// Operations of dictforge, JSON in, JSON out. Each reads its arguments in one place below;
// sizes, folders and the corpus come from the host's DICTFORGE_* settings (settings_from).
//   chunk_paths {layer}            -> list of paths
//   norm_cache_path {layer}        -> path
//   sae_save_path {layer}          -> path
//   collect_activations {layer, model_id}: the model comes from the model service -> null
//   compute_norm {layer}           -> {"mean": [...], "std": [...]}
//   train_layer {layer}            -> null
#include "compute/dictforge/dictforge.h"
#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/hooked_transformer.h"
#include "runtime/tensor_record.h"

namespace tarnix::compute::dictforge {

namespace {

// The test is on the optional and not on the number, so layer 0 is accepted and only an absent
// value raises.
int layer_arg(const Record& args) {
  auto layer = host::optional_int(args, "layer");
  if (!layer) throw KeyError("missing argument 'layer'");
  return *layer;
}

// Starts from an explicit array, so a layer without chunk files answers [] and not null.
Record path_list(const std::vector<fs::path>& paths) {
  Record list = Record::array();
  for (const auto& p : paths) list.push_back(p.string());
  return list;
}

}  // namespace

TARNIX_SIGNATURE(dictforge, chunk_paths, "The activation chunk files of a layer, in order", {"layer", integer});
// The order is by text, not by number: chunk 10 comes before chunk 2.
TARNIX_OPERATION(dictforge, chunk_paths, (const Record& args, host::Session& s) {
  return path_list(chunk_paths(layer_arg(args), settings_from(s.settings)));
});

TARNIX_SIGNATURE(dictforge, norm_cache_path, "Where the normalisation statistics of a layer are kept", {"layer", integer});
TARNIX_OPERATION(dictforge, norm_cache_path, (const Record& args, host::Session& s) {
  return Record(norm_cache_path(layer_arg(args), settings_from(s.settings)).string());
});

TARNIX_SIGNATURE(dictforge, sae_save_path, "Where the SAE checkpoint of a layer is written", {"layer", integer});
TARNIX_OPERATION(dictforge, sae_save_path, (const Record& args, host::Session& s) {
  return Record(sae_save_path(layer_arg(args), settings_from(s.settings)).string());
});

TARNIX_SIGNATURE(dictforge, collect_activations, "Collects residual-stream rows of a layer from the corpus into chunk files", {"layer", integer}, {"model_id", text, keelyard::DEFAULT_MODEL_ID});
TARNIX_OPERATION(dictforge, collect_activations, (const Record& args, host::Session& s) {
  // Layer and settings are read before the model is asked for, so a missing layer or a malformed
  // DICTFORGE_* number fails first.
  const int layer = layer_arg(args);
  const TrainerSettings settings = settings_from(s.settings);
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  collect_activations(*model, layer, settings);
  return Record(nullptr);
});

TARNIX_SIGNATURE(dictforge, compute_norm, "Mean and standard deviation of a layer's collected rows (cached in a file)", {"layer", integer});
TARNIX_OPERATION(dictforge, compute_norm, (const Record& args, host::Session& s) {
  auto [mean, std] = compute_norm(layer_arg(args), settings_from(s.settings));
  return Record{{"mean", runtime::tensor_to_list(mean)}, {"std", runtime::tensor_to_list(std)}};
});

TARNIX_SIGNATURE(dictforge, train_layer, "Trains the SAE of a layer from its chunk files", {"layer", integer});
// Needs no earlier compute_norm call, since training obtains the statistics itself. Null is also
// the answer when a checkpoint already existed and nothing was trained.
TARNIX_OPERATION(dictforge, train_layer, (const Record& args, host::Session& s) {
  train_layer(layer_arg(args), settings_from(s.settings));
  return Record(nullptr);
});

}  // namespace tarnix::compute::dictforge
