// Operations of probemark, JSON in, JSON out. The host resolves the handles: the model is the
// model service's for "model_id" (default "llama-3.2-1b"), the SAE lumscope's load_sae for that
// id and "layer", the LLM client get_chatwire's for "ctx" (else the session's ToolContext) and
// the host's settings (nothing when no LLM service is configured). The host's
// NEURONPEDIA_BASE_URL setting, when it has one, is applied before labelling.
//
//   run_mui_score {feature_idx, prompt, model_id?, n_positions = 8, layer?}    -> MuiScoreResult
//   run_probemark {feature_idx, prompt, model_id?, n_samples = 10, layer?, ctx?} -> ProbemarkResult
//
// Each operation reads its arguments in one function, before any handle is resolved.
#include "compute/keelyard/keelyard.h"
#include "compute/lumscope/labelling.h"
#include "compute/probemark/probemark.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::probemark {

namespace {

int required_int(const Record& args, const std::string& name) {
  auto value = host::optional_int(args, name);
  if (!value) throw KeyError("missing argument '" + name + "'");
  return *value;
}

struct MuiArgs {
  int feature_idx;
  std::string prompt;
  std::string model_id;
  int n_positions;
  std::optional<int> layer;
};

MuiArgs mui_args(const Record& args) {
  return {required_int(args, "feature_idx"), host::string_arg(args, "prompt"), keelyard::model_id_arg(args),
          host::int_arg(args, "n_positions", 8), host::optional_int(args, "layer")};
}

struct ProbemarkArgs {
  int feature_idx;
  std::string prompt;
  std::string model_id;
  int n_samples;
  std::optional<int> layer;
};

ProbemarkArgs probemark_args(const Record& args) {
  return {required_int(args, "feature_idx"), host::string_arg(args, "prompt"), keelyard::model_id_arg(args),
          host::int_arg(args, "n_samples", N_SAMPLES), host::optional_int(args, "layer")};
}

}  // namespace

TARNIX_SIGNATURE(probemark, run_mui_score, "KL effect of ablating a feature at its strongest prompt positions",
                 {"feature_idx", integer}, {"prompt", text}, {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"n_positions", integer, 8}, {"layer", integer, nullptr});
TARNIX_OPERATION(probemark, run_mui_score, (const Record& args, host::Session& s) {
  const MuiArgs a = mui_args(args);
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return run_mui_score(a.feature_idx, a.prompt, *model, lumscope::load_sae(a.model_id, a.layer), a.n_positions,
                       a.model_id, a.layer);
});

TARNIX_SIGNATURE(probemark, run_probemark, "Ablation score, causal label, sentence probes and purity of a feature",
                 {"feature_idx", integer}, {"prompt", text}, {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"n_samples", integer, N_SAMPLES}, {"layer", integer, nullptr}, {"ctx", map, nullptr});
TARNIX_OPERATION(probemark, run_probemark, (const Record& args, host::Session& s) {
  const ProbemarkArgs a = probemark_args(args);
  if (auto url = s.settings.get("NEURONPEDIA_BASE_URL"); url && !url->empty()) lumscope::set_NEURONPEDIA_BASE_URL(*url);
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return run_probemark(a.feature_idx, a.prompt, *model, lumscope::load_sae(a.model_id, a.layer),
                       chatwire::client_arg(args, s), a.n_samples, a.model_id, a.layer);
});

}  // namespace tarnix::compute::probemark
