// SAE training (module tarnix.compute.dictforge): collects the residual stream of chosen layers
// from a streamed corpus into chunk files, computes per-layer normalisation statistics and trains
// one sparse autoencoder per layer. Every step leaves files behind and resumes from them.
//
// Sizes and places come from one TrainerSettings object whose defaults are the module's
// constants below; printed lines and file names follow the settings in force, so that tests and
// small runs use small ones. The host builds it from its settings (settings_from): DICTFORGE_SAE_DIR,
// DICTFORGE_CORPUS_ID, DICTFORGE_ROWS_URL and, for small runs, DICTFORGE_N_LAYERS, _N_FEATURES,
// _D_MODEL, _BATCH_SIZE, _N_TOKENS, _SEQ_LEN, _COLLECT_BATCH, _CHUNK_SIZE, _SAVE_EVERY, _EPOCHS,
// _LOG_EVERY (positive integers).
//
// Training files ({layer}, {index} in plain decimal):
//   ACTS_DIR/chunk_layer{layer}_{index}.pt   one tensor [rows, D_MODEL] in the model's dtype
//   ACTS_DIR/norm_layer{layer}.pt            {"mean": float32 [D_MODEL], "std": float32 [D_MODEL]}
//   SAE_DIR/sae_layer{layer}.pt              the SAE class's checkpoint
// All are PyTorch files (torch.load(path, weights_only=True) opens them), written atomically:
// beside the target, then renamed, so a crash or a full disk never leaves a short chunk or
// checkpoint under its final name (the temporary name ends in ".tmp-..." and matches no chunk
// pattern). lumscope's SAE store reads the statistics and the checkpoint once they are copied
// into a model's SAE folder and named in its ModelConfig.
//
// Choices where the documents leave room:
// - SAE_DIR defaults to "sae" beside this library; a setting moves it (an installed library's
//   folder is not writable), and ACTS_DIR is always SAE_DIR/acts.
// - A resumed collection numbers its first new file with the count of existing files; when that
//   number (or a later one) already names a file, because a lower-numbered file was removed by
//   hand, it takes the next number that names none: no file is ever overwritten.
// - compute_norm and train_layer for a layer without chunk files raise FileNotFoundError naming
//   ACTS_DIR, and write nothing.
// - Collection checks that the activation width equals D_MODEL (ValueError otherwise), so that a
//   mismatch shows at once instead of at training.
// - Every file is checked when read, before anything of its declared size is allocated, with a
//   ValueError naming it: a chunk is [1 to CHUNK_SIZE rows, D_MODEL] of finite values (an empty
//   chunk is an error); statistics are "mean" and "std" of D_MODEL finite entries with std at
//   least 1e-06. Statistics that come out non-finite are not written.
// - A training step whose loss is not finite stops train_layer with a ValueError, and no
//   checkpoint is saved unless every weight of the SAE is finite (ValueError otherwise): the
//   file marks the layer as trained, so a NaN one would stay for good.
// - A write killed part way (a file-size limit, a crash) leaves its temporary "NAME.tmp-..."
//   behind; collection, statistics and training remove their own stale ones when they start.
//   Two trainers working on the same layer at once are not supported.
// - Chunk order and row order come from one std::mt19937_64 seeded from std::random_device, so
//   two trainings differ; the SAE's initial weights come from LibTorch's generator.
// - The sparsity term is mean(f) rather than mean(|f|): the SAE's activations are never negative
//   (ReLU), so value and gradient are the same, without a full [B, N_FEATURES] pass for |f|.
#pragma once
#include <torch/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::host {
class Settings;
}
namespace tarnix::runtime {
class HookedTransformer;
}

namespace tarnix::compute::dictforge {

namespace fs = std::filesystem;

inline constexpr const char* MODEL_NAME = "meta-llama/Llama-3.2-1B-Instruct";
inline constexpr int N_LAYERS = 16;
inline constexpr std::int64_t N_FEATURES = 32768;
inline constexpr std::int64_t D_MODEL = 2048;
inline constexpr double L1_COEFF = 10.0;
inline constexpr double LR = 0.0001;
inline constexpr std::int64_t BATCH_SIZE = 4096;
inline constexpr std::int64_t N_TOKENS = 2000000;
inline constexpr std::int64_t SEQ_LEN = 64;
inline constexpr std::int64_t COLLECT_BATCH = 32;
inline constexpr std::int64_t CHUNK_SIZE = 100000;
inline constexpr std::int64_t SAVE_EVERY = 2000;
inline constexpr int N_EPOCHS = 10;
inline constexpr std::int64_t LOG_EVERY = 200;        // steps between progress lines
inline constexpr std::int64_t B_PRE_ROWS = 10000;     // rows of the first chunk that set b_pre
inline constexpr std::size_t DOC_CHARS = 1000;        // code points taken from each document
inline constexpr double STD_FLOOR = 1e-06;
// The public OpenWebText corpus on the dataset hub, and the hub's dataset rows service.
inline constexpr const char* DEFAULT_CORPUS_ID = "Skylion007/openwebtext";
inline constexpr const char* DEFAULT_ROWS_URL = "https://datasets-server.huggingface.co";

// The folder "sae" beside this module's library; ACTS_DIR() is SAE_DIR() / "acts".
const fs::path& SAE_DIR();
fs::path ACTS_DIR();
// "cuda" when LibTorch sees a CUDA device when the module loads, else "cpu".
const std::string& DEVICE();

struct TrainerSettings {
  fs::path sae_dir = SAE_DIR();
  std::string corpus_id = DEFAULT_CORPUS_ID;
  std::string rows_url = DEFAULT_ROWS_URL;
  std::string device = DEVICE();
  std::string model_name = MODEL_NAME;  // what the command builds
  int n_layers = N_LAYERS;
  std::int64_t n_features = N_FEATURES;
  std::int64_t d_model = D_MODEL;
  double l1_coeff = L1_COEFF;
  double lr = LR;
  std::int64_t batch_size = BATCH_SIZE;
  std::int64_t n_tokens = N_TOKENS;
  std::int64_t seq_len = SEQ_LEN;
  std::int64_t collect_batch = COLLECT_BATCH;
  std::int64_t chunk_size = CHUNK_SIZE;
  std::int64_t save_every = SAVE_EVERY;
  int epochs = N_EPOCHS;
  std::int64_t log_every = LOG_EVERY;
  std::int64_t b_pre_rows = B_PRE_ROWS;
  std::size_t doc_chars = DOC_CHARS;
  bool progress = false;  // a progress bar on standard error (the command sets it on a terminal)

  fs::path acts_dir() const { return sae_dir / "acts"; }
};

// The defaults with the host's DICTFORGE_* settings applied; ValueError naming a setting whose
// value is not a positive integer (sizes) or is empty.
TrainerSettings settings_from(const host::Settings& settings);

// Paths in ACTS_DIR named "chunk_layer{layer}_*.pt" (regular files), sorted by their text (chunk
// 10 before chunk 2); empty when the folder is missing.
std::vector<fs::path> chunk_paths(int layer, const TrainerSettings& s = {});
// Whether a file name is one of the layer's chunk names, "chunk_layer{layer}_*.pt".
bool is_chunk_name(int layer, std::string_view name);
fs::path norm_cache_path(int layer, const TrainerSettings& s = {});
fs::path sae_save_path(int layer, const TrainerSettings& s = {});

// Collects n_tokens residual-stream rows of blocks.{layer}.hook_resid_post into chunk files,
// resuming after the files already there (each counts as chunk_size rows).
void collect_activations(runtime::HookedTransformer& model, int layer, const TrainerSettings& s = {});

// (mean, std) of the layer's chunk rows, float32 [d_model] on the CPU, cached in
// norm_cache_path(layer); std is population, floored at 1e-06.
std::pair<torch::Tensor, torch::Tensor> compute_norm(int layer, const TrainerSettings& s = {});

// Trains the layer's SAE into sae_save_path(layer) unless that file exists.
void train_layer(int layer, const TrainerSettings& s = {});

}  // namespace tarnix::compute::dictforge
