// make_random_model DIR [shape options]: writes a random Llama in Hugging Face format.
#include <CLI/CLI.hpp>
#include <iostream>

#include "core/errors.h"
#include "runtime/testing/random_llama.h"

// Binds the options straight to the fields of RandomLlamaOptions, settles those that depend on
// each other, and leaves the shape checks to write_random_llama.
int main(int argc, char** argv) {
  using namespace tarnix::runtime::testing;
  RandomLlamaOptions o;
  std::string folder, tokenizer = "small";
  bool untied = false, no_rope_scaling = false;
  CLI::App app{"Write a random Llama model (config.json, model.safetensors, tokenizer files) into DIR"};
  app.add_option("DIR", folder, "Output folder")->required();
  app.add_option("--layers", o.n_layers, "Number of layers")->capture_default_str();
  app.add_option("--d-model", o.d_model, "Hidden size")->capture_default_str();
  app.add_option("--heads", o.n_heads, "Attention heads")->capture_default_str();
  app.add_option("--kv-heads", o.n_key_value_heads, "Key/value heads")->capture_default_str();
  app.add_option("--d-head", o.d_head, "Head size (0: d-model / heads)")->capture_default_str();
  app.add_option("--d-mlp", o.d_mlp, "MLP width")->capture_default_str();
  // The option object is kept because its count() later tells whether --vocab was given; the value
  // alone cannot, as it may equal the default.
  auto* vocab = app.add_option("--vocab", o.d_vocab, "Vocabulary size (default 128256 with --tokenizer llama3)")
                    ->capture_default_str();
  app.add_option("--dtype", o.dtype, "File dtype: F32, BF16 or F16")->capture_default_str();
  app.add_option("--tokenizer", tokenizer, "small or llama3")->check(CLI::IsMember({"small", "llama3"}))->capture_default_str();
  app.add_option("--seed", o.seed, "Random seed")->capture_default_str();
  app.add_option("--init-std", o.init_std, "Standard deviation of the weights")->capture_default_str();
  app.add_flag("--untied", untied, "Separate lm_head instead of tied embeddings");
  app.add_flag("--no-rope-scaling", no_rope_scaling, "Plain rotary frequencies instead of llama3 scaling");
  // The macro returns from main by itself on a parse error or --help, so nothing below runs in
  // those cases.
  CLI11_PARSE(app, argc, argv);
  o.tie_word_embeddings = !untied;
  o.llama3_rope_scaling = !no_rope_scaling;
  o.tokenizer = tokenizer == "llama3" ? TokenizerKind::llama3 : TokenizerKind::small_bpe;
  // Only an omitted --vocab is replaced. An explicit one is kept, so "--tokenizer llama3 --vocab
  // 1000" ends in the ValueError of random_llama_config.
  if (o.tokenizer == TokenizerKind::llama3 && vocab->count() == 0) o.d_vocab = 128256;
  try {
    write_random_llama(folder, o);
  } catch (const std::exception& e) {
    // Reports the error's kind and message on stderr, and the exit status 1 lets scripts notice
    // the failure.
    std::cerr << tarnix::error_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
