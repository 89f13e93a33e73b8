// Operations of the first half of lumscope, JSON in, JSON out. The host resolves the model from
// "model_id" (default "llama-3.2-1b") through the model service; "layer" is optional.
//   run_lumscope_unlabeled {prompt, response, model_id, layer}
//   get_feature_logits     {feature_idx, model_id, layer, top_k = 10}
//   get_feature_neighbors  {feature_idx, model_id, layer, top_k = 8}   (no model is loaded)
//   load_sae               {model_id, layer}: finds (a hub SAE: downloads) and loads the SAE,
//                          answering {model_id, layer, sae_source, d_model, n_features, device}
//   load_norm              {model_id, layer}: the NormStats as {mean, std}, or null
//   normalize              {x, model_id, layer}: x (a residual row, or rows, as lists) normalised
#include "compute/keelyard/keelyard.h"
#include "compute/lumscope/feature_logits.h"
#include "compute/lumscope/inspection.h"
#include "compute/sae/sae.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/tensor_record.h"

namespace tarnix::compute::lumscope {

namespace {

int required_int(const Record& args, const std::string& name) {
  auto value = host::optional_int(args, name);
  if (!value) throw KeyError("missing argument '" + name + "'");
  return *value;
}

}  // namespace

TARNIX_SIGNATURE(lumscope, run_lumscope_unlabeled, "SAE features of a prompt and a response, with placeholder labels",
                 {"prompt", text}, {"response", text}, {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"layer", integer, nullptr});
TARNIX_OPERATION(lumscope, run_lumscope_unlabeled, (const Record& args, host::Session& s) {
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return run_lumscope_unlabeled(host::string_arg(args, "prompt"), host::string_arg(args, "response"), *model,
                                keelyard::model_id_arg(args), host::optional_int(args, "layer"));
});

TARNIX_SIGNATURE(lumscope, get_feature_logits, "Tokens a feature boosts and suppresses most",
                 {"feature_idx", integer}, {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"layer", integer, nullptr}, {"top_k", integer, 10});
TARNIX_OPERATION(lumscope, get_feature_logits, (const Record& args, host::Session& s) {
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return get_feature_logits(required_int(args, "feature_idx"), *model, keelyard::model_id_arg(args),
                            host::optional_int(args, "layer"), host::int_arg(args, "top_k", 10));
});

TARNIX_SIGNATURE(lumscope, get_feature_neighbors, "Features whose decoder directions are nearest a feature's",
                 {"feature_idx", integer}, {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"layer", integer, nullptr}, {"top_k", integer, 8});
TARNIX_OPERATION(lumscope, get_feature_neighbors, (const Record& args, host::Session& s) {
  keelyard::configure(s.settings);  // a hub SAE downloads with the session's hub settings
  return get_feature_neighbors(required_int(args, "feature_idx"), keelyard::model_id_arg(args),
                               host::optional_int(args, "layer"), host::int_arg(args, "top_k", 8));
});

TARNIX_SIGNATURE(lumscope, load_sae, "Finds and loads a model's SAE, and describes it",
                 {"model_id", text, keelyard::DEFAULT_MODEL_ID}, {"layer", integer, nullptr});
TARNIX_OPERATION(lumscope, load_sae, (const Record& args, host::Session& s) {
  keelyard::configure(s.settings);
  const std::string model_id = keelyard::model_id_arg(args);
  const int layer = _resolve_layer(keelyard::get_config(model_id), host::optional_int(args, "layer"));
  SaeHandle sae = load_sae(model_id, layer);
  return Record{{"model_id", model_id},           {"layer", layer},
                {"sae_source", _get_sae_source(model_id)}, {"d_model", sae->d_model},
                {"n_features", sae->n_features}, {"device", DEVICE()}};
});

TARNIX_SIGNATURE(lumscope, load_norm, "A layer's normalisation statistics, or null when the model names none",
                 {"model_id", text, keelyard::DEFAULT_MODEL_ID}, {"layer", integer, nullptr});
TARNIX_OPERATION(lumscope, load_norm, (const Record& args, host::Session&) {
  std::optional<NormStats> stats = load_norm(keelyard::model_id_arg(args), host::optional_int(args, "layer"));
  if (!stats) return Record(nullptr);
  return Record{{"mean", runtime::tensor_to_list(stats->mean)}, {"std", runtime::tensor_to_list(stats->std)}};
});

TARNIX_SIGNATURE(lumscope, normalize, "A residual row (or rows) normalised by the layer's statistics",
                 {"x", list}, {"model_id", text, keelyard::DEFAULT_MODEL_ID}, {"layer", integer, nullptr});
TARNIX_OPERATION(lumscope, normalize, (const Record& args, host::Session&) {
  torch::Tensor x = runtime::tensor_from_list(host::required(args, "x"), "x").to(torch::Device(DEVICE()));
  return runtime::tensor_to_list(normalize(x, keelyard::model_id_arg(args), host::optional_int(args, "layer")));
});

}  // namespace tarnix::compute::lumscope
