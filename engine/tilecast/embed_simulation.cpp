/*
 * Builds the card data for a saved embedding run, for an embedding analysis and for a comparison
 * of two runs. The builders take their sections with map_under, which puts an empty map in place
 * of a missing or wrongly typed one, and then read single values with defaults, so a sparse result
 * still gives a card with its usual keys. Results that do not qualify for the load or comparison
 * card give an empty map. Nothing is kept between calls, and a TypeError or ValueError from the
 * reading helpers goes up to the caller.
 */
#include <string>
#include <utility>

#include "engine/tilecast/reading.h"
#include "engine/tilecast/tilecast.h"

namespace tarnix::engine::tilecast {

namespace {

// Texts as they are, the message of a map when it has one; everything else is dropped.
Record signal_texts(const Record& signals) {
  Record texts = Record::array();
  for (const Record& signal : signals) {
    if (signal.is_string()) {
      texts.push_back(signal);
    } else if (signal.is_object()) {
      // A map without a usable message, such as {"message": ""}, adds nothing, while an empty text
      // given directly as a signal is kept.
      const Record& message = value_of(signal, "message");
      if (!is_empty(message)) texts.push_back(as_text(message));
    }
  }
  return texts;
}

// Elements that are not maps are skipped, so there can be fewer rows than diffs. A key missing
// from a diff becomes null, which gives the rows the same five keys.
Record metric_rows(const Record& diffs) {
  static const std::pair<const char*, const char*> keys[] = {{"metric", "metric"},
                                                             {"label", "label"},
                                                             {"valueA", "value_a"},
                                                             {"valueB", "value_b"},
                                                             {"delta", "delta"}};
  Record rows = Record::array();
  for (const Record& diff : diffs) {
    if (!diff.is_object()) continue;
    Record row = Record::object();
    for (const auto& [card_key, key] : keys) row[card_key] = value_of(diff, key);
    rows.push_back(std::move(row));
  }
  return rows;
}

Record null_when_empty(const Record& map) { return is_empty(map) ? Record() : map; }

}  // namespace

Record load_embed_simulation_card_data(const Record& result) {
  if (run_not_loaded(result)) return Record::object();
  // The saved run's payload is the result without "run_id", "error" and "status"; only its
  // other keys are read below, so they are read from the result itself.
  std::string run_id = as_text(first_non_empty({value_of(result, "run_id")}, ""));
  const Record& geometry = map_under(result, "pairGeometry");
  const Record& quality = map_under(result, "pairQuality");
  const Record& landscape = map_under(result, "gradientLandscape");

  Record data = Record::object();
  data["modelId"] = as_text(first_non_empty({value_of(result, "model_id")}, ""));
  // Zero counts as empty here: with geometry n_pairs 0 and quality total 40 the card shows 40. The
  // result's own n_pairs comes last, whereas embed_analyze_card_data asks it first.
  data["nPairs"] = as_integer(first_non_empty(
      {value_of(geometry, "n_pairs"), value_of(quality, "total"), value_of(result, "n_pairs")}, 0));
  data["mode"] = as_text(first_non_empty({value_of(result, "mode")}, "pairs"));
  // value_or passes the stored value through unconverted, so a present null stays null and 0
  // stands in just for a missing key.
  data["meanApSim"] = value_or(geometry, "mean_ap_sim", 0);
  data["predictedFinalLoss"] = value_or(landscape, "predicted_final_loss", 0);
  data["lossReductionPct"] = value_or(landscape, "loss_reduction_pct", 0);
  data["anchorDiversity"] = value_or(quality, "anchor_diversity", 0);
  data["nEasy"] = value_or(quality, "easy_positives", 0);
  data["nFalseNeg"] = value_or(quality, "false_negatives", 0);
  data["nDuplicates"] = value_or(quality, "n_duplicates", 0);
  data["collapseRisk"] = value_or(quality, "collapse_risk", false);
  data["lrWarning"] = nullptr;
  data["signals"] = signal_texts(list_under(result, "signals"));
  data["geometry"] = geometry;
  data["pairQuality"] = quality;
  data["savedRunId"] = std::move(run_id);
  return data;
}

Record embed_analyze_card_data(const Record& result) {
  const Record& geometry = map_under(result, "pairGeometry");
  const Record& quality = map_under(result, "pairQuality");
  const Record& dataset_quality = map_under(result, "datasetQuality");
  // Empty values give 0, "12" gives 12 and 2.9 gives 2; true throws TypeError, because as_integer
  // takes no truth values.
  auto count = [&](const char* key) { return as_integer(first_non_empty({value_of(quality, key)}, 0)); };

  Record data = Record::object();
  data["modelId"] = as_text(first_non_empty({value_of(result, "model_id")}, ""));
  data["nPairs"] = as_integer(first_non_empty(
      {value_of(result, "n_pairs"), value_of(geometry, "n_pairs"), value_of(quality, "total")}, 0));
  data["mode"] =
      as_text(first_non_empty({value_of(result, "mode"), value_of(dataset_quality, "mode")}, "pairs"));
  data["meanApSim"] = as_float(first_non_empty({value_of(geometry, "mean_ap_sim")}, 0));
  data["anchorDiversity"] = as_float(first_non_empty({value_of(quality, "anchor_diversity")}, 0));
  data["nEasy"] = count("easy_positives");
  data["nFalseNeg"] = count("false_negatives");
  data["nDuplicates"] = count("n_duplicates");
  // Reduced to a truth value by emptiness: null, false, 0 or an empty text gives false, and a
  // non-empty value gives true.
  data["collapseRisk"] = !is_empty(value_of(quality, "collapse_risk"));
  data["geometry"] = null_when_empty(geometry);
  data["pairQuality"] = null_when_empty(quality);
  data["datasetQuality"] = null_when_empty(dataset_quality);
  return data;
}

// An empty map gives eleven null entries, but a run that is not a map gives an empty summary.
Record _embed_run_summary_card(const Record& run) {
  static const std::pair<const char*, const char*> keys[] = {
      {"modelId", "model_id"},
      {"mode", "mode"},
      {"nPairs", "n_pairs"},
      {"meanApSim", "mean_ap_sim"},
      {"predictedFinalLoss", "predicted_final_loss"},
      {"lossReductionPct", "loss_reduction_pct"},
      {"anchorDiversity", "anchor_diversity"},
      {"nEasy", "easy_positives"},
      {"nFalseNeg", "false_negatives"},
      {"nDuplicates", "n_duplicates"},
      {"collapseRisk", "collapse_risk"},
  };
  Record summary = Record::object();
  if (!run.is_object()) return summary;
  for (const auto& [card_key, key] : keys) summary[card_key] = value_of(run, key);
  return summary;
}

Record embed_simulation_comparison_card_data(const Record& result) {
  const Record& own = value_of(result, "comparison");
  // The comparison may be nested or be the result itself. A nested map wins even when it is empty,
  // and the fields beside it then no longer qualify the result.
  const Record& comparison = own.is_object() ? own : result;
  if (!equals_text(value_of(comparison, "kind"), "embed_simulate") &&
      is_empty(value_of(comparison, "metric_diffs")))
    return Record::object();
  // The labels and run ids may sit beside the nested comparison, so the outer result is asked
  // second.
  auto either = [&](const char* key, const char* otherwise) {
    return first_non_empty({value_of(comparison, key), value_of(result, key)}, otherwise);
  };
  auto summary = [&](const char* key) {
    return _embed_run_summary_card(first_non_empty({value_of(comparison, key)}, Record::object()));
  };

  Record data = Record::object();
  data["labelA"] = either("label_a", "Before");
  data["labelB"] = either("label_b", "After");
  data["runIdA"] = either("run_id_a", "");
  data["runIdB"] = either("run_id_b", "");
  data["runA"] = summary("run_a");
  data["runB"] = summary("run_b");
  data["metricDiffs"] = metric_rows(list_under(comparison, "metric_diffs"));
  return data;
}

}  // namespace tarnix::engine::tilecast
