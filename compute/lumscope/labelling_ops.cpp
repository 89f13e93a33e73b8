// Operations of causal labelling and labelled inspection. The host resolves the handles: the model
// is the model service's for "model_id" (default "llama-3.2-1b"), the SAE load_sae's for that id and
// "layer", the LLM client get_chatwire's for "ctx" (else the session's ToolContext) and the host's
// settings. The host's NEURONPEDIA_BASE_URL setting, when it has one, is applied first.
//
//   run_lumscope {prompt, response, model_id?, top_k?, layer?, ctx?}           -> FeatureInspection
//   label_inspection_features {feat_result, prompt, model_id?, layer?, ctx?}   -> feat_result labelled
//   enrich_feature_tool_result {result, prompt, model_id?, layer?, label_neighbors?, ctx?}
//                                                                              -> result labelled
//   prompt_for_labeling {ctx?, args?}                                          -> text
//   resolve_feature_label {feature_idx, ctx?, args?, layer?}                   -> text
//   label_feature_causally {fi, prompt, top_k?, model_id?, layer?, ctx?}       -> text
//   get_causal_label {fi, prompt, model_id?, layer?, ctx?}                     -> text
//   format_feature_ref {feature_idx, label?}                                   -> text
#include "compute/chatwire/chatwire.h"
#include "compute/keelyard/keelyard.h"
#include "compute/lumscope/labelled_inspection.h"
#include "compute/lumscope/labelling.h"
#include "core/errors.h"
#include "core/literal.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::lumscope {

namespace {

// The address set here is shared by the whole process, not by one call or session. A missing or
// empty setting changes nothing: the address stays as an earlier call left it and does not go back
// to the default.
void apply_settings(const host::Session& s) {
  auto url = s.settings.get("NEURONPEDIA_BASE_URL");
  if (url && !url->empty()) set_NEURONPEDIA_BASE_URL(*url);
}

// An absent argument and an explicit null both count as not given. Any other value, an empty map
// or empty text included, is returned as it is.
std::optional<Record> optional_record(const Record& args, const char* name) {
  if (!args.contains(name) || args[name].is_null()) return std::nullopt;
  return args[name];
}

// The call's "ctx", else the session's ToolContext.
std::optional<Record> ctx_arg(const Record& args, const host::Session& s) {
  auto ctx = optional_record(args, "ctx");
  // Only an absent or null "ctx" falls back to the session. An empty map counts as given and is
  // used, even when the session has a context with a service in it.
  return ctx ? ctx : s.ctx;
}

// Here null is not the same as absent: it passes the lookup and then fails the map check with a
// TypeError, as a list or text does.
Record map_arg(const Record& args, const char* name) {
  const Record& value = host::required(args, name);
  if (!value.is_object()) throw TypeError(std::string("argument '") + name + "' must be a map");
  return value;
}

// The handles of a labelling call.
struct Handles {
  // The operations pass `*h.model` by reference, so the Handles object has to stay in scope until
  // the labelling call returns.
  keelyard::ModelHandle model;
  // Empty when no LLM service is configured. That is not an error: the causal labeller then gives
  // placeholders.
  std::optional<LlmServiceClient> client;
};

// Settings go first, so that the explanation service's address is in place before labelling
// starts. The braces evaluate left to right, so a model that cannot be resolved is reported before
// a problem with the client.
Handles handles(const Record& args, host::Session& s) {
  apply_settings(s);
  return {keelyard::model_arg(args, s), chatwire::client_arg(args, s)};
}

}  // namespace

// The defaults stand both here and in the argument readers of the operation below, so a change to
// one has to be made in the other. A null layer means the one configured for the model.
TARNIX_SIGNATURE(lumscope, run_lumscope, "SAE features of a prompt and a response, labelled through the LLM service",
                 {"prompt", text}, {"response", text}, {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"top_k", integer, TOP_K_FEATURES}, {"layer", integer, nullptr}, {"ctx", map, nullptr});
TARNIX_OPERATION(lumscope, run_lumscope, (const Record& args, host::Session& s) {
  auto h = handles(args, s);
  return run_lumscope(host::string_arg(args, "prompt"), host::string_arg(args, "response"), *h.model, h.client,
                      host::int_arg(args, "top_k", TOP_K_FEATURES), keelyard::model_id_arg(args),
                      host::optional_int(args, "layer"));
});

TARNIX_SIGNATURE(lumscope, label_inspection_features, "Labels the features of an inspection record",
                 {"feat_result", map}, {"prompt", text}, {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"layer", integer, nullptr}, {"ctx", map, nullptr});
TARNIX_OPERATION(lumscope, label_inspection_features, (const Record& args, host::Session& s) {
  // The map is checked before the handles are resolved, so a wrong argument fails without a model
  // being looked up.
  Record feat_result = map_arg(args, "feat_result");
  auto h = handles(args, s);
  return label_inspection_features(feat_result, host::string_arg(args, "prompt"), *h.model, h.client,
                                   keelyard::model_id_arg(args), host::optional_int(args, "layer"));
});

TARNIX_SIGNATURE(lumscope, enrich_feature_tool_result, "Adds a label and a feature reference to a feature tool's result",
                 {"result", map}, {"prompt", text}, {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"layer", integer, nullptr}, {"label_neighbors", boolean, false}, {"ctx", map, nullptr});
TARNIX_OPERATION(lumscope, enrich_feature_tool_result, (const Record& args, host::Session& s) {
  // As in label_inspection_features, the map check comes before the model is resolved.
  Record result = map_arg(args, "result");
  auto h = handles(args, s);
  return enrich_feature_tool_result(result, host::string_arg(args, "prompt"), *h.model, h.client,
                                    keelyard::model_id_arg(args), host::optional_int(args, "layer"),
                                    host::bool_arg(args, "label_neighbors", false));
});

TARNIX_SIGNATURE(lumscope, prompt_for_labeling, "The prompt labelling uses for an agent tool call",
                 {"ctx", map, nullptr}, {"args", map, nullptr});
TARNIX_OPERATION(lumscope, prompt_for_labeling, (const Record& args, host::Session& s) {
  // No handles are resolved here: choosing the prompt needs neither the model nor the LLM client.
  return Record(prompt_for_labeling(ctx_arg(args, s), optional_record(args, "args")));
});

// The index is declared `any` because read_feature_index does the conversion and decides which
// forms it accepts.
TARNIX_SIGNATURE(lumscope, resolve_feature_label, "The label of one feature for an agent tool call",
                 {"feature_idx", any}, {"ctx", map, nullptr}, {"args", map, nullptr}, {"layer", integer, nullptr});
TARNIX_OPERATION(lumscope, resolve_feature_label, (const Record& args, host::Session& s) {
  // Unlike its neighbours this operation does not call handles(). The callee receives the settings
  // themselves and no model, so both the service address and the keelyard configuration have to be
  // applied before the call.
  apply_settings(s);
  keelyard::configure(s.settings);
  return Record(resolve_feature_label(read_feature_index(host::required(args, "feature_idx")), ctx_arg(args, s),
                                      optional_record(args, "args"), host::optional_int(args, "layer"), s.settings));
});

TARNIX_SIGNATURE(lumscope, label_feature_causally, "A feature's label from ablating it, computed afresh (get_causal_label caches labels)",
                 {"fi", any}, {"prompt", text}, {"top_k", integer, 5}, {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"layer", integer, nullptr}, {"ctx", map, nullptr});
TARNIX_OPERATION(lumscope, label_feature_causally, (const Record& args, host::Session& s) {
  auto h = handles(args, s);
  // The id and the layer are read once and used twice, for load_sae and for the labeller. The two
  // uses must agree, or the SAE would encode the residual of a layer it does not belong to.
  std::string model_id = keelyard::model_id_arg(args);
  std::optional<int> layer = host::optional_int(args, "layer");
  // C++ leaves the order of evaluating arguments open, so with several bad arguments it is not
  // fixed which error the caller sees.
  return Record(label_feature_causally(read_feature_index(host::required(args, "fi")), host::string_arg(args, "prompt"),
                                       *h.model, load_sae(model_id, layer), h.client, host::int_arg(args, "top_k", 5),
                                       model_id, layer));
});

TARNIX_SIGNATURE(lumscope, get_causal_label, "A feature's label from what ablating it promotes and suppresses",
                 {"fi", any}, {"prompt", text}, {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"layer", integer, nullptr}, {"ctx", map, nullptr});
TARNIX_OPERATION(lumscope, get_causal_label, (const Record& args, host::Session& s) {
  auto h = handles(args, s);
  std::string model_id = keelyard::model_id_arg(args);
  std::optional<int> layer = host::optional_int(args, "layer");
  // load_sae is an argument, so it runs before get_causal_label can look in its cache or choose
  // the explanation service. Its errors therefore reach the caller even when the label would not
  // have needed the SAE.
  return Record(get_causal_label(read_feature_index(host::required(args, "fi")), host::string_arg(args, "prompt"),
                                 *h.model, load_sae(model_id, layer), h.client, model_id, layer));
});

TARNIX_SIGNATURE(lumscope, format_feature_ref, "A feature reference: the index and its label", {"feature_idx", any},
                 {"label", any, nullptr});
TARNIX_OPERATION(lumscope, format_feature_ref, (const Record& args, host::Session&) {
  auto label = optional_record(args, "label");
  // The label may be of any type and is turned into text first, so the number 5 gives the same
  // reference as the text "5". A null label leaves the bare index.
  return Record(format_feature_ref(read_feature_index(host::required(args, "feature_idx")),
                                   label ? std::optional<std::string>(as_text(*label)) : std::nullopt));
});

}  // namespace tarnix::compute::lumscope
