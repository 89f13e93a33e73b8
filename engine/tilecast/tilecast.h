// tilecast: turns the result of one agent tool call into the card that the user interface
// draws, or decides that the call gets no card.
//
// The host hands `to_card` the tool's name and the record the tool returned (a ToolResult
// map) and shows the CardPayload that comes back, {"type": card type, "data": card data};
// std::nullopt means no card. Every operation here is a pure function of its arguments: the
// input is only read (values passed through keep their kind, null included), nothing is
// cached, no error record is ever returned. The tables are built once and read-only, so any
// number of threads may call at once.
//
// Reading rules common to all cards:
// - empty: null, false, the number zero, or an empty text, list or map;
// - as text: a text unchanged, any other value in its printed form (True, None, 1.0, ['a']);
// - as an integer: whole numbers unchanged, fractions cut toward zero, a text holding a whole
//   decimal number (ASCII digits, optional sign, white space around it) read; ValueError for
//   other texts, TypeError for other kinds (null, true and false included);
// - as a floating-point number: numbers converted, a text holding a decimal number (optional
//   sign, fraction, exponent; white space around it) read; same errors otherwise.
// A conversion that fails raises out of the call; nothing is caught, except that an
// unreadable training-configuration row is skipped.
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/record.h"

namespace tarnix::engine::tilecast {

// ---- Card dispatch ----

// The 8 tool names that never get a card.
const std::set<std::string, std::less<>>& _NO_CARD_TOOLS();

// Tool name -> card type, 44 rows in their documented order; a tool without a row gets no card.
using TypeMap = nlohmann::ordered_map<std::string, std::string>;
const TypeMap& _TYPE_MAP();

// The card of one tool call, or std::nullopt for none. Decides in this order: a tool in
// _NO_CARD_TOOLS (result not read), a result whose "type" is "ui_event" or whose "status" is
// "not_implemented", a tool without a _TYPE_MAP row: no card. Then the tool's own card
// (inspection, feature logits and neighbours, weight risk, evals, steer, benchmark, layer
// analysis, projection, simulations, embedding dataset and space), or else
// {"type": its card type, "data": result} with no error check.
// TypeError when the result is not a map for a tool outside _NO_CARD_TOOLS.
std::optional<Record> to_card(const std::string& tool_name, const Record& result);

// ---- Steer card ----

// {"featureIdx", "featureLabel", "prompt", "baseline", "steered"[, "wordsChanged"]} of a
// steering result; std::nullopt when both replies are empty. "wordsChanged" is the result's
// "words_changed", else, when both replies are given, the words that differ by position plus
// the difference in word count.
std::optional<Record> steer_card_data(const Record& result);

// ---- Training-simulation cards ----

// "simulationFull" data (19 keys) of a live run: the assembled "result" with its "events"
// folded in (meta updates, step losses, heat-map rows, signals, log lines).
Record simulation_full_card_data(const Record& result);

// Card data of a saved run: "simulationFull" data, or "embedSimulation" data for an embedding
// run; an empty map when the run was not found or failed.
Record load_simulation_card_data(const Record& result);

// {"runs": rows of 9 snake_case keys (or {"run_id"} for a bare id), "count"}.
Record simulation_list_card_data(const Record& result);

// The result's "comparison" when it carries "featureDiffs" (null excluded), else an empty map.
Record simulation_comparison_card_data(const Record& result);

// The training-method label found in meta's "algoConfig" "title" ("QLoRA", "Full FT", "SFT",
// "RLHF", "DPO", "Distil", "CPT", "LoRA", tested in this order), "LoRA" when none occurs.
std::string _simulation_method_from_meta(const Record& meta);

// {"lr": 0.0002, "epochs": 3, "optimizer": "adamw"} updated by the "k"/"v" rows of meta's
// "algoConfig" "config" ("lr", "rank", "alpha", any key holding "epoch"); "rank" and "alpha"
// are added in the order first set. A row that cannot be read is skipped.
Record _simulation_config_from_meta(const Record& meta);

// ---- Embedding-simulation cards ----

// "embedSimulation" data (16 keys) of a saved embedding run; an empty map when the run was
// not found or failed. Measures are copied unchanged.
Record load_embed_simulation_card_data(const Record& result);

// "embedDatasetAnalyze" data (12 keys): measures converted to numbers, "collapseRisk" a truth
// value, missing geometry, quality and dataset quality as null.
Record embed_analyze_card_data(const Record& result);

// "embedSimulationComparison" data (7 keys) of the result's "comparison" map, else of the
// result itself; an empty map when it is neither of kind "embed_simulate" nor has
// "metric_diffs".
Record embed_simulation_comparison_card_data(const Record& result);

// The 11-key camelCase summary of one embedding run; an empty map when run is not a map.
Record _embed_run_summary_card(const Record& run);

}  // namespace tarnix::engine::tilecast
