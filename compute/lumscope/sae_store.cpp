/*
 * Locates, loads and caches a model's sparse autoencoder and its normalisation statistics, keyed
 * by model id and layer. A load first resolves the layer, then looks in the process-wide state; on
 * a miss it picks the hub or the native route from the model's configuration and stores the
 * result. Hub checkpoints are downloaded once to a local file and have their tensor names and
 * layouts adapted to the SAE's own. Statistics are optional: without a file for them,
 * normalisation passes its input through. A load that throws caches nothing, so the next call
 * tries again.
 */
#include "compute/lumscope/sae_store.h"

#include <torch/cuda.h>

#include <fstream>
#include <vector>

#include "compute/hub/hub.h"
#include "compute/keelyard/keelyard.h"
#include "compute/sae/sae.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/literal.h"
#include "runtime/safetensors.h"
#include "runtime/torch_file.h"

namespace tarnix::compute::lumscope {

namespace {

struct StoreState {
  std::map<CacheKey, SaeHandle> sae_cache;
  // A missing key means the layer was not looked up yet; a key holding nothing means the lookup
  // found no file. That negative answer lasts too: a statistics file added later is not seen
  // through this entry.
  std::map<CacheKey, std::optional<NormStats>> norm_cache;
  // Shares ownership with the cache entry; set when a load for the default model, with no layer
  // given, fills the cache. The field below follows the same rule.
  SaeHandle sae;
  std::optional<NormStats> norm;
};

StoreState& state() {
  // Built on first use, so callers do not depend on the initialisation order of globals in other
  // source files.
  static StoreState s;
  return s;
}

torch::Device device() { return torch::Device(DEVICE()); }

// A non-empty text entry of the configuration.
std::optional<std::string> text_entry(const Record& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The entry of a layer in a map from layer number to a file path, when non-empty.
std::optional<std::string> layer_entry(const Record& config, const char* key, std::optional<int> layer) {
  if (!layer) return std::nullopt;
  auto map = config.find(key);
  if (map == config.end() || !map->is_object()) return std::nullopt;
  // JSON object keys are text, so layer 12 is looked up as "12".
  return text_entry(*map, std::to_string(*layer).c_str());
}

std::int64_t required_int(const Record& config, const char* key) {
  auto it = config.find(key);
  // A number written as text or as a fraction counts as missing, and the error carries the quoted
  // key.
  if (it == config.end() || !it->is_number_integer()) throw KeyError(std::string("'") + key + "'");
  return it->get<std::int64_t>();
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is kept:
// "a/b/x.pt" and "x.pt" both give "x.pt".
std::string file_name_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The hub file of the model into `local`: copied beside and renamed, so that a broken copy is
// never taken for the SAE by a later run.
void download_hub_file(const std::string& model_id, const Record& config, const fs::path& local) {
  diag("[SAE] downloading " + model_id + " weights from HuggingFace...");
  auto repo = text_entry(config, "hf_repo");
  // Repo and file fall back independently, so one may come from each family of keys; the hf_
  // entries win.
  if (!repo) repo = text_entry(config, "neuronpedia_hf_repo");
  auto file = text_entry(config, "hf_file");
  if (!file) file = text_entry(config, "neuronpedia_hf_file");
  if (!repo || !file) throw ValueError("[SAE] no HF repo/file configured for model '" + model_id + "'");
  make_folders(local.parent_path());
  // The hub client shows no progress, so there is no error output to silence.
  fs::path downloaded = hub::hf_hub_download(*repo, *file, keelyard::hub_options(), "model");
  atomic_write_stream(local, [&](const ByteSink& write) {
    std::ifstream in(downloaded, std::ios::binary);
    if (!in) throw RuntimeError("cannot read the downloaded SAE file " + downloaded.string());
    std::vector<char> buffer(1 << 20);
    // The last, short read sets the fail state yet still delivers bytes, hence the gcount test. A
    // file of 2.5 MiB is written as 1, 1 and 0.5 MiB; the read after that yields 0 bytes and ends
    // the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
      write(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    // The loop ends the same way at end of file and on an I/O error; only bad() tells a truncated
    // copy from a complete one.
    if (in.bad()) throw RuntimeError("cannot read the downloaded SAE file " + downloaded.string());
  });
  diag("[SAE] saved to " + local.string());
}

std::int64_t matrix_dim(const runtime::SafetensorsFile& file, const std::string& key, int dim) {
  auto shape = file.shape(key);
  // Also keeps shape[dim] in range, as callers pass 0 or 1.
  if (shape.size() != 2)
    throw ValueError("'" + key + "' in " + file.path().string() + " is not a matrix");
  return shape[dim];
}

std::int64_t hub_feature_count(const runtime::SafetensorsFile& file, const std::string& model_id) {
  // The feature axis depends on the name: encoder.weight is read as [n_features, d_model], W_enc
  // as [d_model, n_features] and W_dec as [n_features, d_model]. An encoder.weight of [16384,
  // 2048] thus gives 16384.
  if (file.contains("encoder.weight")) return matrix_dim(file, "encoder.weight", 0);
  if (file.contains("W_enc")) return matrix_dim(file, "W_enc", 1);
  if (file.contains("W_dec")) return matrix_dim(file, "W_dec", 0);
  throw KeyError("Cannot find encoder weight in SAE checkpoint for " + model_id + ". Keys: " +
                 list_literal(file.names()));
}

// The file's tensors over the SAE's state, by KEY_MAP.
runtime::TensorMap map_hub_state(const runtime::SafetensorsFile& file, const sae::SparseAutoencoder& sae) {
  // Starting from the SAE's own state keeps an entry for tensors the file lacks; those stay at
  // their initial values.
  runtime::TensorMap state = sae.state_dict();
  bool encoder_set = false;
  auto visit = [&](std::string_view file_key, std::string_view sae_key) {
    const std::string key(file_key);
    // Once an encoder tensor has been taken, W_enc no longer replaces it.
    if (!file.contains(key) || (key == "W_enc" && encoder_set)) return;
    torch::Tensor t = file.get(key).to(torch::kFloat32);
    if (key == "encoder.weight" || key == "W_enc") {
      // The SAE holds its encoder as [d_model, n_features], so a tensor with more rows than
      // columns is turned: [16384, 2048] becomes [2048, 16384]. Orientation is judged by shape
      // alone, which relies on there being at least as many features as model dimensions.
      if (t.dim() == 2 && t.size(0) > t.size(1)) t = t.t();
      encoder_set = true;
    }
    // The SAE keeps one decoder row per feature, so a [d_model, n_features] tensor is turned and
    // one already in row form is left alone.
    if ((key == "decoder.weight" || key == "W_dec") && t.sizes() == torch::IntArrayRef{sae.d_model, sae.n_features})
      t = t.t();
    state[std::string(sae_key)] = t;
  };
  for (const auto& [file_key, sae_key] : KEY_MAP) visit(file_key, sae_key);
  // Visited last so that decoder.weight wins over W_dec when a file has both, whatever the order
  // of KEY_MAP.
  visit("decoder.weight", "W_dec");
  return state;
}

std::optional<NormStats> read_norm_stats(const fs::path& path) {
  runtime::TorchValue saved = runtime::load_torch_file(path, device());
  return NormStats{saved.at("mean").tensor().to(device()), saved.at("std").tensor().to(device())};
}

}  // namespace

const std::string& DEVICE() {
  // Decided once per process; later calls return the same choice, so cached tensors and new ones
  // share a device.
  static const std::string device = torch::cuda::is_available() ? "cuda" : "cpu";
  return device;
}

// These accessors return references to the live state, so a held reference shows later loads.
const std::map<CacheKey, SaeHandle>& _sae_cache() { return state().sae_cache; }
const std::map<CacheKey, std::optional<NormStats>>& _norm_cache() { return state().norm_cache; }
const SaeHandle& _sae() { return state().sae; }
const std::optional<NormStats>& _norm() { return state().norm; }

int _resolve_layer(const Record& config, std::optional<int> layer) {
  if (layer) return *layer;
  return static_cast<int>(required_int(config, "sae_layer"));
}

std::string _get_sae_source(const std::string& model_id) {
  // A missing, empty or non-text entry counts as "native".
  return text_entry(keelyard::get_config(model_id), "sae_source").value_or("native");
}

fs::path _get_sae_path(const std::string& model_id) {
  return keelyard::sae_folder(model_id) / keelyard::default_sae_file_name(keelyard::get_config(model_id));
}

fs::path _get_sae_path_for_layer(const std::string& model_id, std::optional<int> layer) {
  Record config = keelyard::get_config(model_id);
  fs::path folder = keelyard::sae_folder(model_id);
  // Made for the user to put the SAE in. A home that cannot take it (read-only, a file in the
  // way) still gets the "SAE not found" error, which says what to do.
  std::error_code cannot_make;
  fs::create_directories(folder, cannot_make);
  if (auto entry = layer_entry(config, "sae_layers", layer)) {
    fs::path candidate = folder / file_name_part(*entry);
    if (fs::exists(candidate)) return candidate;
  }
  // This path may not exist; the caller has to check.
  return folder / keelyard::default_sae_file_name(config);
}

std::optional<fs::path> _get_norm_path_for_layer(const std::string& model_id, std::optional<int> layer) {
  Record config = keelyard::get_config(model_id);
  fs::path folder = keelyard::sae_folder(model_id);
  if (auto entry = layer_entry(config, "norm_layers", layer)) {
    fs::path candidate = folder / file_name_part(*entry);
    if (fs::exists(candidate)) return candidate;
  }
  if (auto norm_path = text_entry(config, "norm_path")) {
    fs::path candidate = folder / file_name_part(*norm_path);
    if (fs::exists(candidate)) return candidate;
  }
  // A configured file that is absent from the folder ends here too, and is treated as having no
  // statistics rather than as an error.
  return std::nullopt;
}

SaeHandle _load_sae_native(const std::string& model_id, std::optional<int> layer) {
  fs::path path = _get_sae_path_for_layer(model_id, layer);
  if (!fs::exists(path))
    throw FileNotFoundError("SAE not found at " + path.string() + ". Run: tarnix sae pull " + model_id +
                            " (when its entry in models.json names SAE files), or put an SAE checkpoint there "
                            "(the SAE trainer's " + path.filename().string() + ")");
  return sae::SparseAutoencoder::load(path, device());
}

SaeHandle _load_sae_from_hf(const std::string& model_id) {
  Record config = keelyard::get_config(model_id);
  fs::path local = _get_sae_path(model_id);
  // An existing local file is used as it is, without asking the hub.
  if (!fs::exists(local)) download_hub_file(model_id, config, local);
  runtime::SafetensorsFile file = runtime::SafetensorsFile::open(local);
  std::int64_t d_model = required_int(config, "d_model");
  // The constructor fixes the tensor shapes, so the feature count must be read from the file
  // before the weights can be loaded.
  auto sae = std::make_shared<sae::SparseAutoencoder>(d_model, hub_feature_count(file, model_id));
  sae->load_state_dict(map_hub_state(file, *sae));
  sae->to(device());
  sae->eval();
  return sae;
}

SaeHandle load_sae(const std::string& model_id, std::optional<int> layer) {
  // The key holds the resolved layer, so with an sae_layer of 1, calls with no layer and with
  // layer 1 share one entry.
  CacheKey key{model_id, _resolve_layer(keelyard::get_config(model_id), layer)};
  auto& s = state();
  auto it = s.sae_cache.find(key);
  if (it == s.sae_cache.end()) {
    std::string source = _get_sae_source(model_id);
    // Any source other than these two names takes the native route.
    SaeHandle sae = source == "neuronpedia" || source == "huggingface" ? _load_sae_from_hf(model_id)
                                                                       : _load_sae_native(model_id, key.second);
    it = s.sae_cache.emplace(key, std::move(sae)).first;
    if (model_id == DEFAULT_MODEL_ID && !layer) s.sae = it->second;
  }
  return it->second;
}

std::optional<NormStats> load_norm(const std::string& model_id, std::optional<int> layer) {
  CacheKey key{model_id, _resolve_layer(keelyard::get_config(model_id), layer)};
  auto& s = state();
  auto it = s.norm_cache.find(key);
  if (it == s.norm_cache.end()) {
    auto path = _get_norm_path_for_layer(model_id, key.second);
    std::optional<NormStats> stats = path ? read_norm_stats(*path) : std::nullopt;
    it = s.norm_cache.emplace(key, std::move(stats)).first;
    if (model_id == DEFAULT_MODEL_ID && !layer) s.norm = it->second;
  }
  return it->second;
}

torch::Tensor normalize(const torch::Tensor& x, const std::string& model_id, std::optional<int> layer) {
  auto stats = load_norm(model_id, layer);
  // Statistics of another width are ignored and x comes back unchanged. Otherwise they broadcast
  // over the last dimension, so one row or many work alike: a value of 10 with mean 2 and std 4
  // becomes 2.
  if (!stats || stats->mean.size(-1) != x.size(-1)) return x;
  return (x - stats->mean) / stats->std;
}

}  // namespace tarnix::compute::lumscope
