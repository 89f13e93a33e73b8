// The shape of a Llama-family model, read from a Hugging Face config.json. No LibTorch here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace tarnix::runtime {

// rope_scaling of config.json; rope_type "default" means no scaling.
struct RopeScaling {
  std::string rope_type = "default";
  double factor = 1.0;
  double low_freq_factor = 1.0;
  double high_freq_factor = 4.0;
  std::int64_t original_max_position_embeddings = 8192;
};

// `cfg` of a model. The first eight members carry the names analysis code reads.
struct HookedTransformerConfig {
  std::int64_t n_layers = 0;
  std::int64_t d_model = 0;
  std::int64_t n_heads = 0;
  std::int64_t n_key_value_heads = 0;
  std::int64_t d_head = 0;
  std::int64_t d_mlp = 0;
  std::int64_t d_vocab = 0;
  std::int64_t n_ctx = 0;  // max_position_embeddings

  double eps = 1e-5;  // rms_norm_eps
  double rope_theta = 10000.0;
  RopeScaling rope_scaling;
  bool tie_word_embeddings = false;
  std::optional<std::int64_t> bos_token_id;
  std::vector<std::int64_t> eos_token_ids;  // eos_token_id may be a number or a list
  std::string model_name;                   // the folder or hub name it was loaded from

  // ValueError naming the key when a required key is missing or has the wrong kind, or when
  // the shape is inconsistent (heads not a multiple of kv heads, an odd head size). head_dim
  // defaults to hidden_size / num_attention_heads.
  static HookedTransformerConfig from_hf_config(const Record& config_json);
  // The config.json that from_hf_config reads back to the same values (LlamaForCausalLM).
  Record to_hf_config() const;
};

}  // namespace tarnix::runtime
