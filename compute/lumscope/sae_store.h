// The SAE store: finds, loads and caches the SAE and the normalisation statistics of a
// (model id, layer) pair, and normalises residual-stream activations before they are encoded.
//
// Sources, chosen per model by ModelConfig "sae_source":
//   native (any value but the two below; "native" when absent): an SaeCheckpoint file in the
//     model SAE folder, read with SparseAutoencoder::load;
//   hub ("huggingface", "neuronpedia"): one safetensors file per model, downloaded once through
//     the hub client into the model SAE folder (under the native default name), whose tensors
//     are mapped onto a new SparseAutoencoder through KEY_MAP.
// Statistics (NormStats) come only from files that the ModelConfig names ("norm_layers",
// "norm_path"): PyTorch files holding at least "mean" and "std" (what torch.save writes).
//
// Model SAE folder: keelyard::sae_folder, $TARNIX_HOME/sae/MODEL_ID with the caller's id
// unresolved; an id that would reach outside $TARNIX_HOME/sae is a ValueError.
//
// Layer resolution (load_sae, load_norm and every caller in this module): `layer` when given
// (0 is a layer), else the ModelConfig's "sae_layer"; a configuration without it is a KeyError.
// Every operation asks the model service for the configuration on every call.
//
// Caches are keyed by (model id as given, resolved layer), filled on first use, never evicted;
// a failed load stores nothing. Nothing here is thread-safe: calls run on the caller's thread.
#pragma once
#include <torch/types.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/record.h"

namespace tarnix::compute::sae {
class SparseAutoencoder;
}

namespace tarnix::compute::lumscope {

namespace fs = std::filesystem;

inline constexpr const char* DEFAULT_MODEL_ID = "llama-3.2-1b";

// "cuda" when LibTorch sees a CUDA device at load, else "cpu". Every SAE and statistics tensor
// the store hands out lives there.
const std::string& DEVICE();

// An SAE owned by the store's cache: the same key always gives the same handle.
using SaeHandle = std::shared_ptr<sae::SparseAutoencoder>;

// Per-dimension mean and standard deviation of one layer's residual stream, on DEVICE.
struct NormStats {
  torch::Tensor mean;
  torch::Tensor std;
};

using CacheKey = std::pair<std::string, int>;  // (model id as given, resolved layer)

// Module state the host may read.
const std::map<CacheKey, SaeHandle>& _sae_cache();
const std::map<CacheKey, std::optional<NormStats>>& _norm_cache();  // absence is cached too
// Set when load_sae / load_norm fill the entry of "llama-3.2-1b" with no layer given; nullptr /
// nothing before. Nothing in the engine reads them.
const SaeHandle& _sae();
const std::optional<NormStats>& _norm();

// Hub file key -> SAE state key, visited in this order ("decoder.weight" -> "W_dec" is read
// after them). A later row overwrites an earlier one with the same SAE key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> KEY_MAP{{
    {"encoder.weight", "W_enc"},
    {"encoder.bias", "b_enc"},
    {"W_enc", "W_enc"},
    {"b_enc", "b_enc"},
    {"W_dec", "W_dec"},
    {"b_dec", "b_dec"},
    {"b_pre", "b_pre"},
}};

SaeHandle load_sae(const std::string& model_id = DEFAULT_MODEL_ID, std::optional<int> layer = std::nullopt);
std::optional<NormStats> load_norm(const std::string& model_id = DEFAULT_MODEL_ID,
                                   std::optional<int> layer = std::nullopt);
// (x - mean) / std over the last dimension, as a new tensor; x itself when the layer has no
// statistics or their width differs from x's last dimension. No epsilon is added to std.
torch::Tensor normalize(const torch::Tensor& x, const std::string& model_id = DEFAULT_MODEL_ID,
                        std::optional<int> layer = std::nullopt);

// `layer`, else config["sae_layer"] (KeyError "'sae_layer'" when absent).
int _resolve_layer(const Record& config, std::optional<int> layer);

// ModelConfig "sae_source", "native" when absent.
std::string _get_sae_source(const std::string& model_id);
// The model's default SAE file: the folder joined with the last "/" component of "sae_path",
// else "sae_layer" + sae_layer + ".pt". Creates nothing.
fs::path _get_sae_path(const std::string& model_id);
// Creates the model SAE folder; the existing file of the layer's "sae_layers" entry (last path
// component, inside the folder), else _get_sae_path.
fs::path _get_sae_path_for_layer(const std::string& model_id, std::optional<int> layer = std::nullopt);
// The existing file of the layer's "norm_layers" entry, else of "norm_path", else nothing.
// Creates nothing.
std::optional<fs::path> _get_norm_path_for_layer(const std::string& model_id,
                                                 std::optional<int> layer = std::nullopt);

// FileNotFoundError "SAE not found at PATH. Run: tarnix sae pull MODEL_ID (when ...), or put an
// SAE checkpoint there (...)" when the file is missing.
SaeHandle _load_sae_native(const std::string& model_id, std::optional<int> layer = std::nullopt);
// The model's one hub file (the layer plays no part), downloaded when the local copy is
// missing: prints "[SAE] downloading MODEL_ID weights from HuggingFace..." and, once copied,
// "[SAE] saved to PATH". ValueError when no repository or file is configured; KeyError
// "'d_model'" without d_model; KeyError listing the file's keys when it holds no encoder
// ("encoder.weight", "W_enc") or decoder ("W_dec") weight.
SaeHandle _load_sae_from_hf(const std::string& model_id);

}  // namespace tarnix::compute::lumscope
