// Loading and holding models, and the runtime's hub-name resolver.
#include "compute/keelyard/keelyard.h"

#include <torch/cuda.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "compute/keelyard/registry.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/paths.h"
#include "host/session.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::keelyard {

namespace {

struct Held {
  std::string key;
  ModelHandle model;
};

Held& held() {
  static Held h;
  return h;
}

std::optional<hub::HubOptions>& configured_hub() {
  static std::optional<hub::HubOptions> options;
  return options;
}

std::optional<std::string> text_entry(const Record& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A message, then another sentence: the first ends with a full stop unless it ends a sentence
// already (the network's and the hub's messages do not).
std::string then(const std::string& message, const std::string& sentence) {
  const bool ended = !message.empty() && std::string_view(".!?").find(message.back()) != std::string_view::npos;
  return message + (ended ? " " : ". ") + sentence;
}

// The hub snapshot of a model, with the next step in the message when it cannot be had: the
// error keeps its kind (offline and missing files are FileNotFoundErrors, the network's
// failures RuntimeErrors).
fs::path snapshot(const std::string& hf_name, const std::string& key) {
  const std::string next = "To use it: download it while online (tarnix model info " + hf_name +
                           ", or Python's huggingface-cli download " + hf_name + "), or set \"path\" of '" + key +
                           "' in " + registry_file().string() + " to a local Hugging Face folder.";
  try {
    return hub::download_model(hf_name, hub_options());
  } catch (const FileNotFoundError& e) {
    throw FileNotFoundError(then(e.what(), next));
  } catch (const RuntimeError& e) {
    throw RuntimeError(then(e.what(), next));
  }
}

// The local folder of a registered model: its "path", else the hub snapshot of its "hf_name".
fs::path weights_folder(const std::string& key) {
  Record config = get_config(key);
  if (auto path = text_entry(config, "path")) {
    fs::path folder = expand_user(*path);
    if (folder.is_relative()) folder = registry_file().parent_path() / folder;
    if (!fs::is_directory(folder))
      throw FileNotFoundError("model '" + key + "': its folder " + folder.string() + " (\"path\" in " +
                              registry_file().string() + ") does not exist");
    return folder;
  }
  if (auto hf_name = text_entry(config, "hf_name")) return snapshot(*hf_name, key);
  throw ValueError("model '" + key + "' has neither \"path\" nor \"hf_name\" in " + registry_file().string());
}

runtime::FromPretrainedOptions build_options() {
  runtime::FromPretrainedOptions options;
  if (torch::cuda::is_available()) {
    options.device = torch::kCUDA;
    options.dtype = torch::kBFloat16;
  }
  return options;
}

// Names the runtime cannot open as a folder: a registry id or hub name, else a hub repository.
fs::path resolve_weights(const std::string& name) {
  std::string key;
  try {
    key = resolve_model_id(name);
  } catch (const ValueError&) {
    try {
      return hub::download_model(name, hub_options());
    } catch (const ValueError& e) {
      throw FileNotFoundError("no local folder, registered model or hub repository named '" + name + "' (" +
                              e.what() + ")");
    }
  }
  return weights_folder(key);
}

[[maybe_unused]] const bool resolver_installed = (runtime::set_model_resolver(resolve_weights), true);

}  // namespace

void configure(const host::Settings& settings) { configured_hub() = hub::HubOptions::from_settings(settings); }

const hub::HubOptions& hub_options() {
  auto& options = configured_hub();
  if (!options) options = hub::HubOptions::from_settings(host::Settings{});
  return *options;
}

ModelHandle load_model(const std::string& model_key) {
  std::string key = resolve_model_id(model_key);
  Held& h = held();
  if (h.model && h.key == key) return h.model;
  h = Held{};  // let go of the old model before the new one takes memory
  fs::path folder = weights_folder(key);
  const bool progress = hub_options().progress;
  const auto start = std::chrono::steady_clock::now();
  if (progress) note("[model] loading '" + key + "' from " + folder.string() + " ...");
  auto model = std::make_shared<runtime::HookedTransformer>(
      runtime::HookedTransformer::from_pretrained(folder.string(), build_options()));
  if (progress) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    note("[model] '" + key + "' loaded in " + seconds + " s");
  }
  h = Held{key, model};
  return model;
}

ModelHandle get_loaded_model() { return held().model; }

std::optional<std::string> loaded_model_id() {
  if (!held().model) return std::nullopt;
  return held().key;
}

void reload_registry() {
  held() = Held{};
  forget_registry();
}

std::string model_id_arg(const Record& args, const std::string& default_id) {
  return host::string_arg(args, "model_id", default_id);
}

ModelHandle model_arg(const Record& args, host::Session& session, const std::string& default_id) {
  configure(session.settings);
  return load_model(model_id_arg(args, default_id));
}

}  // namespace tarnix::compute::keelyard
