// _run_driftcheck {base_model_id, ft_ckpt_path, prompts, n_prompts = 5};
// _run_driftcheck_tl {base_model_id, ft_model_id, prompts, n_prompts = 5}, both models from
// the model service (the same id gives one model twice). prompts: a list of texts, or null or
// absent for the default probe prompts.
#include "compute/driftcheck/driftcheck.h"
#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::driftcheck {

TARNIX_SIGNATURE(driftcheck, _run_driftcheck, "Drift of a fine-tuned checkpoint from its base model on probe prompts",
                 {"base_model_id", text}, {"ft_ckpt_path", text}, {"prompts", texts, nullptr},
                 {"n_prompts", integer, DEFAULT_N_PROMPTS});
TARNIX_OPERATION(driftcheck, _run_driftcheck, (const Record& args, host::Session& s) {
  const std::string base_model_id = host::string_arg(args, "base_model_id");
  const std::string ft_ckpt_path = host::string_arg(args, "ft_ckpt_path");
  const auto prompts = host::optional_texts(args, "prompts");
  const int n_prompts = host::int_arg(args, "n_prompts", DEFAULT_N_PROMPTS);
  keelyard::configure(s.settings);
  return _run_driftcheck(base_model_id, ft_ckpt_path, prompts, n_prompts);
});

TARNIX_SIGNATURE(driftcheck, _run_driftcheck_tl, "Drift between two registered models on probe prompts",
                 {"base_model_id", text}, {"ft_model_id", text}, {"prompts", texts, nullptr},
                 {"n_prompts", integer, DEFAULT_N_PROMPTS});
TARNIX_OPERATION(driftcheck, _run_driftcheck_tl, (const Record& args, host::Session& s) {
  const std::string base_model_id = host::string_arg(args, "base_model_id");
  const std::string ft_model_id = host::string_arg(args, "ft_model_id");
  const auto prompts = host::optional_texts(args, "prompts");
  const int n_prompts = host::int_arg(args, "n_prompts", DEFAULT_N_PROMPTS);
  keelyard::configure(s.settings);
  // The service holds one model at a time: these handles keep both alive for the call.
  const keelyard::ModelHandle base_model = keelyard::load_model(base_model_id);
  const keelyard::ModelHandle ft_model = keelyard::load_model(ft_model_id);
  return _run_driftcheck_tl(*base_model, *ft_model, prompts, n_prompts);
});

}  // namespace tarnix::compute::driftcheck
