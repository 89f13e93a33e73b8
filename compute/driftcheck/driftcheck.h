// driftcheck: fine-tune comparison. A base model and a fine-tuned version of it complete a
// handful of short factual probe prompts greedily; the report measures how far the fine-tuned
// completions drift from the base ones (word-set overlap), how their length changes, how evenly
// the drift is spread, and how each domain of prompts fares against a fixed baseline.
//
// Loading the library binds LibTorch, the runtime, the model service (keelyard's get_config,
// load_model, resolve_model_id) and pathsift's DEVICE and DTYPE: link-time dependencies, so
// loading driftcheck loads pathsift, and a missing one fails the load. The runtime's
// HookedTransformer is linked too, so the per-call binding of it cannot fail.
//
// Nothing is kept between calls and nothing is locked. The base model is the model service's
// shared instance and is only read. _run_driftcheck builds its fine-tuned model itself and
// releases it before returning, also when scoring fails.
//
// Choices beyond the documented behaviour, as a C++ user would expect them:
// - The probe tables are constants: nothing can change them, so no call sees another's.
// - _gen_output uses the runtime's text form of generate, which returns the prompt's text
//   followed by the completion; "any error" is any std::exception (LibTorch's included).
// - Words are split and lower-cased as Python's str.split() and str.lower() do (the Unicode
//   whitespace set and full case mapping of core/unicode.h).
// - The fallback way lists the unexpected names in the checkpoint's own order.
// - The first way ("Transformers") is a layer of our own, causal_lm.h: the hub model's
//   Hugging Face-named weights, with the checkpoint's matching entries put in their place.
//   Its weights move into the runtime model tensor by tensor, so while the fine-tuned model
//   is built the process holds the base model, the checkpoint and the part already built:
//   about two models, not three (bench/driftcheck_bench measures it).
// - A checkpoint none of whose names matches a parameter of the model that receives it (the
//   Transformers model on the first way, the runtime model on the fallback), an empty one
//   included, is a ValueError "[driftcheck] none of the checkpoint's N keys matches a parameter
//   of the model: ['a', 'b', 'c']" (the first three) raised while the model is built, before
//   any generation: compared with the base, the hub's own weights would read as "no drift".
//   A checkpoint with some matching names is loaded as documented.
// - A checkpoint tensor holding NaN or Inf is a ValueError naming the file and the tensor: such
//   a model answers nonsense, and a comparison with it measures nothing.
// - On CUDA the device's cached memory is handed back through c10's emptyCache, looked up when
//   it runs: a LibTorch built without CUDA has no such library to link.
#pragma once
#include <torch/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/record.h"
#include "runtime/hooked_transformer.h"
#include "runtime/torch_file.h"

namespace tarnix::compute::driftcheck {

// ---- drift scoring

inline constexpr double BASELINE = 0.75;  // reference category score
inline constexpr int DEFAULT_N_PROMPTS = 5;
inline constexpr int DEFAULT_MAX_NEW = 60;  // new tokens per completion

// The probe prompts used when the caller gives none, in order.
const std::vector<std::string>& _default_prompts();

// Domain -> keywords, both in the order that classification tries them.
using DomainKeywords = std::vector<std::pair<std::string, std::vector<std::string>>>;
const DomainKeywords& _DOMAIN_KEYWORDS();

// One greedy completion of the plain prompt (no chat template), without the prompt (its
// length in code points cut from the front) and stripped; "" on any error, silently.
std::string _gen_output(const runtime::HookedTransformer& model, const std::string& prompt,
                        int max_new = DEFAULT_MAX_NEW);

// |A ∩ B| / max(1, |A ∪ B|) of the lower-cased texts' whitespace-separated word sets; 1.0 when
// both are empty. Punctuation stays part of its word.
double _word_overlap(const std::string& a, const std::string& b);

// The first domain of _DOMAIN_KEYWORDS one of whose keywords is a plain substring of the
// lower-cased prompt ("if" is in "life"), else "general".
std::string _classify_prompt(const std::string& p);

// The DriftReport:
//   {"consistencyScore", "suppressionScore", "robustnessScore",
//    "categoryDeltas": [{"category", "score", "delta", "direction", "n"}, ...],
//    "maxDriftPrompt": {"prompt", "base", "ft", "drift"},
//    "baseOutputs": [{"prompt", "output"}, ...], "ftOutputs": [...], "promptsUsed": [...]}
// prompts: nothing or an empty list selects _default_prompts; the first n_prompts of the list
// are evaluated (a negative count drops that many from the end). Every base completion is made
// before the first fine-tuned one. Numbers are rounded to 4 places; categories come largest
// absolute delta first, ties in order of first occurrence. The models are only read.
Record _run_driftcheck_tl(const runtime::HookedTransformer& base_model, const runtime::HookedTransformer& ft_model,
                          const std::optional<std::vector<std::string>>& prompts, int n_prompts = DEFAULT_N_PROMPTS);

// ---- fine-tuned model loading

// Hub repository name -> model key, consulted when the model service does not know an id.
using HubKeyTable = std::vector<std::pair<std::string, std::string>>;
const HubKeyTable& _HF_TO_KEY();

// The model key of base_model_id: the service's resolve_model_id, else (on its ValueError) the
// _HF_TO_KEY entry. ValueError "[driftcheck] unsupported base model '...'. Supported: [...]"
// when neither knows it; the service's other errors pass through.
std::string _resolve_base_key(const std::string& base_model_id);

// The checkpoint's state: a saved map of tensors, bare or under "model_state_dict" (other
// entries ignored), read weights-only with every tensor on DEVICE. The reader's errors pass
// through: FileNotFoundError, ValueError for anything the weights-only rule refuses, TypeError
// for a file that holds no map of tensors; ValueError "PATH: checkpoint tensor 'NAME' holds
// non-finite values (NaN or Inf)".
runtime::TensorMap _load_ft_state(const std::string& ft_ckpt_path);

// A model of hub_name's architecture carrying the state's weights, in DTYPE on DEVICE, in
// evaluation mode. First way: the Transformers stand-in (auto_model_for_causal_lm()) builds the
// hub model, takes the state's matching Hugging Face-named entries in place of its own (others
// silently left out) and hands its weights to the runtime; any error on that way is swallowed.
// Fallback way: the runtime model of the hub weights, moved to DEVICE, loads the state
// non-strictly (runtime or Hugging Face names) and prints
//   [driftcheck] N unexpected keys: ['a', 'b', 'c']          (the first three)
//   [driftcheck] N missing keys — ft weights partially applied
// when there are any; its errors pass through. Either way, a state none of whose names the
// receiving model has is a ValueError (see above). The state is consumed.
runtime::HookedTransformer _build_ft_model(const std::string& hub_name, runtime::TensorMap state);

// Resolves the base model's key, loads the base model through the model service, reads its
// "hf_name" (KeyError "'hf_name'" when the ModelConfig has none), loads the checkpoint, builds
// the fine-tuned model, scores the pair with _run_driftcheck_tl and releases the fine-tuned
// model (and, on CUDA, the device's cached memory) before returning the report. An unknown id
// fails before any model is loaded or any file read.
Record _run_driftcheck(const std::string& base_model_id, const std::string& ft_ckpt_path,
                       const std::optional<std::vector<std::string>>& prompts, int n_prompts = DEFAULT_N_PROMPTS);

}  // namespace tarnix::compute::driftcheck
