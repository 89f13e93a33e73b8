// Random Llama models in Hugging Face format, for tests: the same seed and shape give the
// same files, byte for byte.
//
//   auto dir = tmp / "tiny";
//   write_random_llama(dir, {.n_layers = 2, .d_model = 64, .seed = 7});
//   auto model = HookedTransformer::from_pretrained(dir.string());
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/config.h"
#include "runtime/safetensors.h"

namespace tarnix::runtime::testing {

enum class TokenizerKind {
  small_bpe,  // ids 0-255 the bytes, 256 <|begin_of_text|>, 257 <|end_of_text|>,
              // 258 <|start_header_id|>, 259 <|end_header_id|>, 260 <|eot_id|>, then merges
              // (" a".." z", "aa".."zz") and reserved special tokens up to d_vocab (>= 261);
              // a Llama-3 chat template
  llama3,     // the real Llama-3 tokenizer files (d_vocab must be 128256)
};

struct RandomLlamaOptions {
  std::int64_t n_layers = 2;
  std::int64_t d_model = 64;
  std::int64_t n_heads = 4;
  std::int64_t n_key_value_heads = 2;
  std::int64_t d_head = 0;  // 0: d_model / n_heads
  std::int64_t d_mlp = 128;
  std::int64_t d_vocab = 512;
  std::int64_t n_ctx = 2048;
  bool tie_word_embeddings = true;
  bool llama3_rope_scaling = true;  // rope_type "llama3" (factor 32, 1, 4, 8192) as Llama-3.2
  double rope_theta = 500000.0;
  std::string dtype = "F32";  // file dtype: "F32", "BF16" or "F16"
  TokenizerKind tokenizer = TokenizerKind::small_bpe;
  std::uint64_t seed = 0;
  double init_std = 0.02;  // weights ~ N(0, init_std); norm weights ~ 1 + N(0, 0.1)
};

// The config the options describe (bos 128000 / eos 128001 and 128009 for llama3, the small
// tokenizer's ids otherwise).
HookedTransformerConfig random_llama_config(const RandomLlamaOptions& options);

// Hugging Face-named float32 weights drawn from the seed (independent of LibTorch's global
// generator).
StateDict random_llama_weights(const RandomLlamaOptions& options);

// Writes config.json, model.safetensors (in options.dtype), tokenizer.json,
// tokenizer_config.json (with a Llama-3 chat template) and generation_config.json into folder
// (created when missing). Returns folder.
std::filesystem::path write_random_llama(const std::filesystem::path& folder,
                                         const RandomLlamaOptions& options = {});

// The folder with the real Llama-3 tokenizer.json and tokenizer_config.json.
std::filesystem::path llama3_tokenizer_folder();

}  // namespace tarnix::runtime::testing
