// The model service: the registry of known models (ModelConfig per model id) and the one model
// it holds loaded.
//
// Registry: built-in entries "llama-3.2-1b" and "llama-3.2-3b", merged key by key with
// $TARNIX_HOME/models.json, a JSON object from model id to an object of ModelConfig keys:
//   {"tiny": {"path": "/data/tiny-llama", "hf_name": "org/tiny", "d_model": 64,
//             "sae_layer": 2, "sae_source": "native"}}
// A file entry for a built-in id changes only the keys it names (null removes one); a new id
// adds an entry. Keys the service and its callers read (other keys are kept and returned):
//   hf_name      text     hub repository of the weights; also resolves to the id
//   path         text     local Hugging Face folder with the weights ("~" expanded; relative to
//                         the folder of models.json); wins over hf_name for loading
//   embedding    bool     an embedding model (custom evals score by embedding similarity)
//   d_model, n_layers, sae_layer                                integers
//   sae_source ("native" when absent; "huggingface", "neuronpedia"), sae_path, norm_path,
//   hf_repo, hf_file, neuronpedia_hf_repo, neuronpedia_hf_file, neuronpedia_slug   texts
//   sae_layers, norm_layers   maps from layer number to a file path
//   sae_repo     text     hub repository holding native SAE files (else hf_repo)
//   sae_files    list     repository paths of native SAE and statistics files; `sae_pull`
//                         downloads each into the model's SAE folder under its last component
// The file is read once, at the first registry lookup, and kept for the process (callers rely
// on the same map on every call). A file that is not JSON, not an object of objects, or has a
// key of the wrong kind is a ValueError naming the file.
//
// Loading: one model is held at a time. load_model of the held key returns it with no work;
// of another key, the service first lets go of the held model and then builds the new one, so
// the old one is freed as soon as no caller still holds its handle (handles are shared
// pointers: a caller's handle stays valid however long it keeps it). Models are built on
// "cuda" in bfloat16 when a CUDA device is available, else on "cpu" in float32, from the
// entry's "path" when set, else from the hub snapshot of "hf_name" (the Hugging Face cache,
// with no request when the cache holds it; else a download through the hub client).
//
// Loading this library also installs the runtime's model resolver, so that
// HookedTransformer::from_pretrained("org/name") (or a registry id) finds the weights the same
// way. The service is not thread-safe; every operation runs on the caller's thread.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/hub/hub.h"
#include "core/record.h"

namespace tarnix::host {
class Session;
class Settings;
}  // namespace tarnix::host

namespace tarnix::runtime {
class HookedTransformer;
}

namespace tarnix::compute::keelyard {

inline constexpr const char* DEFAULT_MODEL_ID = "llama-3.2-1b";

using ModelHandle = std::shared_ptr<runtime::HookedTransformer>;

// The settings the service reaches the hub with (HF_ENDPOINT, HF_TOKEN, HF_HOME, ...). The
// host calls it with its settings; until then the hub's defaults apply (public hub,
// ~/.cache/huggingface/hub, no token). model_arg and the service's operations call it with
// their session's settings.
void configure(const host::Settings& settings);
const hub::HubOptions& hub_options();

// The ModelConfig of a model id or of a registered hub name; ValueError for an unknown one.
Record get_config(const std::string& model_id);

// The held model when it is model_key's (a key or a registered hub name), else the newly
// built one (see Loading above). ValueError for an unknown key; FileNotFoundError when its
// weights cannot be found; the runtime's errors for weights that do not fit.
ModelHandle load_model(const std::string& model_key = DEFAULT_MODEL_ID);

// The held model, whatever its id, or nullptr.
ModelHandle get_loaded_model();
// The id of the held model, or nothing.
std::optional<std::string> loaded_model_id();

// A known key gives itself; a hub name that an entry's "hf_name" equals gives that entry's key
// (the first such entry in registry order); anything else is a ValueError.
std::string resolve_model_id(const std::string& model_id);

// The entry's "embedding" flag (false when absent); ValueError for an unknown id.
bool is_embedding_model(const std::string& model_id);

// Every known model id: the built-ins, then the file's new ids in file order.
std::vector<std::string> list_models();

// Forgets the held model and reads models.json again at the next lookup (tests, long-lived
// hosts after an edit of the file).
void reload_registry();

// For operation tables: args["model_id"] (default_id when absent or null) and the service's
// model for it. Keep the handle for the whole call.
std::string model_id_arg(const Record& args, const std::string& default_id = DEFAULT_MODEL_ID);
ModelHandle model_arg(const Record& args, host::Session& session, const std::string& default_id = DEFAULT_MODEL_ID);

// The model's SAE folder, $TARNIX_HOME/sae/MODEL_ID, the id taken unresolved; creates nothing.
// Ids come from tool arguments, so one that would name a folder outside $TARNIX_HOME/sae
// (empty, absolute, "." or ".." parts, backslashes) is a ValueError.
std::filesystem::path sae_folder(const std::string& model_id);

// The name of a model's default SAE file in that folder: the last component of "sae_path",
// else "sae_layer" + sae_layer + ".pt" (KeyError "'sae_layer'" when that is missing or not
// an integer).
std::string default_sae_file_name(const Record& config);

// Downloads the SAE files that model_id's entry names into $TARNIX_HOME/sae/MODEL_ID/: for the
// hub sources ("huggingface", "neuronpedia") the repository file hf_repo/hf_file (else the
// neuronpedia_ pair), stored under the SAE store's local name (the last component of sae_path,
// else "sae_layer" + sae_layer + ".pt"); and each of "sae_files" from "sae_repo" (else
// hf_repo), stored under its last path component. A file already in the folder is kept as it
// is. Returns {"model_id", "folder", "files": [{"file", "path", "status": "downloaded" |
// "present"}]}. ValueError when the entry names no SAE file, naming the keys to add.
Record sae_pull(const std::string& model_id);

}  // namespace tarnix::compute::keelyard
