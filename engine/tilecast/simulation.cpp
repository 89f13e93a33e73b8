/*
 * Builds the cards for training simulations: the full card, the list of saved runs and the
 * comparison. The full card starts from the assembled "result", folds the "events" over it in list
 * order, and then derives method, settings and model names from the merged meta. A saved run takes
 * the same path: it is reshaped into that input with an empty event list, unless it is an
 * embedding run, which goes to the embedding builder. The working values live in a Fold made for
 * one call, so calls share no state.
 */
#include <string>

#include "core/errors.h"
#include "core/unicode.h"
#include "engine/tilecast/reading.h"
#include "engine/tilecast/tilecast.h"

namespace tarnix::engine::tilecast {

namespace {

// Tested in this order: "QLoRA" before "LoRA", "Full FT" before "DPO".
const char* const kMethodLabels[] = {"QLoRA", "Full FT", "SFT", "RLHF", "DPO", "Distil", "CPT", "LoRA"};

const Record& algorithm_record(const Record& meta) { return map_under(meta, "algoConfig"); }

// Applies one configuration row; TypeError or ValueError when its value cannot be read.
void apply_setting(Record& config, const std::string& key, const Record& value) {
  if (key == "lr") {
    config["lr"] = as_float(Record(as_text(value)));
  } else if (key == "rank" || key == "alpha") {
    // The right side is evaluated before config[key], so a value that cannot be read leaves no
    // null entry behind.
    config[key] = as_integer(value);
  } else if (key.find("epoch") != std::string::npos) {
    // A count with a unit works: "3 epochs" is split and its first word gives 3.
    auto words = unicode::split(as_text(value));
    if (words.empty()) throw ValueError("no epoch count in " + as_text(value));
    config["epochs"] = as_integer(Record(words.front()));
  }
}

Record signal_of(const Record& event) {
  Record signal = Record::object();
  signal["signalType"] = value_or(event, "signalType", "");
  signal["severity"] = value_or(event, "severity", "");
  signal["message"] = value_or(event, "message", "");
  signal["step"] = value_or(event, "step", 0);
  return signal;
}

// The working values that the event stream extends.
struct Fold {
  Record meta;
  // Filled from the assembled result before folding, as signals is; heat_rows and logs come from
  // events alone and so start as empty lists.
  Record losses;
  Record heat_rows = Record::array();
  Record signals;
  Record logs = Record::array();
};

void fold_event(Fold& fold, const Record& event) {
  const Record& type = value_of(event, "type");
  if (equals_text(type, "meta")) {
    for (const auto& [key, value] : event.items())
      if (key != "type") fold.meta[key] = value;
  } else if (equals_text(type, "step")) {
    // The test is for null and not for emptiness, so a loss of 0 is kept. A loss that cannot be
    // read throws and ends the whole card.
    const Record& loss = value_of(event, "loss");
    if (!loss.is_null()) fold.losses.push_back(as_float(loss));
  } else if (equals_text(type, "gradHeatmap")) {
    fold.heat_rows.push_back(without(event, {"type"}));
  } else if (equals_text(type, "signal")) {
    fold.signals.push_back(signal_of(event));
  } else if (equals_text(type, "log")) {
    const Record& line = value_of(event, "line");
    if (!is_empty(line)) fold.logs.push_back(as_text(line));
  }
}

std::string after_last_slash(const std::string& id) {
  auto slash = id.rfind('/');
  return slash == std::string::npos ? id : id.substr(slash + 1);
}

}  // namespace

std::string _simulation_method_from_meta(const Record& meta) {
  std::string title = as_text(first_non_empty({value_of(algorithm_record(meta), "title")}, ""));
  for (const char* label : kMethodLabels)
    if (title.find(label) != std::string::npos) return label;
  return "LoRA";
}

Record _simulation_config_from_meta(const Record& meta) {
  Record config = Record::object();
  config["lr"] = 0.0002;
  config["epochs"] = 3;
  config["optimizer"] = "adamw";
  const Record& rows = value_of(algorithm_record(meta), "config");
  if (!rows.is_array()) return config;
  for (const Record& row : rows) {
    if (!row.is_object()) continue;
    const Record& key = value_or(row, "k", "");
    if (key.is_null()) continue;
    // The try block covers one row, so a bad value does not stop the rows after it; when two
    // readable rows set the same key, the later one wins.
    try {
      apply_setting(config, unicode::lower(as_text(key)), value_of(row, "v"));
    } catch (const ValueError&) {
      // An unreadable row leaves the setting as it was.
    } catch (const TypeError&) {
    }
  }
  return config;
}

Record simulation_full_card_data(const Record& result) {
  const Record& assembled = map_under(result, "result");
  Fold fold;
  fold.meta = first_non_empty({value_of(assembled, "meta")}, Record::object());
  if (!fold.meta.is_object()) throw TypeError("the simulation meta must be a map, got " + as_text(fold.meta));
  // Seeded before the events are folded: a history of [2.0] and a step with loss 1.5 give [2.0,
  // 1.5].
  fold.losses = list_under(assembled, "lossHistory");
  fold.signals = list_under(assembled, "signals");
  const Record& events = value_of(result, "events");
  if (events.is_array())
    for (const Record& event : events)
      if (event.is_object()) fold_event(fold, event);

  // The references taken from here on point into fold.meta, so they come after folding, and meta
  // must not be moved out or changed while they are in use.
  const Record& meta = fold.meta;
  const Record& model_class = value_of(meta, "modelClass");
  std::string model_id =
      as_text(first_non_empty({value_of(result, "model_id"), value_of(meta, "modelId")}, ""));
  if (model_id.empty() && !is_empty(model_class)) model_id = as_text(model_class);

  // A copy, so the flag can be added without touching the input; a stored isSimulation keeps its
  // value, even false.
  Record driftcheck = value_of(assembled, "driftcheck");
  if (driftcheck.is_object() && !driftcheck.contains("isSimulation")) driftcheck["isSimulation"] = true;

  Record data = Record::object();
  data["modelId"] = model_id;
  data["method"] = _simulation_method_from_meta(meta);
  // With no class, "org/tiny" gives "tiny", and with no id either the card says "model".
  data["modelClass"] =
      first_non_empty({model_class}, model_id.empty() ? Record("model") : Record(after_last_slash(model_id)));
  data["trainableParams"] = value_of(meta, "trainableParams");
  data["config"] = _simulation_config_from_meta(meta);
  for (const char* key : {"datasetQuality", "saePrediction", "influenceScores", "rlhfPrediction",
                          "effectiveLR", "lossSharpness"})
    data[key] = value_of(assembled, key);
  data["driftcheck"] = std::move(driftcheck);
  // Rows from events replace the assembled heatmap as a whole; the two are not merged.
  data["gradHeatmap"] = fold.heat_rows.empty() ? value_of(assembled, "gradHeatmap") : fold.heat_rows;
  data["lossHistory"] = std::move(fold.losses);
  data["signals"] = std::move(fold.signals);
  data["logs"] = std::move(fold.logs);
  data["calibration"] = value_of(assembled, "calibration");
  data["savedRunId"] = value_of(result, "run_id");
  data["isSimulation"] = true;
  return data;
}

Record load_simulation_card_data(const Record& result) {
  if (run_not_loaded(result)) return Record::object();
  if (is_embedding_run(result)) return load_embed_simulation_card_data(result);
  std::string run_id = as_text(first_non_empty({value_of(result, "run_id")}, ""));
  Record payload = without(result, {"run_id", "error", "status"});
  Record run = Record::object();
  // The fallback to the meta's modelId reads payload, so this must come before payload is moved
  // into run below.
  run["model_id"] =
      first_non_empty({value_of(payload, "model_id")}, value_of(map_under(payload, "meta"), "modelId"));
  run["run_id"] = run_id;  // so the card's "savedRunId" is a text, "" when the run had none
  run["result"] = std::move(payload);
  run["events"] = Record::array();
  return simulation_full_card_data(run);
}

Record simulation_list_card_data(const Record& result) {
  static const char* const row_keys[] = {"saved_at", "model_id",  "topic",         "dataset_path",
                                         "kind",     "n_samples", "harmful_count", "method"};
  Record rows = Record::array();
  for (const Record& item : list_under(result, "runs")) {
    Record row = Record::object();
    if (item.is_string()) {
      row["run_id"] = item;
    } else if (item.is_object()) {
      row["run_id"] = as_text(first_non_empty({value_of(item, "run_id")}, ""));
      for (const char* key : row_keys) row[key] = value_of(item, key);
    } else {
      continue;
    }
    rows.push_back(std::move(row));
  }
  const Record& given_count = value_of(result, "count");
  // Counted after filtering and before rows is moved: ["a", 5, {}] gives 2. A count in the result
  // wins, 0 included, and may differ from the rows shown.
  Record count =
      given_count.is_null() ? Record(static_cast<std::int64_t>(rows.size())) : as_integer(given_count);
  Record data = Record::object();
  data["runs"] = std::move(rows);
  data["count"] = std::move(count);
  return data;
}

Record simulation_comparison_card_data(const Record& result) {
  const Record& comparison = value_of(result, "comparison");
  // An empty featureDiffs list still qualifies; a null or missing one gives an empty card.
  if (comparison.is_object() && !value_of(comparison, "featureDiffs").is_null()) return comparison;
  return Record::object();
}

}  // namespace tarnix::engine::tilecast
