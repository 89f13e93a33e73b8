// Fine-tuned model loading: the base model's key, the checkpoint's state, the two ways of
// building the fine-tuned model beside the base, and the comparison.
#include <dlfcn.h>
#include <torch/cuda.h>

#include <set>

#include "compute/driftcheck/causal_lm.h"
#include "compute/driftcheck/driftcheck.h"
#include "compute/keelyard/keelyard.h"
#include "compute/pathsift/pathsift.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/literal.h"
#include "runtime/finite.h"

namespace tarnix::compute::driftcheck {

namespace {

using runtime::HookedTransformer;

constexpr std::size_t kUnexpectedShown = 3;

torch::Device device() { return torch::Device(pathsift::DEVICE()); }

std::vector<std::string> hub_names() {
  std::vector<std::string> names;
  for (const auto& [hub, key] : _HF_TO_KEY()) names.push_back(hub);
  return names;
}

std::string hub_name_of(const Record& config) {
  auto it = config.find("hf_name");
  if (it == config.end()) throw KeyError("'hf_name'");
  if (!it->is_string()) throw TypeError("the model's \"hf_name\" must be a text");
  return it->get<std::string>();
}

// A model that took none of the checkpoint's weights is the hub model: compared with the base,
// it would read as "no drift". Raised by either way of building, and let through the first.
class NoMatchingWeights : public ValueError {
 public:
  explicit NoMatchingWeights(const std::vector<std::string>& names)
      : ValueError("[driftcheck] none of the checkpoint's " + std::to_string(names.size()) +
                   " keys matches a parameter of the model: " +
                   list_literal(std::vector<std::string>(names.begin(),
                                                         names.begin() + std::min(names.size(), kUnexpectedShown)))) {}
};

// First way. Any other error drops it (nothing printed) and leaves the fallback to build. Once
// the Transformers model has taken the state's matching entries, the rest of the state is let
// go of too: what is left to fail is the runtime's build from the hub weights, which the
// fallback would build from as well.
std::optional<HookedTransformer> build_through_transformers(const std::string& hub_name, runtime::TensorMap& state) {
  try {
    const AutoModelForCausalLM& auto_model = auto_model_for_causal_lm();
    if (!auto_model) return std::nullopt;
    CausalLmModel hf_model = auto_model(hub_name, pathsift::DTYPE(), device());
    const std::vector<std::string> names = state.keys();
    if (hf_model.load_state_dict(state, /*strict=*/false).missing.size() == hf_model.weights().size())
      throw NoMatchingWeights(names);
    state.clear();
    runtime::FromPretrainedOptions options;
    options.dtype = pathsift::DTYPE();
    options.device = device();
    options.hf_model = hf_model.release_weights();
    return HookedTransformer::from_pretrained(hub_name, std::move(options));
  } catch (const NoMatchingWeights&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::size_t parameter_count(const HookedTransformer& model) {
  std::size_t count = 0;
  model.named_parameters([&](const std::string&, const torch::Tensor&) { ++count; });
  return count;
}

// names in the order that `order` has them.
std::vector<std::string> in_order(const std::vector<std::string>& names, const std::vector<std::string>& order) {
  const std::set<std::string> wanted(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : order)
    if (wanted.count(name)) out.push_back(name);
  return out;
}

// Fallback way: the hub's runtime model with the state loaded over it; errors pass through.
HookedTransformer build_fallback(const std::string& hub_name, runtime::TensorMap state) {
  runtime::FromPretrainedOptions options;
  options.dtype = pathsift::DTYPE();
  HookedTransformer model = HookedTransformer::from_pretrained(hub_name, std::move(options));
  model.eval();
  if (model.device() != device()) model.to(device());  // moving in place would repack every weight

  const std::vector<std::string> order = state.keys();
  runtime::StateDict named;
  for (auto& item : state) named.emplace(item.key(), std::move(item.value()));
  state.clear();
  const auto [missing, unexpected] = model.load_state_dict(named, /*strict=*/false);
  named.clear();
  // An empty state here is one the first way took its weights from before it failed.
  if (!order.empty() && !missing.empty() && missing.size() == parameter_count(model)) throw NoMatchingWeights(order);

  if (!unexpected.empty()) {
    std::vector<std::string> shown = in_order(unexpected, order);
    shown.resize(std::min(shown.size(), kUnexpectedShown));
    diag("[driftcheck] " + std::to_string(unexpected.size()) + " unexpected keys: " + list_literal(shown));
  }
  if (!missing.empty())
    diag("[driftcheck] " + std::to_string(missing.size()) + " missing keys — ft weights partially applied");
  return model;
}

// The CUDA caching allocator's emptyCache, looked up when it runs: this LibTorch may have been
// built without CUDA, and then there is no library to link it from (nor any cache to empty).
void release_cuda_cache() {
  using EmptyCache = void (*)();
  auto empty_cache =
      reinterpret_cast<EmptyCache>(::dlsym(RTLD_DEFAULT, "_ZN3c104cuda20CUDACachingAllocator10emptyCacheEv"));
  if (empty_cache) empty_cache();
}

}  // namespace

const HubKeyTable& _HF_TO_KEY() {
  static const HubKeyTable table = {
      {"meta-llama/Llama-3.2-1B", "llama-3.2-1b"},
      {"meta-llama/Llama-3.2-1B-Instruct", "llama-3.2-1b"},
      {"meta-llama/Llama-3.2-3B", "llama-3.2-3b"},
      {"meta-llama/Llama-3.2-3B-Instruct", "llama-3.2-3b"},
  };
  return table;
}

std::string _resolve_base_key(const std::string& base_model_id) {
  std::string key;
  try {
    key = keelyard::resolve_model_id(base_model_id);
  } catch (const ValueError&) {
    for (const auto& [hub, table_key] : _HF_TO_KEY())
      if (hub == base_model_id) {
        key = table_key;
        break;
      }
  }
  if (key.empty())
    throw ValueError("[driftcheck] unsupported base model '" + base_model_id +
                     "'. Supported: " + list_literal(hub_names()));
  return key;
}

runtime::TensorMap _load_ft_state(const std::string& ft_ckpt_path) {
  runtime::TensorMap state = runtime::load_tensor_map(ft_ckpt_path, device());
  for (const auto& item : state) runtime::require_finite(item.value(), ft_ckpt_path + ": checkpoint tensor '" + item.key() + "'");
  return state;
}

HookedTransformer _build_ft_model(const std::string& hub_name, runtime::TensorMap state) {
  if (state.is_empty()) throw NoMatchingWeights({});
  std::optional<HookedTransformer> model = build_through_transformers(hub_name, state);
  if (!model) model.emplace(build_fallback(hub_name, std::move(state)));
  model->eval();
  return std::move(*model);
}

Record _run_driftcheck(const std::string& base_model_id, const std::string& ft_ckpt_path,
                       const std::optional<std::vector<std::string>>& prompts, int n_prompts) {
  const std::string key = _resolve_base_key(base_model_id);
  keelyard::ModelHandle base_model = keelyard::load_model(key);
  const std::string hub_name = hub_name_of(keelyard::get_config(key));
  Record report;
  {
    // Released at the end of this scope, whether scoring returns or throws.
    HookedTransformer ft_model = _build_ft_model(hub_name, _load_ft_state(ft_ckpt_path));
    report = _run_driftcheck_tl(*base_model, ft_model, prompts, n_prompts);
  }
  if (torch::cuda::is_available()) release_cuda_cache();
  return report;
}

}  // namespace tarnix::compute::driftcheck
