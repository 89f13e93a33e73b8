// Fetching the SAE files a model's entry names into its SAE folder. No LibTorch here.
#include <vector>

#include "compute/keelyard/keelyard.h"
#include "compute/keelyard/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/paths.h"

namespace tarnix::compute::keelyard {

namespace {

struct WantedFile {
  std::string repo;
  std::string repo_file;
  std::string local_name;
};

// Null, a non-text value and an empty text all count as absent, which lets callers fall back to
// another key.
std::optional<std::string> text_entry(const Record& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole text is kept.
// "ckpt/a.pt" gives "a.pt"; "ckpt/" gives an empty text, which wanted_files refuses.
std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Where the SAE store looks for the model's checkpoint, for messages: that it is there already,
// or how to put it there.
std::string checkpoint_place(const std::string& model_id, const Record& config) {
  try {
    const fs::path checkpoint = sae_folder(model_id) / default_sae_file_name(config);
    // With an error code, a failed lookup reads as "not there" instead of throwing while the
    // caller's message is being built.
    std::error_code ec;
    if (fs::exists(checkpoint, ec))
      return "its SAE checkpoint " + checkpoint.string() + " exists already, and it is the file lumscope loads";
    return "or put an SAE checkpoint there yourself: " + checkpoint.string() +
           " (the SAE trainer writes one sae_layerN.pt per layer: copy the one of the model's SAE layer)";
  } catch (const KeyError&) {
    // Reached when the entry has neither a usable sae_path nor an integer sae_layer, so no exact
    // file name can be given.
    return "or put the SAE trainer's sae_layerN.pt into " + sae_folder(model_id).string() +
           " yourself (and give the entry \"sae_layer\": N)";
  }
}

std::vector<WantedFile> wanted_files(const std::string& model_id, const Record& config) {
  std::vector<WantedFile> wanted;
  std::string source = config.value("sae_source", "native");
  if (source == "huggingface" || source == "neuronpedia") {
    // Repo and file fall back separately, so an hf_repo may be paired with a neuronpedia_hf_file.
    auto repo = text_entry(config, "hf_repo");
    if (!repo) repo = text_entry(config, "neuronpedia_hf_repo");
    auto file = text_entry(config, "hf_file");
    if (!file) file = text_entry(config, "neuronpedia_hf_file");
    // Stored under the name that default_sae_file_name gives, whatever the file is called in the
    // repo. That call throws KeyError when the entry gives no name.
    if (repo && file) wanted.push_back({*repo, *file, default_sae_file_name(config)});
  }
  // Applies to every sae_source and adds to a file found above. The contains test must come first:
  // [] on a const record needs an existing key.
  if (config.contains("sae_files") && !config["sae_files"].empty()) {
    auto repo = text_entry(config, "sae_repo");
    if (!repo) repo = text_entry(config, "hf_repo");
    if (!repo)
      throw ValueError("model '" + model_id + "' lists \"sae_files\" but names no \"sae_repo\" (or \"hf_repo\") in " +
                       registry_file().string());
    for (const auto& file : config["sae_files"]) wanted.push_back({*repo, file, last_component(file)});
  }
  // The name is joined to the SAE folder: an empty one would mean the folder itself, and ".." its
  // parent.
  for (const auto& w : wanted)
    if (w.local_name.empty() || w.local_name == "." || w.local_name == "..")
      throw ValueError("model '" + model_id + "': '" + w.repo_file + "' gives no usable local file name");
  if (wanted.empty())
    throw ValueError("model '" + model_id + "' names no SAE files to pull: give it \"sae_repo\" and \"sae_files\" "
                     "(native checkpoints), or \"sae_source\": \"huggingface\" with \"hf_repo\" and \"hf_file\", in " +
                     registry_file().string() + "; " + checkpoint_place(model_id, config));
  return wanted;
}

// Beside the target first, then renamed: the SAE store never sees a half-copied file.
void copy_into_place(const fs::path& from, const fs::path& to) {
  // Being in the same folder keeps the rename within one filesystem; the uuid keeps two pulls from
  // sharing a temporary file.
  fs::path temp = to.parent_path() / ("." + to.filename().string() + "." + uuid4() + ".tmp");
  try {
    fs::copy_file(from, temp);
    fs::rename(temp, to);
  } catch (...) {
    // The error code keeps a failed cleanup from replacing the exception that is rethrown.
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
}

}  // namespace

// A non-empty sae_path wins, but only its last component counts. Otherwise sae_layer 8 gives
// "sae_layer8.pt". checkpoint_place relies on the KeyError to choose its other message.
std::string default_sae_file_name(const Record& config) {
  if (auto sae_path = text_entry(config, "sae_path")) return last_component(*sae_path);
  auto layer = config.find("sae_layer");
  if (layer == config.end() || !layer->is_number_integer()) throw KeyError("'sae_layer'");
  return "sae_layer" + std::to_string(layer->get<std::int64_t>()) + ".pt";
}

fs::path sae_folder(const std::string& model_id) {
  fs::path relative(model_id);
  bool bad = model_id.empty() || relative.is_absolute() || model_id.find('\\') != std::string::npos;
  // An empty part comes from a trailing slash, as in "a/". An inner slash is allowed: "org/model"
  // becomes a nested folder.
  for (const auto& part : relative) bad = bad || part == "." || part == ".." || part.empty();
  if (bad) throw ValueError("model id '" + model_id + "' cannot name an SAE folder");
  return tarnix_home() / "sae" / relative;
}

Record sae_pull(const std::string& model_id) {
  fs::path folder = sae_folder(model_id);
  std::vector<WantedFile> wanted = wanted_files(model_id, get_config(model_id));
  // Made only once the id and the entry have passed their checks, so a refused pull creates no
  // folder.
  make_folders(folder);
  Record files = Record::array();
  for (const auto& w : wanted) {
    fs::path local = folder / w.local_name;
    // Existence alone decides: a file already there is neither fetched again nor compared. After a
    // failure midway, a second call therefore skips the files already in place. The value is taken
    // before the copy, so the status tells what was there beforehand.
    bool present = fs::exists(local);
    if (!present) copy_into_place(hub::hf_hub_download(w.repo, w.repo_file, hub_options()), local);
    files.push_back({{"file", w.local_name}, {"path", local.string()}, {"status", present ? "present" : "downloaded"}});
  }
  return Record{{"model_id", model_id}, {"folder", folder.string()}, {"files", files}};
}

}  // namespace tarnix::compute::keelyard
