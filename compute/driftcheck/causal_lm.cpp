// The stand-in for Transformers' causal-LM builder.
#include "compute/driftcheck/causal_lm.h"

#include <c10/util/StringUtil.h>

#include <utility>
#include <vector>

#include "core/errors.h"
#include "runtime/safetensors.h"

namespace tarnix::compute::driftcheck {

namespace {

AutoModelForCausalLM& bound_builder() {
  // Built on the first call, so it does not depend on the initialisation order of other statics.
  // The getter and the setter share this one object.
  static AutoModelForCausalLM builder = CausalLmModel::from_pretrained;
  return builder;
}

}  // namespace

CausalLmModel CausalLmModel::from_pretrained(const std::string& name, torch::Dtype torch_dtype,
                                             torch::Device device_map) {
  return CausalLmModel(runtime::load_safetensors_folder(runtime::resolve_model_folder(name)), torch_dtype, device_map);
}

runtime::HookedTransformer::LoadResult CausalLmModel::load_state_dict(runtime::TensorMap& state, bool strict) {
  // Names and shapes are checked first and weights move only in the last loop, so a throw leaves
  // both maps as they were. With weights a, b and a state of b, c, b is matched, c is unexpected
  // and a is missing.
  runtime::HookedTransformer::LoadResult result;
  std::vector<std::string> matched;
  for (const auto& item : state) {
    auto own = weights_.find(item.key());
    if (own == weights_.end()) {
      result.unexpected.push_back(item.key());
      continue;
    }
    if (item.value().sizes() != own->second.sizes())
      throw RuntimeError("Error(s) in loading state_dict: size mismatch for " + item.key() +
                         ": copying a param with shape " + c10::str(item.value().sizes()) +
                         " from checkpoint, the shape in current model is " + c10::str(own->second.sizes()));
    matched.push_back(item.key());
  }
  for (const auto& [name, _] : weights_)
    if (!state.contains(name)) result.missing.push_back(name);
  if (strict && (!result.missing.empty() || !result.unexpected.empty()))
    throw RuntimeError("Error(s) in loading state_dict: " + std::to_string(result.missing.size()) + " missing and " +
                       std::to_string(result.unexpected.size()) + " unexpected keys");
  // Works from the copied names, because erasing from the state while iterating over it would
  // disturb the first loop. Each entry is erased once its tensor has moved.
  for (const std::string& name : matched) {
    weights_[name] = std::move(state[name]);
    state.erase(name);
  }
  return result;
}

// exchange leaves a truly empty map, where a plain move would leave its contents unspecified.
runtime::StateDict CausalLmModel::release_weights() { return std::exchange(weights_, {}); }

const AutoModelForCausalLM& auto_model_for_causal_lm() { return bound_builder(); }

void set_auto_model_for_causal_lm(AutoModelForCausalLM builder) { bound_builder() = std::move(builder); }

}  // namespace tarnix::compute::driftcheck
