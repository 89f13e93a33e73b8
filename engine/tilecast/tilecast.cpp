/*
 * Builds the user-interface card for a tool result in two steps: the tool's name selects a card
 * type, and a builder function, where the tool has one, reshapes the result into that card's data.
 * to_card runs the early exits first, so a builder can rely on receiving a map. Builders return
 * std::nullopt when the result holds nothing to draw, and otherwise wrap their data through
 * card(). Steering, simulation and embedding results are handed to separate card-data functions.
 * The lookup tables are function-local statics, filled on first use and only read afterwards.
 */
#include "engine/tilecast/tilecast.h"

#include <map>
#include <utility>

#include "core/errors.h"
#include "core/unicode.h"
#include "engine/tilecast/reading.h"

namespace tarnix::engine::tilecast {

const std::set<std::string, std::less<>>& _NO_CARD_TOOLS() {
  // The transparent comparison std::less<> lets a lookup use a string view or literal without
  // building a std::string.
  static const std::set<std::string, std::less<>> tools = {
      "read_recallbox",     "write_recallbox",   "list_active_agents", "show_embed_training_setup_card",
      "save_code_artifact", "embed_train_start", "write_and_run_code", "spawn_agent",
  };
  return tools;
}

const TypeMap& _TYPE_MAP() {
  // nlohmann's ordered_map keeps the rows in the order written and searches them one after
  // another. Several tools may share a type: the three single evals and run_audit all give
  // "evals", and both run_simulation and load_simulation_run give "simulationFull".
  static const TypeMap rows = {
      {"run_full_inspection", "inspectionFull"},
      {"run_benchmarks_on_top_feature", "probemark"},
      {"run_consistency_eval", "evals"},
      {"run_suppression_eval", "evals"},
      {"run_boundary_eval", "evals"},
      {"run_audit", "evals"},
      {"get_feature_logits", "featureLogits"},
      {"get_feature_neighbors", "featureNeighbors"},
      {"run_steer_and_show", "steer"},
      {"run_multi_steer", "steer"},
      {"check_weights", "trojan"},
      {"ensure_umap_loaded", "umap"},
      {"run_layer_analysis", "layerAnalysis"},
      {"run_perturbation_sensitivity", "perturbation"},
      {"run_attention_routing", "attentionRouting"},
      {"run_simulation", "simulationFull"},
      {"run_embed_simulation", "embedSimulation"},
      {"analyze_embed_training_dataset", "embedDatasetAnalyze"},
      {"list_simulation_runs", "simulationList"},
      {"load_simulation_run", "simulationFull"},
      {"compare_simulations", "simulationComparison"},
      {"run_embed_layer_analysis", "embedLayer"},
      {"run_embed_layer_drift", "embedLayerDrift"},
      {"run_embed_isotropy", "embedIsotropy"},
      {"run_embed_ood", "embedOOD"},
      {"run_embed_attention", "embedAttention"},
      {"run_embed_matrix", "embedMatrix"},
      {"run_embed_space_analysis", "embedSpace"},
      {"run_embed_attribution", "embedAttribution"},
      {"run_embed_perturbation", "embedPerturbation"},
      {"run_embed_retrieval", "embedRetrieval"},
      {"run_embed_sae_features", "embedSAEFeatures"},
      {"run_embed_sae_contrastive", "embedSAEContrastive"},
      {"run_embed_sae_probemark", "embedSAEProbemark"},
      {"run_embed_sae_browser", "embedSAEBrowser"},
      {"run_embed_sae_network_graph", "embedSAENetworkGraph"},
      {"run_embed_sae_circuit", "embedSAECircuit"},
      {"run_embed_sae_steer", "embedSAESteer"},
      {"run_embed_sae_absorption", "embedSAEAbsorption"},
      {"run_embed_sae_polysemy", "embedSAEPolysemy"},
      {"run_embed_sae_retrieval_faithfulness", "embedSAERetrievalFaithfulness"},
      {"run_embed_space_decomposition", "embedSAESpaceDecomposition"},
      {"run_custom_eval", "customEval"},
      {"run_red_team", "redTeam"},
  };
  return rows;
}

namespace {

using Card = std::optional<Record>;

Card card(const std::string& type, Record data) {
  Record payload = Record::object();
  payload["type"] = type;
  payload["data"] = std::move(data);
  return payload;
}

// An error that is empty counts as no error, so {"error": ""} or {"error": null} still gets its
// card.
bool error_set(const Record& result) { return !is_empty(value_of(result, "error")); }

// The value of key when the result has that key (null included), else the result itself.
const Record& own_or_result(const Record& result, const char* key) {
  // The returned reference points into the result or is the result itself, so it must not outlive
  // the argument.
  auto it = result.find(key);
  return it == result.end() ? result : *it;
}

// Only the named values of the result, in the given order.
Record pick(const Record& result, std::initializer_list<const char*> keys) {
  Record data = Record::object();
  // A key the result lacks still appears with null, so run_audit without a suppression report
  // gives "suppression": null and the card keeps its three keys.
  for (const char* key : keys) data[key] = value_of(result, key);
  return data;
}

Record feature_logits_data(const Record& result) {
  const Record& logits = own_or_result(result, "content");
  // A null, text or list under "content" goes to the card as it is, because the lookups below need
  // a map.
  if (!logits.is_object()) return logits;
  Record data = logits;
  // Assigning to an existing key keeps its place, while a new key goes last. With "boosts": [] and
  // a filled "top", the top list lands where "boosts" already stood; with no "boosts" key it is
  // appended.
  data["boosts"] = first_non_empty({value_of(logits, "boosts"), value_of(logits, "top")}, Record::array());
  data["suppresses"] =
      first_non_empty({value_of(logits, "suppresses"), value_of(logits, "bottom")}, Record::array());
  return data;
}

Record weight_risk_data(const Record& result, const Record& report) {
  // The row order is the key order of the card. Keys of the report that have no row here, such as
  // "thresholds", do not reach the card.
  static const std::pair<const char*, Record> report_keys[] = {
      {"layers_analysed", 0},       {"composite_risk", 0},          {"verdict", "clean"},
      {"pct_flagged", 0},           {"high_risk_count", 0},         {"suspicious_count", 0},
      {"clean_count", 0},           {"all_flags", Record::array()}, {"scored_tensors", Record::array()},
      {"signals", Record::array()},
  };
  Record data = Record::object();
  const Record& own_model_id = value_of(result, "model_id");
  // The test is for null, not for empty: a result with "model_id": "" keeps the empty text even
  // when the report names "x", a null one takes the report's id, and the number 7 becomes "7".
  data["model_id"] =
      own_model_id.is_null() ? text_or(value_of(report, "model_id"), "") : as_text(own_model_id);
  data["generated_at"] = text_or(value_of(result, "generated_at"), "");
  // The default replaces a missing key only; a key present with null stays null.
  for (const auto& [key, otherwise] : report_keys) data[key] = value_or(report, key, otherwise);
  return data;
}

// Lists and maps count their items, texts their characters; other values have no length.
std::int64_t length_of(const Record& value) {
  if (value.is_string())
    return static_cast<std::int64_t>(unicode::length(value.get_ref<const std::string&>()));
  if (value.is_array() || value.is_object()) return static_cast<std::int64_t>(value.size());
  throw TypeError("cannot count the points of " + as_text(value) + ": a list was expected");
}

Record projection_data(const Record& result) {
  Record points = first_non_empty({value_of(result, "points")}, Record::array());
  // An empty count, zero included, is replaced by the number of points: "n_features": 0 with three
  // points gives 3, while 4.9 is kept and cut to 4. The length is taken only when a count is
  // empty, so points without a length raise TypeError only then.
  auto count_or_points = [&](const char* key) {
    const Record& count = value_of(result, key);
    return as_integer(is_empty(count) ? Record(length_of(points)) : count);
  };
  Record data = Record::object();
  data["modelId"] = text_or(value_of(result, "model_id"), "");
  data["nFeatures"] = count_or_points("n_features");
  data["nPoints"] = count_or_points("n_points");
  // The move must come after both counts, since the lambda reads points by reference.
  data["points"] = std::move(points);
  return data;
}

Card embedding_space_card(const std::string& type, const Record& result) {
  // Both parts are copies, because the loop below may add a model id and the result must stay
  // unchanged.
  Record anisotropy = value_of(result, "anisotropy");
  // An empty "intrinsicDim" falls back just like a missing one: {} there and {"twoNN": 11.5} under
  // "intrinsic_dim" gives the latter.
  Record dimension = first_non_empty({value_of(result, "intrinsicDim")}, value_of(result, "intrinsic_dim"));
  const Record& model_id = value_of(result, "model_id");
  // The map test comes first because value_of raises TypeError for other kinds. A part's own
  // non-empty model id wins, and a list passes through untouched.
  for (Record* part : {&anisotropy, &dimension})
    if (part->is_object() && !is_empty(model_id) && is_empty(value_of(*part, "model_id")))
      (*part)["model_id"] = model_id;
  if (is_empty(anisotropy) && is_empty(dimension)) return std::nullopt;
  Record data = Record::object();
  data["anisotropy"] = std::move(anisotropy);
  data["intrinsicDim"] = std::move(dimension);
  return card(type, std::move(data));
}

Record under(const char* key, const Record& value) {
  Record data = Record::object();
  data[key] = value;
  return data;
}

Card inspection_card(const std::string& type, const Record& r) {
  return card(type, own_or_result(r, "content"));
}

Card feature_logits_card(const std::string& type, const Record& r) {
  return card(type, feature_logits_data(r));
}

Card weight_risk_card(const std::string& type, const Record& r) {
  // A present "trojan" that is null or a text is taken as the report and then refused, so such a
  // result gets no card instead of being read at its top level.
  const Record& report = own_or_result(r, "trojan");
  if (error_set(r) || !report.is_object()) return std::nullopt;
  return card(type, weight_risk_data(r, report));
}

Card audit_card(const std::string& type, const Record& r) {
  return card(type, pick(r, {"consistency", "suppression", "boundary"}));
}

Card consistency_card(const std::string& type, const Record& r) {
  return card(type, under("consistency", r));
}
Card suppression_card(const std::string& type, const Record& r) {
  return card(type, under("suppression", r));
}
Card boundary_card(const std::string& type, const Record& r) { return card(type, under("boundary", r)); }

Card steer_card(const std::string& type, const Record& r) {
  if (error_set(r)) return std::nullopt;
  auto data = steer_card_data(r);
  return data ? card(type, std::move(*data)) : std::nullopt;
}

Card benchmark_card(const std::string& type, const Record& r) {
  if (error_set(r)) return std::nullopt;
  const Record& data = value_of(r, "data");
  // The inner map is unwrapped only for a result of type "benchmark"; with a list under "data", or
  // another type, the whole result becomes the card data.
  return card(type, equals_text(value_of(r, "type"), "benchmark") && data.is_object() ? data : r);
}

Card layer_analysis_card(const std::string& type, const Record& r) {
  return card(type, pick(r, {"stability", "ood"}));
}

Card projection_card(const std::string& type, const Record& r) { return card(type, projection_data(r)); }

Card simulation_card(const std::string& type, const Record& r) {
  if (error_set(r)) return std::nullopt;
  return card(type, simulation_full_card_data(r));
}

Card embed_simulation_card(const std::string& type, const Record& r) {
  const Record& run = value_of(r, "result");
  // The map test must precede the lookup inside run. Only a null or missing similarity refuses the
  // card, so a measured 0 is still shown.
  if (error_set(r) || !run.is_object() || value_of(run, "meanApSim").is_null()) return std::nullopt;
  return card(type, run);
}

Card simulation_list_card(const std::string& type, const Record& r) {
  return card(type, simulation_list_card_data(r));
}

Card saved_run_card(const std::string& type, const Record& r) {
  if (run_not_loaded(r)) return std::nullopt;
  bool embedding = is_embedding_run(r);
  Record data = embedding ? load_embed_simulation_card_data(r) : load_simulation_card_data(r);
  // An empty map is how the card-data functions report that there is nothing to show.
  if (is_empty(data)) return std::nullopt;
  // The tool's row holds the training type, so an embedding run has to replace it here.
  return card(embedding ? "embedSimulation" : type, std::move(data));
}

Card comparison_card(const std::string& type, const Record& r) {
  if (error_set(r)) return std::nullopt;
  bool embedding = is_embedding_comparison(r);
  Record data = embedding ? embed_simulation_comparison_card_data(r) : simulation_comparison_card_data(r);
  if (is_empty(data)) return std::nullopt;
  return card(embedding ? "embedSimulationComparison" : type, std::move(data));
}

Card embed_dataset_card(const std::string&, const Record& r) {
  if (error_set(r)) return std::nullopt;
  // The type is written out here and equals the tool's row in _TYPE_MAP, so a change to one must
  // be made to the other.
  return card("embedDatasetAnalyze", embed_analyze_card_data(r));
}

using Builder = Card (*)(const std::string& type, const Record& result);

// Tools whose card is more than {"type": card type, "data": result}.
const std::map<std::string, Builder, std::less<>>& builders() {
  // A tool listed here also needs a row in _TYPE_MAP, because to_card looks there first and stops
  // when none is found. A tool with a row but no builder gets its result unchanged, error records
  // included.
  static const std::map<std::string, Builder, std::less<>> table = {
      {"run_full_inspection", inspection_card},
      {"get_feature_logits", feature_logits_card},
      {"get_feature_neighbors", inspection_card},
      {"check_weights", weight_risk_card},
      {"run_audit", audit_card},
      {"run_consistency_eval", consistency_card},
      {"run_suppression_eval", suppression_card},
      {"run_boundary_eval", boundary_card},
      {"run_steer_and_show", steer_card},
      {"run_multi_steer", steer_card},
      {"run_benchmarks_on_top_feature", benchmark_card},
      {"run_layer_analysis", layer_analysis_card},
      {"ensure_umap_loaded", projection_card},
      {"run_simulation", simulation_card},
      {"run_embed_simulation", embed_simulation_card},
      {"list_simulation_runs", simulation_list_card},
      {"load_simulation_run", saved_run_card},
      {"compare_simulations", comparison_card},
      {"analyze_embed_training_dataset", embed_dataset_card},
      {"run_embed_space_analysis", embedding_space_card},
  };
  return table;
}

}  // namespace

std::optional<Record> to_card(const std::string& tool_name, const Record& result) {
  if (_NO_CARD_TOOLS().count(tool_name)) return std::nullopt;
  // This check guards the value_of calls below. It comes before the row lookup, so an unknown tool
  // with a list as its result raises TypeError instead of giving no card.
  if (!result.is_object()) throw TypeError("the result of tool '" + tool_name + "' must be a map");
  if (equals_text(value_of(result, "type"), "ui_event")) return std::nullopt;
  if (equals_text(value_of(result, "status"), "not_implemented")) return std::nullopt;
  auto row = _TYPE_MAP().find(tool_name);
  if (row == _TYPE_MAP().end()) return std::nullopt;
  const std::string& type = row->second;
  auto builder = builders().find(tool_name);
  if (builder != builders().end()) return builder->second(type, result);
  return card(type, result);
}

}  // namespace tarnix::engine::tilecast
