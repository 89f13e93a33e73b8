// make_lumscope_demo HOME: a scratch TARNIX_HOME for the bundled inspection demo. It holds a
// small random Llama ("tiny-demo": 4 layers, d_model 64, the real Llama-3 tokenizer when the
// setup script fetched it, else the small byte-level one), a random SAE of 512 features at
// layer 2, and the models.json that registers them (with a hub name, which the fine-tune
// comparison builds its second model from). Nothing in it is trained: the features mean
// nothing, the inspection machinery is real. Both are seeded: every clone gets the same demo.
#include <torch/utils.h>

#include <iostream>

#include "compute/sae/sae.h"
#include "core/errors.h"
#include "core/files.h"
#include "runtime/testing/random_llama.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace tarnix;
  if (argc != 2) {
    std::cerr << "usage: make_lumscope_demo HOME\n";
    return 2;
  }
  try {
    const fs::path home = argv[1];
    runtime::testing::RandomLlamaOptions o{.n_layers = 4, .d_model = 64, .d_mlp = 256, .seed = 2024};
    if (fs::exists(runtime::testing::llama3_tokenizer_folder() / "tokenizer.json")) {
      o.tokenizer = runtime::testing::TokenizerKind::llama3;
      o.d_vocab = 128256;
    }
    runtime::testing::write_random_llama(home / "models/tiny-demo", o);
    fs::create_directories(home / "sae/tiny-demo");
    torch::manual_seed(o.seed);
    compute::sae::SparseAutoencoder(64, 512).save(home / "sae/tiny-demo/sae_layer2.pt");
    atomic_write(home / "models.json",
                 R"({"tiny-demo": {"path": "models/tiny-demo", "hf_name": "tarnix/tiny-demo", "d_model": 64, )"
                 R"("n_layers": 4, "sae_layer": 2}})" "\n");
  } catch (const std::exception& e) {
    std::cerr << error_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
