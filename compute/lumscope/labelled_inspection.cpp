/*
 * Puts labels and references on feature records, in place. An operation first fixes the layer and
 * loads the SAE, then walks the lists of the record. The labelled inspection and the tool results
 * replace labels through a small helper that holds the operation's inputs, while the labelling of
 * a finished inspection fills gaps only. Both inspection paths share the top list again at the
 * end, since the published copy does not follow the changes by itself. The label for a single tool
 * call gathers model, prompt and client from the arguments and the context before it asks.
 */
#include "compute/lumscope/labelled_inspection.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "core/literal.h"
#include "core/unicode.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::lumscope {

namespace {

// One shared constant, so that the helpers below can return a reference to an empty map that
// outlives the call.
const Record& empty_map() {
  static const Record empty = Record::object();
  return empty;
}

Record& member(Record& map, const char* key) {
  // Tested before the indexing, which would otherwise add a null member under the missing key.
  if (!map.is_object() || !map.contains(key)) throw KeyError(std::string("'") + key + "'");
  return map[key];
}

// Calls fn on each element of map[key]; an absent key is an empty list.
void for_each_in(Record& map, const char* key, const std::function<void(Record&)>& fn) {
  // A record that is no map reads as one without the key, while a key with a value that is no list
  // is an error. The function gets references, so its changes stay in the record.
  if (!map.is_object() || !map.contains(key)) return;
  Record& list = map[key];
  if (!list.is_array()) throw TypeError(std::string("'") + key + "' is not a list");
  for (Record& item : list) fn(item);
}

std::int64_t entry_index(const Record& entry) {
  // An entry that is no map is reported like one without the key.
  if (!entry.is_object() || !entry.contains("feature_idx")) throw KeyError("'feature_idx'");
  return read_feature_index(entry["feature_idx"]);
}

// The entry's current label as format_feature_ref takes it.
std::optional<std::string> current_label(const Record& entry) {
  auto it = entry.find("label");
  if (it == entry.end() || is_empty(*it)) return std::nullopt;
  return as_text(*it);
}

// A present, non-empty value as text.
std::optional<std::string> non_empty_text(const Record& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || is_empty(*it)) return std::nullopt;
  return as_text(*it);
}

// `value`, or an empty map when it is nothing or empty.
const Record& map_or_empty(const std::optional<Record>& value, const char* what) {
  // The result refers into the caller's optional or to the shared empty map, so the optional has
  // to outlive it.
  if (!value || is_empty(*value)) return empty_map();
  if (!value->is_object()) throw TypeError(std::string(what) + " must be a map");
  return *value;
}

// map[key] as a map: absent or null reads as empty.
const Record& member_map(const Record& map, const char* key) {
  auto it = map.find(key);
  // Only null passes for empty here: an empty text or list under the key is still a TypeError.
  if (it == map.end() || it->is_null()) return empty_map();
  if (!it->is_object()) throw TypeError(std::string("'") + key + "' of the ToolContext must be a map");
  return *it;
}

const Record& context_state(const std::optional<Record>& ctx) { return member_map(map_or_empty(ctx, "the ToolContext"), "state"); }

// The labels of one operation: its prompt, model, SAE, client, model id and resolved layer.
struct Labeller {
  // The members are references, so a Labeller must not outlive the call whose arguments it was
  // made from. The layer is the resolved number, so that a default and an explicit layer give the
  // same label request.
  const std::string& prompt;
  const runtime::HookedTransformer& model;
  const SaeHandle& sae;
  const std::optional<LlmServiceClient>& client;
  const std::string& model_id;
  int layer;

  std::string ask(std::int64_t idx) const { return get_causal_label(idx, prompt, model, sae, client, model_id, layer); }

  // Reads the label from the entry, so it has to run after the label is written; the other way
  // round the reference would show the old one.
  static void refer(Record& entry, std::int64_t idx) { entry["feature_ref"] = format_feature_ref(idx, current_label(entry)); }

  // A new label always, then the reference.
  void relabel(Record& entry) const {
    // Read first, so that an entry with an unreadable index fails before anything in it changes.
    std::int64_t idx = entry_index(entry);
    entry["label"] = ask(idx);
    refer(entry, idx);
  }
};

int resolved_layer(const std::string& model_id, std::optional<int> layer) {
  return _resolve_layer(keelyard::get_config(model_id), layer);
}

}  // namespace

std::int64_t read_feature_index(const Record& value) {
  switch (value.type()) {
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned:
      return value.get<std::int64_t>();
    case Record::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Record::value_t::number_float: {
      double x = value.get<double>();
      // The bound lies just under the int64 maximum of about 9.22e18, since casting a larger
      // double is undefined. The cast drops the fraction: 12.9 reads as 12 and -0.5 as 0.
      if (std::isfinite(x) && std::fabs(x) < 9.2e18) return static_cast<std::int64_t>(x);
      break;
    }
    case Record::value_t::string: {
      std::string text = unicode::strip(value.get<std::string>());
      // Skips one sign. A sign alone then has no digits left and is refused, as is "1.5", whose
      // point is no digit; " -3 " is stripped and reads as -3.
      std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
      bool decimal = text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
      if (decimal) {
        // strtoll reports overflow through errno and does not clear it on success, so a value left
        // by an earlier call would reject a good number. A text of twenty nines sets it and ends
        // in the ValueError below.
        errno = 0;
        long long n = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) return n;
      }
      break;
    }
    default:
      break;
  }
  throw ValueError("feature_idx " + repr_value(value) + " is not an integer");
}

Record run_lumscope(const std::string& prompt, const std::string& response, const runtime::HookedTransformer& model,
                    const std::optional<LlmServiceClient>& client, int top_k, const std::string& model_id,
                    std::optional<int> layer) {
  const int L = resolved_layer(model_id, layer);
  // Loaded before the pass, so a missing SAE fails before the model runs.
  SaeHandle sae = load_sae(model_id, layer);
  Record result = _run_sae_pass(prompt, response, model, top_k, model_id, L);
  const Labeller labeller{prompt, model, sae, client, model_id, L};
  // Two levels deep: one list per token position, and in it the hits of that position.
  auto fill_labels = [&](Record& per_position) {
    for (Record& hits : per_position)
      for (Record& hit : hits) labeller.relabel(hit);
  };
  fill_labels(member(result, "prompt_features"));
  fill_labels(member(result, "response_features"));
  for (Record& entry : member(result, "top_response_features")) labeller.relabel(entry);
  for (Record& item : member(result, "attribution"))
    for (Record& entry : member(item, "driven_by_features")) labeller.relabel(entry);
  // Has to follow the last label. When labelling throws earlier, the published list stays as the
  // pass left it.
  _share_top_features(result);
  return result;
}

void _attach_label_to_feature_dict(Record& f, const std::string& prompt, const runtime::HookedTransformer& model,
                                   const SaeHandle& sae, const std::optional<LlmServiceClient>& client,
                                   const std::string& model_id, std::optional<int> layer, std::set<std::int64_t>* seen) {
  std::int64_t idx = entry_index(f);
  auto label = f.find("label");
  // Narrower than an emptiness test: a label that is neither null nor text counts as present and
  // is kept.
  if (label == f.end() || label->is_null() || (label->is_string() && label->get_ref<const std::string&>().empty()))
    f["label"] = get_causal_label(idx, prompt, model, sae, client, model_id, layer);
  Labeller::refer(f, idx);
  // Added last, so an index whose labelling failed is not counted as seen.
  if (seen) seen->insert(idx);
}

Record& label_inspection_features(Record& feat_result, const std::string& prompt,
                                  const runtime::HookedTransformer& model,
                                  const std::optional<LlmServiceClient>& client, const std::string& model_id,
                                  std::optional<int> layer) {
  const int L = resolved_layer(model_id, layer);
  SaeHandle sae = load_sae(model_id, layer);
  std::set<std::int64_t> seen;
  // Passes the resolved layer for every entry, so the layer is worked out once for the whole
  // record.
  auto attach = [&](Record& entry) { _attach_label_to_feature_dict(entry, prompt, model, sae, client, model_id, L, &seen); };
  for_each_in(feat_result, "top_response_features", attach);
  for_each_in(feat_result, "attribution", [&](Record& item) { for_each_in(item, "driven_by_features", attach); });
  _share_top_features(feat_result);
  return feat_result;
}

Record& enrich_feature_tool_result(Record& result, const std::string& prompt, const runtime::HookedTransformer& model,
                                   const std::optional<LlmServiceClient>& client, const std::string& model_id,
                                   std::optional<int> layer, bool label_neighbors) {
  const int L = resolved_layer(model_id, layer);
  SaeHandle sae = load_sae(model_id, layer);
  const Labeller labeller{prompt, model, sae, client, model_id, L};
  // The key is looked up before it is indexed, so a result without an index does not gain a null
  // one.
  if (result.is_object() && result.contains("feature_idx") && !result["feature_idx"].is_null()) labeller.relabel(result);
  // Does not depend on the line before: neighbours are labelled also when the result itself has no
  // index.
  if (label_neighbors) for_each_in(result, "neighbors", [&](Record& entry) { labeller.relabel(entry); });
  return result;
}

std::string prompt_for_labeling(const std::optional<Record>& ctx, const std::optional<Record>& args) {
  const Record& arguments = map_or_empty(args, "the tool arguments");
  // Both maps are read before a prompt is chosen, so a malformed context is a TypeError even when
  // the arguments name a prompt.
  const Record& memory = member_map(context_state(ctx), "memory");
  if (auto prompt = non_empty_text(arguments, "prompt")) return *prompt;
  if (auto prompt = non_empty_text(memory, "lastPrompt")) return *prompt;
  return "Hello";
}

std::string resolve_feature_label(std::int64_t feature_idx, const std::optional<Record>& ctx,
                                  const std::optional<Record>& args, std::optional<int> layer,
                                  const host::Settings& settings) {
  const Record& arguments = map_or_empty(args, "the tool arguments");
  std::optional<std::string> requested = non_empty_text(arguments, "model_id");
  if (!requested) {
    // Only the missing model id makes the context necessary; the prompt can do without one.
    if (!ctx) throw TypeError("a feature label for a tool call needs a ToolContext when the arguments name no model_id");
    requested = non_empty_text(context_state(ctx), "activeModelId");
  }
  const std::string model_id = keelyard::resolve_model_id(requested.value_or(DEFAULT_MODEL_ID));
  // A model already held saves a load. The SAE, the layer and the label request still follow
  // model_id, even when the held model has another id.
  keelyard::ModelHandle model = keelyard::get_loaded_model();
  if (!model) model = keelyard::load_model(model_id);
  const std::string prompt = prompt_for_labeling(ctx, args);
  const int L = resolved_layer(model_id, layer);
  SaeHandle sae = load_sae(model_id, layer);
  std::optional<LlmServiceClient> client = chatwire::get_chatwire(ctx, settings);
  return get_causal_label(feature_idx, prompt, *model, sae, client, model_id, L);
}

}  // namespace tarnix::compute::lumscope
