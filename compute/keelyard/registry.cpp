// The model registry: built-in entries merged with $TARNIX_HOME/models.json. No LibTorch here.
#include "compute/keelyard/registry.h"

#include <algorithm>
#include <array>

#include "core/errors.h"
#include "core/files.h"
#include "core/literal.h"
#include "core/paths.h"

namespace tarnix::compute::keelyard {

namespace {

Record builtin_entries() {
  return Record{
      {"llama-3.2-1b",
       {{"hf_name", "meta-llama/Llama-3.2-1B-Instruct"},
        {"d_model", 2048},
        {"n_layers", 16},
        {"sae_source", "native"},
        {"sae_layer", 8}}},
      {"llama-3.2-3b",
       {{"hf_name", "meta-llama/Llama-3.2-3B-Instruct"},
        {"d_model", 3072},
        {"n_layers", 28},
        {"sae_source", "native"},
        {"sae_layer", 14}}},
  };
}

// Adding a kind means a case in both has_kind and kind_name; a value without one fails has_kind
// and prints an empty name.
enum class Kind { text, integer, flag, text_map, text_list };

struct KnownKey {
  const char* name;
  Kind kind;
};

// The only keys check_entry looks at: a key of models.json that is not listed here is merged
// without a type check.
constexpr std::array KNOWN_KEYS = {
    KnownKey{"hf_name", Kind::text},          KnownKey{"path", Kind::text},
    KnownKey{"embedding", Kind::flag},        KnownKey{"d_model", Kind::integer},
    KnownKey{"n_layers", Kind::integer},      KnownKey{"sae_layer", Kind::integer},
    KnownKey{"sae_source", Kind::text},       KnownKey{"sae_path", Kind::text},
    KnownKey{"norm_path", Kind::text},        KnownKey{"hf_repo", Kind::text},
    KnownKey{"hf_file", Kind::text},          KnownKey{"neuronpedia_hf_repo", Kind::text},
    KnownKey{"neuronpedia_hf_file", Kind::text}, KnownKey{"neuronpedia_slug", Kind::text},
    KnownKey{"sae_layers", Kind::text_map},   KnownKey{"norm_layers", Kind::text_map},
    KnownKey{"sae_repo", Kind::text},         KnownKey{"sae_files", Kind::text_list},
};

// An integer must be written as one: 16 passes, 16.0 is a real and fails. An empty map or list
// passes, since all_of holds over no elements.
bool has_kind(const Record& value, Kind kind) {
  switch (kind) {
    case Kind::text: return value.is_string();
    case Kind::integer: return value.is_number_integer();
    case Kind::flag: return value.is_boolean();
    case Kind::text_map:
      return value.is_object() && std::all_of(value.begin(), value.end(), [](const Record& v) { return v.is_string(); });
    case Kind::text_list:
      return value.is_array() && std::all_of(value.begin(), value.end(), [](const Record& v) { return v.is_string(); });
  }
  return false;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::text: return "a text";
    case Kind::integer: return "an integer";
    case Kind::flag: return "true or false";
    case Kind::text_map: return "a map of texts";
    case Kind::text_list: return "a list of texts";
  }
  return "";
}

// Null passes for every listed key because merge_into reads it as "remove this key". The type test
// comes first, so json_integer only sees integers.
void check_entry(const fs::path& file, const std::string& id, const Record& entry) {
  if (!entry.is_object()) throw ValueError(file.string() + ": the entry '" + id + "' must be a JSON object");
  for (const auto& key : KNOWN_KEYS) {
    auto it = entry.find(key.name);
    if (it != entry.end() && !it->is_null() && !has_kind(*it, key.kind))
      throw ValueError(file.string() + ": \"" + key.name + "\" of '" + id + "' must be " + kind_name(key.kind));
    if (it != entry.end() && !it->is_null() && key.kind == Kind::integer)  // sizes and layer numbers
      json_integer(*it, file.string() + ": \"" + key.name + "\" of '" + id + "'", 0, INT32_MAX);
  }
}

// The merge is one level deep: a map such as "sae_layers" is replaced whole. On the built-in
// llama-3.2-1b, {"n_layers": null, "sae_layer": 10} removes n_layers, turns 8 into 10 and leaves
// d_model at 2048.
void merge_into(Record& target, const Record& changes) {
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) target.erase(key);
    else target[key] = value;
  }
}

// 4 << 20 is 4,194,304 bytes, or 4 MiB.
constexpr std::uintmax_t kMaxRegistryBytes = 4 << 20;

struct Registry {
  Record entries = builtin_entries();
  fs::path file;
};

Registry load_registry() {
  Registry registry;
  // Set before the early return, so that registry_file and the unknown-id message can name the
  // file even when it does not exist.
  registry.file = tarnix_home() / "models.json";
  if (!fs::exists(registry.file)) return registry;
  // A registry is a few entries: a FIFO or a link to a device where it should be is refused.
  const std::string text = read_regular_file(registry.file, kMaxRegistryBytes, "model registry");
  Record document;
  try {
    document = parse_json_as<Record>(text, registry.file.string());
  } catch (const std::exception& e) {
    throw ValueError(registry.file.string() + " is not valid JSON: " + e.what());
  }
  if (!document.is_object())
    throw ValueError(registry.file.string() + " must hold a JSON object from model id to its settings");
  for (const auto& [id, entry] : document.items()) {
    check_entry(registry.file, id, entry);
    // A built-in id yields its existing entry, so the file only overrides the keys it names; a new
    // id is inserted as null.
    Record& target = registry.entries[id];
    // Without this, an entry of {} would stay null, and value() in is_embedding_model throws on
    // anything but an object.
    if (target.is_null()) target = Record::object();
    merge_into(target, entry);
  }
  return registry;
}

std::optional<Registry>& cached_registry() {
  static std::optional<Registry> registry;
  return registry;
}

// Loads on first use. If load_registry throws, the cache stays empty and the next call tries
// again. The reference holds until forget_registry.
const Registry& registry() {
  auto& cached = cached_registry();
  if (!cached) cached = load_registry();
  return *cached;
}

// Being noreturn lets resolve_model_id end in this call without a return value.
[[noreturn]] void unknown(const std::string& model_id) {
  throw ValueError("unknown model id '" + model_id + "'; known: " + list_literal(list_models()) +
                   " (add it to " + registry().file.string() + ")");
}

}  // namespace

// Ends the life of every reference registry() has handed out.
void forget_registry() { cached_registry().reset(); }

// Goes through the loaded registry, so an invalid models.json throws here too.
fs::path registry_file() { return registry().file; }

std::vector<std::string> list_models() {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : registry().entries.items()) ids.push_back(id);
  return ids;
}

// An exact id wins over a hub name; among entries sharing an hf_name, the first in iteration order
// is taken. "meta-llama/Llama-3.2-1B-Instruct" gives "llama-3.2-1b".
std::string resolve_model_id(const std::string& model_id) {
  const Record& entries = registry().entries;
  if (entries.contains(model_id)) return model_id;
  for (const auto& [id, entry] : entries.items())
    if (entry.contains("hf_name") && entry["hf_name"] == model_id) return id;
  unknown(model_id);
}

// Returns a copy, which outlives forget_registry. The at() finds its key because resolve_model_id
// returns an existing id or throws.
Record get_config(const std::string& model_id) { return registry().entries.at(resolve_model_id(model_id)); }

bool is_embedding_model(const std::string& model_id) { return get_config(model_id).value("embedding", false); }

}  // namespace tarnix::compute::keelyard
