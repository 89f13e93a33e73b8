// Helpers for lumscope's tests: a scratch TARNIX_HOME with a model registry, the small random
// fixture model, and random SAE checkpoints. Caches of the module live for the process, so each
// test registers model ids of its own.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "compute/keelyard/keelyard.h"
#include "compute/sae/sae.h"
#include "core/files.h"
#include "core/record.h"
#include "core/testing/temp_dir.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::compute::lumscope::testing {

namespace fs = std::filesystem;

inline constexpr std::int64_t FIXTURE_D_MODEL = 64;
inline constexpr std::int64_t FIXTURE_LAYERS = 3;

// A random 3-layer Llama (d_model 64, the small byte-level tokenizer), written once per process.
inline const fs::path& fixture_model_folder() {
  static tarnix::testing::TempDir dir;
  static const fs::path folder = runtime::testing::write_random_llama(
      dir / "tiny", {.n_layers = FIXTURE_LAYERS, .d_model = FIXTURE_D_MODEL, .seed = 11});
  return folder;
}

inline const runtime::HookedTransformer& fixture_model() {
  static const runtime::HookedTransformer model =
      runtime::HookedTransformer::from_pretrained(fixture_model_folder().string());
  return model;
}

// TARNIX_HOME moved to a new temporary folder whose models.json holds the entries (model id,
// ModelConfig keys); an entry without "path" gets the fixture model's folder. The model service
// reads the new registry.
class ScratchHome {
 public:
  ScratchHome(std::initializer_list<std::pair<std::string, Record>> entries = {}) {
    if (const char* previous = std::getenv("TARNIX_HOME")) previous_ = previous;
    Record models = Record::object();
    for (const auto& [id, entry] : entries) {
      models[id] = entry;
      if (!entry.contains("path")) models[id]["path"] = fixture_model_folder().string();
    }
    atomic_write(home_ / "models.json", dumps(models));
    ::setenv("TARNIX_HOME", home_.path().c_str(), 1);
    keelyard::reload_registry();
  }
  ~ScratchHome() {
    if (previous_)
      ::setenv("TARNIX_HOME", previous_->c_str(), 1);
    else
      ::unsetenv("TARNIX_HOME");
    keelyard::reload_registry();
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const fs::path& path() const { return home_.path(); }
  fs::path sae_folder(const std::string& model_id) const { return home_ / "sae" / model_id; }

 private:
  tarnix::testing::TempDir home_;
  std::optional<std::string> previous_;
};

// A new random SAE, saved as a checkpoint at `file` (folders created).
inline std::shared_ptr<sae::SparseAutoencoder> save_random_sae(const fs::path& file,
                                                               std::int64_t d_model = FIXTURE_D_MODEL,
                                                               std::int64_t n_features = 96) {
  auto sae = std::make_shared<sae::SparseAutoencoder>(d_model, n_features);
  fs::create_directories(file.parent_path());
  sae->save(file);
  return sae;
}

}  // namespace tarnix::compute::lumscope::testing
