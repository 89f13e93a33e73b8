/*
 * Works out where the trainer's files lie, which device it uses and which settings it runs with.
 * SAE_DIR and DEVICE are found once and kept for the life of the process, while settings_from
 * builds a fresh TrainerSettings whose folders the chunk, norm and save paths are built from.
 */
#include "compute/dictforge/dictforge.h"

#include <dlfcn.h>
#include <torch/cuda.h>

#include <algorithm>
#include <map>

#include "core/errors.h"
#include "host/session.h"

namespace tarnix::compute::dictforge {

namespace {

// Asks the loader which binary holds this very function, so the result is the folder of this
// library and not the working directory. The name may be relative, hence the absolute path before
// links are resolved.
fs::path library_folder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&library_folder), &info) == 0 || !info.dli_fname)
    throw RuntimeError("dictforge: cannot find the folder of its own library");
  return fs::weakly_canonical(fs::absolute(info.dli_fname)).parent_path();
}

// 18 digits at most stay below the int64 limit of about 9.2e18, so stoll cannot overflow. Signs,
// spaces and forms such as "1e6" fail the digit test, become 0 and are refused together with a
// real 0.
std::int64_t positive_setting(const std::string& name, const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 18 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const std::int64_t value = digits ? std::stoll(text) : 0;
  if (value <= 0) throw ValueError("setting " + name + " must be a positive integer, not '" + text + "'");
  return value;
}

}  // namespace

const fs::path& SAE_DIR() {
  static const fs::path dir = library_folder() / "sae";
  return dir;
}

fs::path ACTS_DIR() { return SAE_DIR() / "acts"; }

const std::string& DEVICE() {
  static const std::string device = torch::cuda::is_available() ? "cuda" : "cpu";
  return device;
}

TrainerSettings settings_from(const host::Settings& settings) {
  TrainerSettings s;
  // A setting that is absent leaves the default in s; one that is present but empty is an error
  // and not a way to ask for the default.
  auto text = [&](const char* name, auto apply) {
    if (auto value = settings.get(name)) {
      if (value->empty()) throw ValueError(std::string("setting ") + name + " is empty");
      apply(*value);
    }
  };
  text("DICTFORGE_SAE_DIR", [&](const std::string& v) { s.sae_dir = v; });
  text("DICTFORGE_CORPUS_ID", [&](const std::string& v) { s.corpus_id = v; });
  text("DICTFORGE_ROWS_URL", [&](const std::string& v) { s.rows_url = v; });
  // The pointers lead into s, so the map is of use only while s is being filled here.
  const std::map<std::string, std::int64_t*> sizes = {
      {"DICTFORGE_N_FEATURES", &s.n_features},       {"DICTFORGE_D_MODEL", &s.d_model},
      {"DICTFORGE_BATCH_SIZE", &s.batch_size},       {"DICTFORGE_N_TOKENS", &s.n_tokens},
      {"DICTFORGE_SEQ_LEN", &s.seq_len},             {"DICTFORGE_COLLECT_BATCH", &s.collect_batch},
      {"DICTFORGE_CHUNK_SIZE", &s.chunk_size},       {"DICTFORGE_SAVE_EVERY", &s.save_every},
      {"DICTFORGE_LOG_EVERY", &s.log_every}};
  for (const auto& [name, field] : sizes)
    text(name.c_str(), [&](const std::string& v) { *field = positive_setting(name, v); });
  text("DICTFORGE_N_LAYERS", [&](const std::string& v) { s.n_layers = static_cast<int>(positive_setting("DICTFORGE_N_LAYERS", v)); });
  text("DICTFORGE_EPOCHS", [&](const std::string& v) { s.epochs = static_cast<int>(positive_setting("DICTFORGE_EPOCHS", v)); });
  return s;
}

// The underscore after the number keeps layer 1 from matching chunk_layer12_ files.
bool is_chunk_name(int layer, std::string_view name) {
  const std::string prefix = "chunk_layer" + std::to_string(layer) + "_";
  return name.size() >= prefix.size() + 3 && name.starts_with(prefix) && name.ends_with(".pt");
}

// A folder that is missing or cannot be opened gives an empty list, not an error. Names are sorted
// as text, so _10 comes before _2 unless the numbers are padded to one width.
std::vector<fs::path> chunk_paths(int layer, const TrainerSettings& s) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::directory_iterator it(s.acts_dir(), ec), end; !ec && it != end; it.increment(ec))
    if (is_chunk_name(layer, it->path().filename().string()) && it->is_regular_file()) paths.push_back(it->path());
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return paths;
}

// Lies beside the chunk files, but its prefix keeps it out of chunk_paths.
fs::path norm_cache_path(int layer, const TrainerSettings& s) {
  return s.acts_dir() / ("norm_layer" + std::to_string(layer) + ".pt");
}

fs::path sae_save_path(int layer, const TrainerSettings& s) {
  return s.sae_dir / ("sae_layer" + std::to_string(layer) + ".pt");
}

}  // namespace tarnix::compute::dictforge
