/*
 * Translates between a Hugging Face config.json and HookedTransformerConfig, in both directions.
 * from_hf_config checks while it reads: sizes go through required_size, most other values through
 * small readers with fallbacks, and rules that tie two fields together run once both are set. The
 * checks written here throw ValueError. to_hf_config writes a Llama config with derived and
 * defaulted values, such as head_dim, spelled out, so a reader need not work them out again.
 */
#include "runtime/config.h"

#include <climits>

#include "core/errors.h"
#include "core/files.h"

namespace tarnix::runtime {

namespace {

std::string entry(const char* key) { return std::string("config.json: \"") + key + "\""; }

// A size of the model: at least 1, and small enough that products of sizes stay far from overflow.
std::int64_t required_size(const Record& config, const char* key) {
  // Indexing a const Record with an absent key is undefined, so contains has to come first. With
  // INT32_MAX as the upper limit, the product of two sizes stays below 2^62 and fits a 64-bit
  // integer.
  if (!config.contains(key)) throw ValueError(entry(key) + " must be an integer");
  return json_integer(config[key], entry(key), 1, INT32_MAX);
}

double number_or(const Record& config, const char* key, double fallback) {
  // Null is treated like an absent entry. A text such as "1e-6" is refused, not parsed.
  if (!config.contains(key) || config[key].is_null()) return fallback;
  if (!config[key].is_number()) throw ValueError(std::string("config.json: \"") + key + "\" must be a number");
  return config[key].get<double>();
}

// The entry may be one id or a list of them; a single 2 becomes {2}, and null becomes an empty
// list.
std::vector<std::int64_t> id_list(const Record& value) {
  if (value.is_null()) return {};
  auto id = [](const Record& v) { return json_integer(v, entry("eos_token_id"), INT64_MIN, INT64_MAX); };
  if (value.is_number_integer()) return {id(value)};
  if (!value.is_array()) throw ValueError("config.json: \"eos_token_id\" must be a number or a list");
  std::vector<std::int64_t> ids;
  for (const auto& v : value) ids.push_back(id(v));
  return ids;
}

RopeScaling read_rope_scaling(const Record& value) {
  // A fresh RopeScaling also supplies the fallbacks below, so an entry left out keeps the value
  // the struct starts with.
  RopeScaling s;
  if (value.is_null()) return s;
  if (!value.is_object()) throw ValueError("config.json: \"rope_scaling\" must be an object");
  // rope_type is preferred, then type; with neither, the scaling counts as "default".
  s.rope_type = value.value("rope_type", value.value("type", std::string("default")));
  if (s.rope_type != "default" && s.rope_type != "llama3")
    throw ValueError("config.json: rope_type \"" + s.rope_type + "\" is not supported (default, llama3)");
  s.factor = number_or(value, "factor", s.factor);
  s.low_freq_factor = number_or(value, "low_freq_factor", s.low_freq_factor);
  s.high_freq_factor = number_or(value, "high_freq_factor", s.high_freq_factor);
  if (auto it = value.find("original_max_position_embeddings"); it != value.end() && !it->is_null())
    s.original_max_position_embeddings = json_integer(*it, entry("original_max_position_embeddings"), 1, INT32_MAX);
  // Equal factors are refused as well: llama3 scaling blends frequencies between the two bounds
  // and divides by their difference.
  if (s.rope_type == "llama3" && !(s.low_freq_factor < s.high_freq_factor))
    throw ValueError("config.json: llama3 rope_scaling needs low_freq_factor < high_freq_factor");
  return s;
}

}  // namespace

HookedTransformerConfig HookedTransformerConfig::from_hf_config(const Record& config) {
  if (!config.is_object()) throw ValueError("config.json must be a JSON object");
  HookedTransformerConfig c;
  c.d_model = required_size(config, "hidden_size");
  c.d_mlp = required_size(config, "intermediate_size");
  c.n_layers = required_size(config, "num_hidden_layers");
  c.n_heads = required_size(config, "num_attention_heads");
  // Without a count of its own, or with null, each attention head gets its own key and value head,
  // as in plain multi-head attention.
  c.n_key_value_heads = config.contains("num_key_value_heads") && !config["num_key_value_heads"].is_null()
                            ? required_size(config, "num_key_value_heads")
                            : c.n_heads;
  c.d_vocab = required_size(config, "vocab_size");
  c.n_ctx = config.contains("max_position_embeddings") ? required_size(config, "max_position_embeddings") : 2048;
  // Query heads share key/value heads in equal groups: 32 heads over 8 make groups of 4, while 32
  // over 6 would leave a remainder.
  if (c.n_heads % c.n_key_value_heads != 0)
    throw ValueError("config.json: num_attention_heads must be a multiple of num_key_value_heads");
  // An explicit head_dim may differ from hidden_size / heads, so divisibility matters only where
  // the size is derived: 4096 over 32 heads gives 128.
  if (config.contains("head_dim") && !config["head_dim"].is_null()) {
    c.d_head = required_size(config, "head_dim");
  } else {
    if (c.d_model % c.n_heads != 0) throw ValueError("config.json: hidden_size is not a multiple of the heads");
    c.d_head = c.d_model / c.n_heads;
  }
  // Rotary position embeddings rotate a head's values in pairs, which an odd size cannot form.
  if (c.d_head <= 0 || c.d_head % 2 != 0) throw ValueError("config.json: the head size must be even");
  c.eps = number_or(config, "rms_norm_eps", 1e-6);
  c.rope_theta = number_or(config, "rope_theta", 10000.0);
  c.rope_scaling = read_rope_scaling(config.value("rope_scaling", Record()));
  c.tie_word_embeddings = config.value("tie_word_embeddings", false);
  // An absent, null or non-integer entry leaves bos_token_id as the struct initialized it.
  if (config.contains("bos_token_id") && config["bos_token_id"].is_number_integer())
    c.bos_token_id = json_integer(config["bos_token_id"], entry("bos_token_id"), INT64_MIN, INT64_MAX);
  c.eos_token_ids = id_list(config.value("eos_token_id", Record()));
  return c;
}

Record HookedTransformerConfig::to_hf_config() const {
  Record c = Record::object();
  // Architecture, model type and activation are fixed texts; from_hf_config does not read them, so
  // they do not reflect the config that was loaded.
  c["architectures"] = Record::array({"LlamaForCausalLM"});
  c["model_type"] = "llama";
  c["hidden_size"] = d_model;
  c["intermediate_size"] = d_mlp;
  c["num_hidden_layers"] = n_layers;
  c["num_attention_heads"] = n_heads;
  c["num_key_value_heads"] = n_key_value_heads;
  c["head_dim"] = d_head;
  c["hidden_act"] = "silu";
  c["max_position_embeddings"] = n_ctx;
  c["rms_norm_eps"] = eps;
  c["rope_theta"] = rope_theta;
  // read_rope_scaling turns null back into a fresh RopeScaling, so the default type needs no
  // object.
  if (rope_scaling.rope_type == "default") {
    c["rope_scaling"] = nullptr;
  } else {
    c["rope_scaling"] = {{"rope_type", rope_scaling.rope_type},
                         {"factor", rope_scaling.factor},
                         {"low_freq_factor", rope_scaling.low_freq_factor},
                         {"high_freq_factor", rope_scaling.high_freq_factor},
                         {"original_max_position_embeddings", rope_scaling.original_max_position_embeddings}};
  }
  c["tie_word_embeddings"] = tie_word_embeddings;
  c["vocab_size"] = d_vocab;
  // Both arms are wrapped in Record because the conditional operator needs a common type for an
  // integer and null.
  c["bos_token_id"] = bos_token_id ? Record(*bos_token_id) : Record(nullptr);
  // One id is written as a plain number and several as a list. No ids give an empty list, which
  // id_list reads back as empty.
  if (eos_token_ids.size() == 1)
    c["eos_token_id"] = eos_token_ids[0];
  else
    c["eos_token_id"] = eos_token_ids;
  c["torch_dtype"] = "float32";
  return c;
}

}  // namespace tarnix::runtime
