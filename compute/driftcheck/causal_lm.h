// The first way of building a fine-tuned model goes through Transformers' causal-LM builder.
// This is our own stand-in for the part of it that the way uses: the Hugging Face-named
// weights of a hub model (found as the runtime finds a model: a folder, or a name the model
// service resolves), non-strict loading of a state into them, and handing them to the runtime.
//
// The weights stay as the folder stores them (mapped, not read) until the runtime model takes
// them; the runtime converts each to the builder's torch_dtype on its device_map as it copies
// it in and lets go of it at once. Hub weights that a state replaces are never read at all.
//
// The builder is bound on every call through auto_model_for_causal_lm(). An empty binding
// stands for a Transformers library that is not installed: every call then takes the fallback
// way.
#pragma once
#include <torch/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/hooked_transformer.h"
#include "runtime/torch_file.h"

namespace tarnix::compute::driftcheck {

class CausalLmModel {
 public:
  // The hub model's weights; the runtime's errors for a name it cannot find or weights it
  // cannot read.
  static CausalLmModel from_pretrained(const std::string& name, torch::Dtype torch_dtype, torch::Device device_map);

  // Entries whose names match move out of the state into the model, in place of its own
  // weights; the others are left in the state. Returns the model's names the state did not
  // give and the state's names the model lacks, in the state's order. A matching entry of
  // another shape is a RuntimeError (so is any missing or unexpected name with strict), and
  // then nothing has changed.
  runtime::HookedTransformer::LoadResult load_state_dict(runtime::TensorMap& state, bool strict = true);

  // Hands the weights over (as the source of a runtime model): this model is empty afterwards.
  runtime::StateDict release_weights();

  const runtime::StateDict& weights() const { return weights_; }
  torch::Dtype dtype() const { return dtype_; }
  torch::Device device() const { return device_; }

 private:
  CausalLmModel(runtime::StateDict weights, torch::Dtype dtype, torch::Device device)
      : weights_(std::move(weights)), dtype_(dtype), device_(device) {}

  runtime::StateDict weights_;
  torch::Dtype dtype_;
  torch::Device device_;
};

// from_pretrained(name, torch_dtype, device_map) of the causal-LM builder.
using AutoModelForCausalLM =
    std::function<CausalLmModel(const std::string& name, torch::Dtype torch_dtype, torch::Device device_map)>;

// The builder the first way binds: CausalLmModel::from_pretrained unless set otherwise.
const AutoModelForCausalLM& auto_model_for_causal_lm();
// Replaces it; an empty function makes the builder missing.
void set_auto_model_for_causal_lm(AutoModelForCausalLM builder);

}  // namespace tarnix::compute::driftcheck
