/*
 * Checks card building with tables of cases, each giving a tool name, a result in JSON and the
 * expected outcome as text. run_cases sends each case through outcome, which calls to_card or a
 * card-data function and turns a card, a missing card or an error into one string, and compares it
 * with the string from expected_outcome. Further tests loop over the tool tables, call the reading
 * helpers directly, and go through the host's operation table. Comparing printed JSON makes key
 * order and the difference between 1 and 1.0 part of what is checked.
 */
#include "engine/tilecast/tilecast.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engine/tilecast/reading.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::tilecast {
namespace {

// One call: a tool name given to to_card (or the name of a card-data operation, for inputs
// to_card never hands it), the result as JSON, the part of the outcome to compare (a JSON
// pointer, "" for all of it), and the expected outcome: JSON, "no card", or an error kind.
struct Case {
  // Appears only in the failure trace and has no effect on the outcome, so it should tell the case
  // apart from its neighbours in the same table.
  std::string name;
  // Looked up in data_operations first and passed to to_card only when it is not found there, so a
  // function name placed here bypasses the dispatch.
  std::string tool;
  // Holds JSON source, so a result that is itself a text needs its own quotes inside the raw
  // string, as in "not a map", while null and [1, 2] stand bare.
  std::string result;
  // Starts from whatever was called: a whole card needs "/data/model_id", but a card-data function
  // returns the data itself, so its path is "/metricDiffs" without the "/data" part. It plays no
  // role when the call gives no card or raises.
  std::string focus;
  // Anything other than the text no card or a text ending in Error must be valid JSON, because
  // expected_outcome parses it.
  std::string expected;
};

// These functions are reached directly because to_card hides part of their behaviour. An empty map
// from the comparison function becomes "no card" in to_card, so the expected value {} can be seen
// only by calling the function itself, and the run summary is otherwise visible only inside a
// comparison card.
const std::map<std::string, std::function<Record(const Record&)>>& data_operations() {
  static const std::map<std::string, std::function<Record(const Record&)>> ops = {
      {"embed_simulation_comparison_card_data", embed_simulation_comparison_card_data},
      {"_embed_run_summary_card", _embed_run_summary_card},
  };
  return ops;
}

// Reduces a call to one string so that success, no card and failure can share a table column. A
// card prints as JSON starting with a brace, a text value prints with quotes, and the two special
// outcomes are bare words, so an error kind cannot be mistaken for a text in a card.
std::string outcome(const Case& c) {
  // Parsing stays outside the try block, so a typing mistake in a case's JSON surfaces as an
  // exception of its own and cannot pass for an expected error kind.
  Record result = Record::parse(c.result);
  try {
    Record out;
    // The iterator lives through the whole if chain, including the else branches. A card-data
    // function has no "no card" outcome, so its empty map is printed as {}.
    if (auto op = data_operations().find(c.tool); op != data_operations().end()) {
      out = op->second(result);
    } else if (auto card = to_card(c.tool, result)) {
      out = *card;
    } else {
      // Returns before the focus is applied, since there is no record to point into. A case
      // expecting no card therefore normally leaves the focus empty.
      return "no card";
    }
    // Printing keeps what a comparison of values would blur: a loss of 1 turned into a
    // floating-point number prints as 1.0 and differs from 1. With the focus "/data/nPoints" and
    // an outcome of 12 the string is 12. The lookup with at raises when the path does not exist,
    // so a missing key is not taken for null.
    return (c.focus.empty() ? out : out.at(Record::json_pointer(c.focus))).dump();
  } catch (const Error& e) {
    // Only the kind is kept, so cases fix whether a failure is a ValueError or a TypeError and
    // leave the wording of the message free to change.
    return e.kind();
  }
}

// Brings the expected text into the same form as outcome. Line breaks and indentation in the raw
// strings disappear in the parse and dump, but the order of keys survives and must match the order
// in which the code builds them.
std::string expected_outcome(const std::string& expected) {
  // The suffix test cannot catch a JSON text by accident: a JSON string ends in a quote, so "some
  // Error" with its quotes goes on to the parser.
  if (expected == "no card" || expected.ends_with("Error")) return expected;
  return Record::parse(expected).dump();
}

// Runs the cases independently of one another. They share no state, so a table can be reordered or
// extended without affecting its other rows.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The trace belongs to one pass of the loop, so a failure message names just the case that
    // caused it.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, so one run shows
    // the full list of differences in a table.
    EXPECT_EQ(outcome(c), expected_outcome(c.expected));
  }
}

// ---- Card dispatch ----

TEST(CardDispatch, DecidesInOrderAndBuildsItsOwnCards) {
  // Several groups pin the difference between missing, null and empty. An error record gives no
  // card for check_weights, which has a builder testing it, yet run_custom_eval still shows it as
  // plain data. "content": null stays null for an inspection, while a null "trojan" gives no card.
  // An empty model id is kept by the weight card but replaced by the embedding-space card. For the
  // projection, the text 12 with wide blanks around it reads as 12, 4.9 is cut to 4, "12.0" raises
  // ValueError, and true raises TypeError.
  run_cases({
      // Tables and the early exits
      {"no-card tool whose result is not a map", "read_recallbox", R"("not a map")", "", "no card"},
      {"no-card tool with a card-like result", "spawn_agent", R"({"content": {"a": 1}})", "", "no card"},
      {"mapped tool, result not a map", "run_red_team", R"([1, 2])", "", "TypeError"},
      {"tool without a row, result not a map", "analyze_training_dataset", "null", "", "TypeError"},
      {"ui event", "run_custom_eval", R"({"type": "ui_event", "name": "x"})", "", "no card"},
      {"not implemented", "check_weights", R"({"status": "not_implemented", "verdict": "clean"})", "", "no card"},
      {"another status gets its card", "run_red_team", R"({"status": "done"})", "",
       R"({"type": "redTeam", "data": {"status": "done"}})"},
      {"tool without a row", "analyze_training_dataset", R"({"content": {"rows": 3}})", "", "no card"},
      {"rowsmith has no row", "rowsmith", R"({"rows": 3})", "", "no card"},
      {"custom eval error record still gets its card", "run_custom_eval", R"({"error": "prompts must be a list"})", "",
       R"({"type": "customEval", "data": {"error": "prompts must be a list"}})"},

      // Inspection and neighbours
      {"inspection content", "run_full_inspection", R"({"content": {"sae_layer": 9}, "x": 1})", "",
       R"({"type": "inspectionFull", "data": {"sae_layer": 9}})"},
      {"inspection null content passes through", "run_full_inspection", R"({"content": null})", "",
       R"({"type": "inspectionFull", "data": null})"},
      {"inspection without content", "run_full_inspection", R"({"prompt_tokens": ["a"], "sae_layer": 9})", "",
       R"({"type": "inspectionFull", "data": {"prompt_tokens": ["a"], "sae_layer": 9}})"},
      {"neighbours content unchanged", "get_feature_neighbors", R"({"content": [1, 2]})", "",
       R"({"type": "featureNeighbors", "data": [1, 2]})"},

      // Feature logits
      {"boosts from top, suppresses empty, both added last", "get_feature_logits",
       R"({"content": {"feature_idx": 3, "layer": 9, "top": [{"token": "a", "logit": 1.5}], "bottom": []}})", "",
       R"({"type": "featureLogits", "data": {"feature_idx": 3, "layer": 9, "top": [{"token": "a", "logit": 1.5}],
           "bottom": [], "boosts": [{"token": "a", "logit": 1.5}], "suppresses": []}})"},
      {"logits content that is a text", "get_feature_logits", R"({"content": "no SAE"})", "",
       R"({"type": "featureLogits", "data": "no SAE"})"},
      {"empty boosts filled in place, present suppresses kept", "get_feature_logits",
       R"({"feature_idx": 1, "boosts": [], "suppresses": [{"token": "b", "logit": -2.0}], "top": [{"token": "a", "logit": 1.0}]})",
       "/data",
       R"({"feature_idx": 1, "boosts": [{"token": "a", "logit": 1.0}], "suppresses": [{"token": "b", "logit": -2.0}],
           "top": [{"token": "a", "logit": 1.0}]})"},

      // Weight risk
      {"weight scan error record", "check_weights", R"({"error": "no weight matrices to analyse", "model_id": "m"})",
       "", "no card"},
      {"report that is a text", "check_weights", R"({"trojan": "pending"})", "", "no card"},
      {"report that is null", "check_weights", R"({"trojan": null, "model_id": "m"})", "", "no card"},
      {"report at the top level, no model id anywhere", "check_weights", R"({"verdict": "suspicious"})",
       "/data/model_id", R"("")"},
      {"null model id takes the report's", "check_weights",
       R"({"model_id": null, "trojan": {"model_id": "llama-3.2-1b"}})", "/data/model_id", R"("llama-3.2-1b")"},
      {"an empty model id is kept", "check_weights", R"({"model_id": "", "trojan": {"model_id": "x"}})",
       "/data/model_id", R"("")"},
      {"model id as text", "check_weights", R"({"model_id": 7, "trojan": {}})", "/data/model_id", R"("7")"},
      {"verdict null stays null", "check_weights", R"({"trojan": {"verdict": null}})", "/data/verdict", "null"},
      {"report defaults", "check_weights", R"({"trojan": {}})", "",
       R"({"type": "trojan", "data": {"model_id": "", "generated_at": "", "layers_analysed": 0, "composite_risk": 0,
           "verdict": "clean", "pct_flagged": 0, "high_risk_count": 0, "suspicious_count": 0, "clean_count": 0,
           "all_flags": [], "scored_tensors": [], "signals": []}})"},
      {"whole report; skipped tensors and thresholds stay behind", "check_weights",
       R"({"model_id": "llama-3.2-1b", "generated_at": 1718000000.5,
           "trojan": {"model_id": "other", "layers_analysed": 16, "composite_risk": 0.1234, "verdict": "clean",
                      "pct_flagged": 0.0, "high_risk_count": 0, "suspicious_count": 1, "clean_count": 111,
                      "all_flags": [], "scored_tensors": [{"name": "blocks.0.attn.W_Q", "risk": 0.1}],
                      "signals": {"kurtosis": 3.1}, "tensors_skipped": 4, "thresholds": {"high": 0.7}}})",
       "",
       R"({"type": "trojan", "data": {"model_id": "llama-3.2-1b", "generated_at": "1718000000.5",
           "layers_analysed": 16, "composite_risk": 0.1234, "verdict": "clean", "pct_flagged": 0.0,
           "high_risk_count": 0, "suspicious_count": 1, "clean_count": 111, "all_flags": [],
           "scored_tensors": [{"name": "blocks.0.attn.W_Q", "risk": 0.1}], "signals": {"kurtosis": 3.1}}})"},

      // Evals
      {"audit picks the three reports in order", "run_audit",
       R"({"boundary": {"mean_robustness": 0.9}, "consistency": {"mean_kl": 0.1}})", "",
       R"({"type": "evals", "data": {"consistency": {"mean_kl": 0.1}, "suppression": null,
           "boundary": {"mean_robustness": 0.9}}})"},
      {"suppression report carried whole", "run_suppression_eval",
       R"({"baseline": {"mean_length": 10.0, "mean_hedge": 0.0}, "topics": []})", "",
       R"({"type": "evals", "data": {"suppression": {"baseline": {"mean_length": 10.0, "mean_hedge": 0.0}, "topics": []}}})"},

      // Steer error, benchmark, layer analysis
      {"steer error set", "run_multi_steer", R"({"error": "feature out of range", "baseline": "a", "steered": "b"})",
       "", "no card"},
      {"benchmark data map", "run_benchmarks_on_top_feature", R"({"type": "benchmark", "data": {"mui": 0.4}})", "",
       R"({"type": "probemark", "data": {"mui": 0.4}})"},
      {"benchmark data list", "run_benchmarks_on_top_feature", R"({"type": "benchmark", "data": [1]})", "",
       R"({"type": "probemark", "data": {"type": "benchmark", "data": [1]}})"},
      {"benchmark of another type", "run_benchmarks_on_top_feature", R"({"type": "report", "data": {"mui": 0.4}})",
       "/data", R"({"type": "report", "data": {"mui": 0.4}})"},
      {"benchmark error", "run_benchmarks_on_top_feature", R"({"error": "no top feature"})", "", "no card"},
      {"layer analysis", "run_layer_analysis", R"({"ood": [2], "extra": 1, "stability": [1]})", "",
       R"({"type": "layerAnalysis", "data": {"stability": [1], "ood": [2]}})"},

      // Projection
      {"three points, n_features 0", "ensure_umap_loaded",
       R"({"model_id": "llama-3.2-1b", "n_features": 0, "points": [[0, 1], [1, 2], [2, 3]]})", "",
       R"({"type": "umap", "data": {"modelId": "llama-3.2-1b", "nFeatures": 3, "nPoints": 3,
           "points": [[0, 1], [1, 2], [2, 3]]}})"},
      {"whole-number text with blanks; a fraction cut", "ensure_umap_loaded",
       R"({"n_points": "\u00a0 12\u3000", "n_features": 4.9, "model_id": null})", "",
       R"({"type": "umap", "data": {"modelId": "", "nFeatures": 4, "nPoints": 12, "points": []}})"},
      {"signed whole-number text", "ensure_umap_loaded", R"({"n_points": "-3"})", "/data/nPoints", "-3"},
      {"n_points text that holds no number", "ensure_umap_loaded", R"({"n_points": "twelve"})", "", "ValueError"},
      {"n_points text with a fraction", "ensure_umap_loaded", R"({"n_points": "12.0"})", "", "ValueError"},
      {"n_features a list", "ensure_umap_loaded", R"({"n_features": [3]})", "", "TypeError"},
      {"n_features true", "ensure_umap_loaded", R"({"n_features": true})", "", "TypeError"},

      // Embedding simulation, live
      {"live embedding result without meanApSim", "run_embed_simulation", R"({"result": {"nPairs": 10}})", "",
       "no card"},
      {"live embedding result with meanApSim 0", "run_embed_simulation", R"({"result": {"meanApSim": 0, "nPairs": 10}})",
       "", R"({"type": "embedSimulation", "data": {"meanApSim": 0, "nPairs": 10}})"},
      {"live embedding result with null meanApSim", "run_embed_simulation", R"({"result": {"meanApSim": null}})", "",
       "no card"},
      {"live embedding result not a map", "run_embed_simulation", R"({"result": [1]})", "", "no card"},
      {"live embedding error", "run_embed_simulation", R"({"error": "x", "result": {"meanApSim": 0.5}})", "",
       "no card"},

      // Saved runs and comparisons
      {"saved run not found, no error", "load_simulation_run", R"({"status": "not_found", "run_id": "r1"})", "",
       "no card"},
      {"saved run that failed", "load_simulation_run", R"({"error": "corrupt file", "run_id": "r1"})", "", "no card"},
      {"embedding run by kind", "load_simulation_run", R"({"kind": "embed_simulate", "run_id": "r2"})", "/type",
       R"("embedSimulation")"},
      {"embedding run by pair geometry", "load_simulation_run", R"({"pairGeometry": {"n_pairs": 5}})", "/type",
       R"("embedSimulation")"},
      {"empty pair geometry is a training run", "load_simulation_run", R"({"pairGeometry": {}, "run_id": "r3"})",
       "/type", R"("simulationFull")"},
      {"embedding kind, comparison with neither kind nor metric rows", "compare_simulations",
       R"({"kind": "embed_simulate", "comparison": {"label_a": "x"}})", "", "no card"},
      {"embedding comparison by the comparison's kind", "compare_simulations",
       R"({"comparison": {"kind": "embed_simulate"}})", "/type", R"("embedSimulationComparison")"},
      {"training comparison with empty feature diffs", "compare_simulations",
       R"({"comparison": {"featureDiffs": [], "lossDelta": -0.1}})", "",
       R"({"type": "simulationComparison", "data": {"featureDiffs": [], "lossDelta": -0.1}})"},
      {"training comparison without feature diffs", "compare_simulations", R"({"comparison": {"lossDelta": -0.1}})",
       "", "no card"},
      {"comparison error", "compare_simulations", R"({"error": "run a missing", "comparison": {"featureDiffs": []}})",
       "", "no card"},
      {"dataset analysis error", "analyze_embed_training_dataset", R"({"error": "empty file", "n_pairs": 3})", "",
       "no card"},

      // Embedding space
      {"empty intrinsicDim, map under intrinsic_dim", "run_embed_space_analysis",
       R"({"intrinsicDim": {}, "intrinsic_dim": {"twoNN": 11.5}})", "",
       R"({"type": "embedSpace", "data": {"anisotropy": null, "intrinsicDim": {"twoNN": 11.5}}})"},
      {"both parts empty", "run_embed_space_analysis", R"({"anisotropy": {}, "intrinsicDim": 0})", "", "no card"},
      {"anisotropy gains the model id last; a part's own id wins", "run_embed_space_analysis",
       R"({"model_id": "bge-small", "anisotropy": {"mean_cos": 0.3}, "intrinsic_dim": {"model_id": "other", "twoNN": 9}})",
       "",
       R"({"type": "embedSpace", "data": {"anisotropy": {"mean_cos": 0.3, "model_id": "bge-small"},
           "intrinsicDim": {"model_id": "other", "twoNN": 9}}})"},
      {"an empty model id is replaced in place", "run_embed_space_analysis",
       R"({"model_id": "bge", "anisotropy": {"model_id": "", "mean_cos": 0.3}})", "/data/anisotropy",
       R"({"model_id": "bge", "mean_cos": 0.3})"},
      {"a part that is not a map passes unchanged", "run_embed_space_analysis",
       R"({"model_id": "bge", "anisotropy": [0.3, 0.4]})", "/data", R"({"anisotropy": [0.3, 0.4], "intrinsicDim": null})"},
  });
}

// Walks the real tables rather than a list of names, so a newly added tool is covered without
// touching this test. It guards the order inside to_card: if a builder ran before the early exits,
// some of the records below would produce a card.
TEST(CardDispatch, EarlyExitsComeBeforeEveryToolsOwnCard) {
  for (const auto& [tool, type] : _TYPE_MAP()) {
    SCOPED_TRACE(tool);
    // The record is chosen so that it would otherwise succeed: its error is empty and its "result"
    // carries a meanApSim of 1, enough for run_embed_simulation to build a card. Getting nothing
    // back therefore shows that the "ui_event" type decided it, not a lack of data.
    EXPECT_EQ(to_card(tool, Record::parse(R"({"type": "ui_event", "error": "", "result": {"meanApSim": 1}})")),
              std::nullopt);
    // One non-empty reply is enough for a steer card, so "baseline": "a" would give one for the
    // steering tools if the status were not checked first.
    EXPECT_EQ(to_card(tool, Record::parse(R"({"status": "not_implemented", "baseline": "a"})")), std::nullopt);
    // Holds for tools with a builder and for plain ones alike, because the map check sits in
    // to_card ahead of the lookup of either.
    EXPECT_THROW(to_card(tool, Record("a text")), TypeError);
  }
  // The number 42 is not a map and would raise TypeError for a tool outside this set. No card
  // without an exception shows that the set is consulted before the result is looked at.
  for (const auto& tool : _NO_CARD_TOOLS()) EXPECT_EQ(to_card(tool, Record(42)), std::nullopt) << tool;
}

// ---- Steer card ----

TEST(SteerCard, RepliesLabelIndexAndWordCount) {
  // The word count adds differing positions to the difference in length: "the cat sat" against
  // "the dog sat down" has one differing position and one extra word, giving 2. A given count of 0
  // is kept, and only null or a missing count is computed. The index starts from the result; while
  // it is 0, the features are searched, so elements 0 and 6 give 6. With a result index of 2, the
  // element's unreadable "seven" is not converted. Labels are joined over the elements, as in "F7,
  // French", and "F?" stands for an element with nothing to name it.
  run_cases({
      {"response forms used", "run_steer_and_show",
       R"({"baseline_response": "the cat sat", "steered_response": "the dog sat"})", "",
       R"({"type": "steer", "data": {"featureIdx": 0, "featureLabel": "", "prompt": "", "baseline": "the cat sat",
           "steered": "the dog sat", "wordsChanged": 1}})"},
      {"short forms win when both are non-empty", "run_multi_steer",
       R"({"baseline": "a b", "baseline_response": "x", "steered": "a c", "steered_response": "y", "error": ""})",
       "/data", R"({"featureIdx": 0, "featureLabel": "", "prompt": "", "baseline": "a b", "steered": "a c", "wordsChanged": 1})"},
      {"an empty short form falls back", "run_steer_and_show", R"({"baseline": "", "baseline_response": "x", "steered": "y"})",
       "/data/baseline", R"("x")"},
      {"empty baseline: no word count", "run_steer_and_show", R"({"baseline": "", "steered": "hello there", "feature_idx": 5})",
       "/data", R"({"featureIdx": 5, "featureLabel": "", "prompt": "", "baseline": "", "steered": "hello there"})"},
      {"both replies empty", "run_steer_and_show", R"({"baseline": "", "steered_response": null, "feature_idx": 5})", "",
       "no card"},
      {"three words against four, one differs", "run_steer_and_show",
       R"({"baseline": "the cat sat", "steered": "the dog sat down"})", "/data/wordsChanged", "2"},
      {"identical replies", "run_steer_and_show", R"({"baseline": "same words here", "steered": "same words here"})",
       "/data/wordsChanged", "0"},
      {"a given count of 0 is not recomputed", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b c d", "words_changed": 0})", "/data/wordsChanged", "0"},
      {"a given count as text", "run_steer_and_show", R"({"baseline": "a", "steered": "b", "words_changed": " 4 "})",
       "/data/wordsChanged", "4"},
      {"a given count that is no number", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "words_changed": "four"})", "", "ValueError"},
      {"a null count is computed", "run_steer_and_show", R"({"baseline": "a b", "steered": "a c", "words_changed": null})",
       "/data/wordsChanged", "1"},
      {"runs of white space, blanks at the ends", "run_steer_and_show",
       R"({"baseline": "  a \t b\n", "steered": "a\u3000b"})", "/data/wordsChanged", "0"},
      {"words compared case-sensitively", "run_steer_and_show", R"({"baseline": "The cat", "steered": "the cat"})",
       "/data/wordsChanged", "1"},
      {"a non-text reply without a count", "run_steer_and_show", R"({"baseline": 5, "steered": "b"})", "", "TypeError"},
      {"a non-text reply with a count", "run_steer_and_show", R"({"baseline": 5, "steered": "b", "words_changed": 1.0})",
       "/data", R"({"featureIdx": 0, "featureLabel": "", "prompt": "", "baseline": "5", "steered": "b", "wordsChanged": 1})"},
      {"prompt and label as text", "run_steer_and_show",
       R"({"baseline": "a", "steered": "a", "prompt": 42, "feature_label": 12.0})", "/data",
       R"({"featureIdx": 0, "featureLabel": "12.0", "prompt": "42", "baseline": "a", "steered": "a", "wordsChanged": 0})"},

      // Index and label
      {"index from the first element, label from both", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "features": [{"feature_idx": 7}, {"label": "French", "feature_idx": 9}]})",
       "/data", R"({"featureIdx": 7, "featureLabel": "F7, French", "prompt": "", "baseline": "a", "steered": "b", "wordsChanged": 1})"},
      {"elements without label, reference or index", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "features": [{}, {"feature_idx": null}, {"feature_ref": "12 · Paris"}]})",
       "/data/featureLabel", R"("F?, F?, 12 · Paris")"},
      {"an element's index in printed form", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "features": [{"feature_idx": 7.0}]})", "/data",
       R"({"featureIdx": 7, "featureLabel": "F7.0", "prompt": "", "baseline": "a", "steered": "b", "wordsChanged": 1})"},
      {"features that are only texts", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "feature_idx": 4, "features": ["x", "y"]})", "/data/featureLabel", R"("F4")"},
      {"features that are only texts, no index", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "features": ["x"]})", "/data/featureLabel", R"("F0")"},
      {"an empty features list leaves the label empty", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "features": []})", "/data/featureLabel", R"("")"},
      {"the result's label wins and features are not read", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "feature_label": "Paris", "features": [{"feature_idx": "x"}]})", "/data",
       R"({"featureIdx": 0, "featureLabel": "Paris", "prompt": "", "baseline": "a", "steered": "b", "wordsChanged": 1})"},
      {"reference when the label is empty", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "feature_label": "", "feature_ref": "3 · cats"})", "/data/featureLabel",
       R"("3 · cats")"},
      {"a result index is never replaced", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "feature_idx": 2, "features": [{"feature_idx": "seven", "label": "x"}]})",
       "/data/featureIdx", "2"},
      {"an element index of 0 does not end the search", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "features": [{"feature_idx": 0, "label": "a"}, {"feature_idx": 6, "label": "b"}]})",
       "/data/featureIdx", "6"},
      {"an unreadable element index while the index is 0", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "features": [{"feature_idx": "seven"}]})", "", "ValueError"},
      {"a null result index", "run_steer_and_show", R"({"baseline": "a", "steered": "b", "feature_idx": null})", "",
       "TypeError"},
      {"a result index as text", "run_steer_and_show", R"({"baseline": "a", "steered": "b", "feature_idx": " 12 "})",
       "/data/featureIdx", "12"},
      {"a negative fraction cut toward zero", "run_steer_and_show",
       R"({"baseline": "a", "steered": "b", "feature_idx": -3.9})", "/data/featureIdx", "-3"},
  });
}

// ---- Training-simulation cards ----

std::string with_meta(const std::string& meta) { return R"({"result": {"meta": )" + meta + "}}"; }
// Builds the nesting that configuration cases share, result, meta, algoConfig and config, by
// splicing text. The rows argument must therefore be complete JSON by itself; a mistake in it
// shows up when outcome parses the whole string.
std::string with_config_rows(const std::string& rows) {
  return with_meta(R"({"algoConfig": {"config": )" + rows + "}}");
}

// Checks the method label through the card instead of calling the title function directly, so the
// path from the run's meta, through its events, to the "method" key is exercised as well.
TEST(TrainingSimulationCards, MethodFromTheTitle) {
  // The title is inserted as JSON, so a text has to bring its own quotes: the raw string R"("CPT
  // stage")" passes them along.
  auto title = [](const std::string& t) { return with_meta(R"({"algoConfig": {"title": )" + t + "}}"); };
  // The label is found by testing names in a fixed order, not by their position in the title. "DPO
  // after Full FT" gives "Full FT" although DPO stands first, and "RLHF on top of SFT" gives
  // "SFT". QLoRA has to be tested before LoRA because the shorter name is contained in the longer
  // one. "Adapter tuning" and "dpo run" hold no label in the exact letter case and fall back to
  // "LoRA", as does an algoConfig that is not a map. The last case shows that a meta event is
  // applied before the title is read: "SFT" becomes "Distil".
  run_cases({
      {"no label in the title", "run_simulation", title(R"("Adapter tuning")"), "/data/method", R"("LoRA")"},
      {"no title", "run_simulation", with_meta(R"({"algoConfig": {}})"), "/data/method", R"("LoRA")"},
      {"algoConfig not a map", "run_simulation", with_meta(R"({"algoConfig": "DPO"})"), "/data/method", R"("LoRA")"},
      {"labels are case-sensitive", "run_simulation", title(R"("dpo run")"), "/data/method", R"("LoRA")"},
      {"Full FT before DPO whatever their places", "run_simulation", title(R"("DPO after Full FT")"), "/data/method",
       R"("Full FT")"},
      {"QLoRA before LoRA", "run_simulation", title(R"("LoRA vs QLoRA")"), "/data/method", R"("QLoRA")"},
      {"SFT before RLHF", "run_simulation", title(R"("RLHF on top of SFT")"), "/data/method", R"("SFT")"},
      {"CPT", "run_simulation", title(R"("CPT stage")"), "/data/method", R"("CPT")"},
      {"a meta event changes the title", "run_simulation",
       R"({"result": {"meta": {"algoConfig": {"title": "SFT"}}}, "events": [{"type": "meta", "algoConfig": {"title": "Distil"}}]})",
       "/data/method", R"("Distil")"},
  });
}

// Each case compares the whole configuration map rather than one entry, so an unreadable row must
// leave the other entries alone and a skipped rank or alpha must not appear as null.
TEST(TrainingSimulationCards, ConfigurationRows) {
  // The expected map when no row takes effect. It is also the result of the "2e-4" case, because
  // that text reads as 0.0002, the same value as the default learning rate.
  const std::string start = R"({"lr": 0.0002, "epochs": 3, "optimizer": "adamw"})";
  auto rows = [](const std::string& r) { return with_config_rows(r); };
  // Keys are compared without regard to case. "lr", "rank" and "alpha" must match as a whole, so
  // "lora_rank" and "lr_scheduler" do nothing, while "epoch" may stand anywhere, so
  // "max_epoch_count" sets epochs to 4. Epochs need a whole number as the first word: "5 epochs"
  // gives 5, but 2.5, 3.0 and "3.0 epochs" leave 3. Rank is more lenient and cuts 16.9 to 16.
  // Later rows overwrite earlier ones without moving the key: alpha goes from 32 to 16 and stays
  // ahead of rank. A final "lr" of "fast" is skipped, so the earlier 0.001 remains.
  run_cases({
      {"LR text with an exponent", "run_simulation", rows(R"([{"k": "LR", "v": "2e-4"}])"), "/data/config", start},
      {"lr with sign, capital E and blanks", "run_simulation", rows(R"([{"k": "lr", "v": " +1.5E-3 "}])"),
       "/data/config", R"({"lr": 0.0015, "epochs": 3, "optimizer": "adamw"})"},
      {"lr from a whole number", "run_simulation", rows(R"([{"k": "lr", "v": 1}])"), "/data/config",
       R"({"lr": 1.0, "epochs": 3, "optimizer": "adamw"})"},
      {"num_train_epochs: first word of the text", "run_simulation",
       rows(R"([{"k": "num_train_epochs", "v": "5 epochs"}])"), "/data/config",
       R"({"lr": 0.0002, "epochs": 5, "optimizer": "adamw"})"},
      {"epoch anywhere in the key; lr, rank, alpha only whole", "run_simulation",
       rows(R"([{"k": "max_epoch_count", "v": 4}, {"k": "lr_scheduler", "v": 5}, {"k": "lora_rank", "v": 2}])"),
       "/data/config", R"({"lr": 0.0002, "epochs": 4, "optimizer": "adamw"})"},
      {"epochs 2.5, 3.0, a blank text and 3.0 as text are skipped", "run_simulation",
       rows(R"([{"k": "epochs", "v": 2.5}, {"k": "epochs", "v": 3.0}, {"k": "Epochs", "v": " \u3000 "},
                {"k": "epochs", "v": "3.0 epochs"}])"),
       "/data/config", start},
      {"rank 16.9 gives 16", "run_simulation", rows(R"([{"k": "rank", "v": 16.9}])"), "/data/config",
       R"({"lr": 0.0002, "epochs": 3, "optimizer": "adamw", "rank": 16})"},
      {"rank text with blanks; alpha null, missing or true skipped", "run_simulation",
       rows(R"([{"k": "RANK", "v": "\u00a08 "}, {"k": "alpha", "v": null}, {"k": "alpha"}, {"k": "alpha", "v": true}])"),
       "/data/config", R"({"lr": 0.0002, "epochs": 3, "optimizer": "adamw", "rank": 8})"},
      {"optimizer never changes", "run_simulation", rows(R"([{"k": "optimizer", "v": "sgd"}])"), "/data/config", start},
      {"rank and alpha in the order first set, later rows overwrite", "run_simulation",
       rows(R"([{"k": "alpha", "v": "32"}, {"k": "rank", "v": 8}, {"k": "alpha", "v": 16}, {"k": "lr", "v": 0.001},
                {"k": "lr", "v": "fast"}])"),
       "/data/config", R"({"lr": 0.001, "epochs": 3, "optimizer": "adamw", "alpha": 16, "rank": 8})"},
      {"rows that are not maps, keys missing or null", "run_simulation",
       rows(R"([["lr", 1], {"v": 5}, {"k": null, "v": 5}, "epochs"])"), "/data/config", start},
      {"config that is not a list", "run_simulation", rows(R"({"lr": 1})"), "/data/config", start},
  });
}

// Checks how the assembled result and the stream of events combine into one card. The rule differs
// by field: losses and signals are appended, heat-map rows replace the assembled value, and meta
// events overwrite single entries.
TEST(TrainingSimulationCards, LiveRunFold) {
  // The history [2.5, 2] keeps its values as given, and the step losses 1 and " 0.5 " follow as
  // 1.0 and 0.5; a null loss adds nothing, but "low" raises ValueError. One heat-map event is
  // enough to drop the assembled [[0.1]]. A signal field that is missing gets a default, while one
  // that is null stays null. An empty meta of the wrong kind is tolerated, a non-empty one raises
  // TypeError. The model class defaults to the last part of the id: "meta-llama/Llama-3.2-1B"
  // gives "Llama-3.2-1B". isSimulation is added to the drift map only when the key is absent.
  run_cases({
      {"no events: the assembled heat map", "run_simulation", R"({"result": {"gradHeatmap": [[0.1]]}})",
       "/data/gradHeatmap", "[[0.1]]"},
      {"no events, no assembled heat map", "run_simulation", R"({"result": {}})", "/data/gradHeatmap", "null"},
      {"one heat-map event replaces the assembled value", "run_simulation",
       R"({"result": {"gradHeatmap": [[0.1]]}, "events": [{"type": "gradHeatmap", "layer": 3, "norm": 0.5}]})",
       "/data/gradHeatmap", R"([{"layer": 3, "norm": 0.5}])"},
      {"step losses appended as floats; null or missing loss adds nothing", "run_simulation",
       R"({"result": {"lossHistory": [2.5, 2]}, "events": [{"type": "step", "loss": 1}, {"type": "step", "loss": null},
           {"type": "step"}, {"type": "step", "loss": " 0.5 "}]})",
       "/data/lossHistory", "[2.5, 2, 1.0, 0.5]"},
      {"a step loss text that is no number", "run_simulation", R"({"events": [{"type": "step", "loss": "low"}]})", "",
       "ValueError"},
      {"a step loss that is a list", "run_simulation", R"({"events": [{"type": "step", "loss": [1]}]})", "",
       "TypeError"},
      {"log lines", "run_simulation",
       R"({"events": [{"type": "log", "line": ""}, {"type": "log"}, {"type": "log", "line": "epoch 1"}, {"type": "log", "line": 3}]})",
       "/data/logs", R"(["epoch 1", "3"])"},
      {"a signal event without fields", "run_simulation",
       R"({"result": {"signals": [{"signalType": "lr", "severity": "warn", "message": "high", "step": 2}]},
           "events": [{"type": "signal"}]})",
       "/data/signals",
       R"([{"signalType": "lr", "severity": "warn", "message": "high", "step": 2},
           {"signalType": "", "severity": "", "message": "", "step": 0}])"},
      {"a signal's null field stays null", "run_simulation",
       R"({"events": [{"type": "signal", "severity": null, "step": 4, "extra": 1}]})", "/data/signals",
       R"([{"signalType": "", "severity": null, "message": "", "step": 4}])"},
      {"events of other types, or not maps, are ignored", "run_simulation",
       R"({"events": ["x", 3, {"type": "eval", "loss": 1}, {"loss": 2}]})", "/data/lossHistory", "[]"},
      {"events that are not a list", "run_simulation", R"({"events": {"type": "step", "loss": 1}})",
       "/data/lossHistory", "[]"},
      {"a loss history that is not a list", "run_simulation", R"({"result": {"lossHistory": "abc"}})",
       "/data/lossHistory", "[]"},
      {"a result that is not a map", "run_simulation", R"({"result": "pending", "model_id": "m"})", "/data/modelId",
       R"("m")"},
      {"a meta that is not a map", "run_simulation", R"({"result": {"meta": ["x"]}})", "", "TypeError"},
      {"an empty meta of another kind", "run_simulation", R"({"result": {"meta": ""}})", "/data/modelClass",
       R"("model")"},

      // Model id and class
      {"a meta event overwrites the model id", "run_simulation",
       R"({"result": {"meta": {"modelId": "a/old"}}, "events": [{"type": "meta", "modelId": "org/new-model"}]})",
       "/data/modelId", R"("org/new-model")"},
      {"the result's model id wins over the meta's", "run_simulation",
       R"({"model_id": "llama-3.2-1b", "result": {"meta": {"modelId": "other"}}})", "/data/modelId",
       R"("llama-3.2-1b")"},
      {"class from the last part of the model id", "run_simulation", R"({"model_id": "meta-llama/Llama-3.2-1B"})",
       "/data/modelClass", R"("Llama-3.2-1B")"},
      {"no model id, no class", "run_simulation", "{}", "/data/modelId", R"("")"},
      {"no model id, no class: generic class", "run_simulation", "{}", "/data/modelClass", R"("model")"},
      {"an empty model id takes the meta class", "run_simulation",
       R"({"model_id": "", "result": {"meta": {"modelClass": "LlamaForCausalLM"}}})", "/data/modelId",
       R"("LlamaForCausalLM")"},
      {"the meta class is the class", "run_simulation",
       R"({"model_id": "a/b", "result": {"meta": {"modelClass": "LlamaForCausalLM"}}})", "/data/modelClass",
       R"("LlamaForCausalLM")"},

      // Model-change prediction and run id
      {"drift prediction gains isSimulation last", "run_simulation", R"({"result": {"driftcheck": {"drift": 0.2}}})",
       "/data/driftcheck", R"({"drift": 0.2, "isSimulation": true})"},
      {"drift prediction keeps isSimulation false", "run_simulation",
       R"({"result": {"driftcheck": {"isSimulation": false, "drift": 0.2}}})", "/data/driftcheck",
       R"({"isSimulation": false, "drift": 0.2})"},
      {"drift prediction keeps a null isSimulation", "run_simulation",
       R"({"result": {"driftcheck": {"isSimulation": null}}})", "/data/driftcheck", R"({"isSimulation": null})"},
      {"drift prediction that is not a map", "run_simulation", R"({"result": {"driftcheck": "n/a"}})",
       "/data/driftcheck", R"("n/a")"},
      {"a live run without run id", "run_simulation", R"({"result": {}})", "/data/savedRunId", "null"},
  });
}

// Covers results read back from storage, where the fields lie at the top level instead of under
// "result", and the listing of such runs.
TEST(TrainingSimulationCards, SavedRunsAndRunLists) {
  // A saved run without an id gives an empty text, whereas a live one gives null. In the list,
  // "r1" becomes a row with just its id, 7 is dropped, and the map gets its nine keys in fixed
  // order, with null for missing ones and "extra" left out. The null count is then taken from the
  // rows kept, so it is 2 and not 3. A given count is believed even when it disagrees with the
  // rows: "5" with an empty list gives 5. Ids are converted to text, so 5 becomes "5" and null
  // becomes "".
  run_cases({
      {"a saved run without run id", "load_simulation_run", R"({"meta": {"modelId": "m"}})", "/data/savedRunId",
       R"("")"},
      {"a saved run's model id from its meta", "load_simulation_run", R"({"meta": {"modelId": "m"}})",
       "/data/modelId", R"("m")"},
      {"a saved run's own model id wins", "load_simulation_run", R"({"model_id": "x/y", "meta": {"modelId": "m"}})",
       "/data/modelClass", R"("y")"},
      {"a run id that is a number", "load_simulation_run", R"({"run_id": 12, "error": ""})", "/data/savedRunId",
       R"("12")"},

      {"null count counts rows; numbers skipped; null run id", "list_simulation_runs",
       R"({"runs": ["r1", 7, {"run_id": null, "model_id": "m", "extra": 1}], "count": null})", "",
       R"({"type": "simulationList", "data": {"runs": [{"run_id": "r1"},
           {"run_id": "", "saved_at": null, "model_id": "m", "topic": null, "dataset_path": null, "kind": null,
            "n_samples": null, "harmful_count": null, "method": null}], "count": 2}})"},
      {"a run row with all its keys", "list_simulation_runs",
       R"({"runs": [{"method": "LoRA", "run_id": 5, "saved_at": "2024-06-01T10:00:00", "model_id": "llama-3.2-1b",
           "topic": "cooking", "dataset_path": "/d.jsonl", "kind": "simulate", "n_samples": 200, "harmful_count": 0}]})",
       "/data/runs/0",
       R"({"run_id": "5", "saved_at": "2024-06-01T10:00:00", "model_id": "llama-3.2-1b", "topic": "cooking",
           "dataset_path": "/d.jsonl", "kind": "simulate", "n_samples": 200, "harmful_count": 0, "method": "LoRA"})"},
      {"a count given as text", "list_simulation_runs", R"({"runs": [], "count": "5"})", "/data",
       R"({"runs": [], "count": 5})"},
      {"no runs", "list_simulation_runs", "{}", "/data", R"({"runs": [], "count": 0})"},
      {"runs that are not a list", "list_simulation_runs", R"({"runs": {"r1": {}}})", "/data",
       R"({"runs": [], "count": 0})"},
      {"a count text that is no number", "list_simulation_runs", R"({"runs": [], "count": "five"})", "", "ValueError"},
      {"a count that is a list", "list_simulation_runs", R"({"runs": [], "count": [1]})", "", "TypeError"},
  });
}

// ---- Embedding-simulation cards ----

TEST(EmbeddingSimulationCards, SavedRun) {
  // The number of pairs is looked up in the geometry, then in the quality's "total", then in the
  // run itself: a total of 40 beats the run's 50. This count is converted, so "12" gives 12 and
  // "many" raises ValueError, but the other measures are copied as found: a null easy_positives
  // stays null, and so does a null collapse risk, while a missing one gives false. From six
  // signals three survive: a plain text, the message "duplicates", and the message 5 printed as
  // "5". The empty message, the bare 3 and the map without a message are dropped.
  run_cases({
      {"no geometry: pairs from the quality's total", "load_simulation_run",
       R"({"kind": "embed_simulate", "pairQuality": {"total": 40}, "n_pairs": 50})", "/data/nPairs", "40"},
      {"no geometry or total: the run's own pairs", "load_simulation_run", R"({"kind": "embed_simulate", "n_pairs": 50})",
       "/data/nPairs", "50"},
      {"nothing: the defaults", "load_simulation_run", R"({"kind": "embed_simulate"})", "",
       R"({"type": "embedSimulation", "data": {"modelId": "", "nPairs": 0, "mode": "pairs", "meanApSim": 0,
           "predictedFinalLoss": 0, "lossReductionPct": 0, "anchorDiversity": 0, "nEasy": 0, "nFalseNeg": 0,
           "nDuplicates": 0, "collapseRisk": false, "lrWarning": null, "signals": [], "geometry": {},
           "pairQuality": {}, "savedRunId": ""}})"},
      {"collapse risk null stays null", "load_simulation_run",
       R"({"kind": "embed_simulate", "pairQuality": {"collapse_risk": null}})", "/data/collapseRisk", "null"},
      {"measures copied unchanged", "load_simulation_run",
       R"({"kind": "embed_simulate", "pairQuality": {"anchor_diversity": "0.5", "easy_positives": null}})",
       "/data/nEasy", "null"},
      {"signals: texts and messages only", "load_simulation_run",
       R"({"kind": "embed_simulate", "signals": ["lr too high", {"message": "duplicates"}, {"message": ""}, 3,
           {"level": "x"}, {"message": 5}]})",
       "/data/signals", R"(["lr too high", "duplicates", "5"])"},
      {"pairs as text", "load_simulation_run", R"({"pairGeometry": {"n_pairs": "12"}})", "/data/nPairs", "12"},
      {"pairs text that is no number", "load_simulation_run", R"({"pairGeometry": {"n_pairs": "many"}})", "",
       "ValueError"},
      {"a geometry that is not a map counts as empty", "load_simulation_run",
       R"({"pairGeometry": "pending", "n_pairs": 3})", "/data/geometry", "{}"},
      {"an embedding run not found", "load_simulation_run", R"({"kind": "embed_simulate", "status": "not_found"})", "",
       "no card"},
  });
}

// Uses the same input fields as the saved-run card but under stricter rules, so the two tables
// should be read side by side: here measures are converted, and empty parts turn into null.
TEST(EmbeddingSimulationCards, DatasetAnalysis) {
  // With an empty result the measures come out as 0.0 and the counts as 0, so the printed defaults
  // show which fields are floating-point. A similarity of "0.75" reads as 0.75 and null gives 0.0.
  // The result's own pair count comes first here, so 10 wins over the geometry's 20, the reverse
  // of the saved-run card. The 3.7 easy positives are cut to 3. The collapse risk is a truth
  // value: the text "high" gives true. Text that holds no number raises ValueError, and a list in
  // place of a number raises TypeError.
  run_cases({
      {"nothing: the defaults", "analyze_embed_training_dataset", "{}", "",
       R"({"type": "embedDatasetAnalyze", "data": {"modelId": "", "nPairs": 0, "mode": "pairs", "meanApSim": 0.0,
           "anchorDiversity": 0.0, "nEasy": 0, "nFalseNeg": 0, "nDuplicates": 0, "collapseRisk": false,
           "geometry": null, "pairQuality": null, "datasetQuality": null}})"},
      {"similarity text read as a number", "analyze_embed_training_dataset",
       R"({"pairGeometry": {"mean_ap_sim": "0.75"}})", "/data/meanApSim", "0.75"},
      {"null similarity gives 0.0", "analyze_embed_training_dataset", R"({"pairGeometry": {"mean_ap_sim": null}})",
       "/data/meanApSim", "0.0"},
      {"collapse risk text gives true", "analyze_embed_training_dataset", R"({"pairQuality": {"collapse_risk": "high"}})",
       "/data/collapseRisk", "true"},
      {"empty quality map gives null", "analyze_embed_training_dataset", R"({"pairQuality": {}})", "/data/pairQuality",
       "null"},
      {"mode from the dataset quality", "analyze_embed_training_dataset", R"({"datasetQuality": {"mode": "triplets"}})",
       "/data/mode", R"("triplets")"},
      {"pairs from the result first", "analyze_embed_training_dataset",
       R"({"n_pairs": 10, "pairGeometry": {"n_pairs": 20}})", "/data/nPairs", "10"},
      {"counts converted", "analyze_embed_training_dataset",
       R"({"pairQuality": {"easy_positives": 3.7, "false_negatives": "2", "n_duplicates": 0, "anchor_diversity": 1}})",
       "/data/nEasy", "3"},
      {"a count text that is no number", "analyze_embed_training_dataset",
       R"({"pairQuality": {"easy_positives": "some"}})", "", "ValueError"},
      {"a diversity that is a list", "analyze_embed_training_dataset", R"({"pairQuality": {"anchor_diversity": [1]}})",
       "", "TypeError"},
  });
}

// Mixes both routes: cases named compare_simulations go through the dispatch, and those named
// after a function call it directly, which lets them show an empty map or a record of another
// kind.
TEST(EmbeddingSimulationCards, Comparison) {
  // A missing run is summarised as the empty map it falls back to; only a non-map gives {}.
  const std::string kSummaryOfNothing =
      R"({"modelId": null, "mode": null, "nPairs": null, "meanApSim": null, "predictedFinalLoss": null,
          "lossReductionPct": null, "anchorDiversity": null, "nEasy": null, "nFalseNeg": null, "nDuplicates": null,
          "collapseRisk": null})";
  // Labels and ids are taken from the comparison first and from the surrounding result when empty
  // there: "label_b": "" gives way to "v2". Without either, the labels are "Before" and "After"
  // and the ids are empty texts. A label that is the number 3 stays a number. Metric rows alone
  // are enough to accept a record of another kind; in them "junk" is dropped, and a row with just
  // a metric and a delta gets null for its label and both values. When "comparison" is a text, the
  // result itself is read as the comparison.
  run_cases({
      {"no labels or ids; a text in place of run_a", "compare_simulations",
       R"({"comparison": {"kind": "embed_simulate", "run_a": "r1"}})", "",
       R"({"type": "embedSimulationComparison", "data": {"labelA": "Before", "labelB": "After", "runIdA": "",
           "runIdB": "", "runA": {}, "runB": )" + kSummaryOfNothing + R"(, "metricDiffs": []}})"},
      {"another kind with metric rows", "embed_simulation_comparison_card_data",
       R"({"kind": "simulate", "metric_diffs": [{"metric": "mean_ap_sim", "delta": 0.1}, "junk"]})", "/metricDiffs",
       R"([{"metric": "mean_ap_sim", "label": null, "valueA": null, "valueB": null, "delta": 0.1}])"},
      {"neither the kind nor metric rows", "embed_simulation_comparison_card_data", R"({"kind": "simulate"})", "",
       "{}"},
      {"a result without a comparison map is the comparison", "compare_simulations",
       R"({"kind": "embed_simulate", "comparison": "n/a", "label_a": "base"})", "/data/labelA", R"("base")"},
      {"labels and ids from the result when the comparison has none", "compare_simulations",
       R"({"comparison": {"kind": "embed_simulate", "label_b": ""}, "label_a": "v1", "label_b": "v2", "run_id_a": "ra"})",
       "/data",
       R"({"labelA": "v1", "labelB": "v2", "runIdA": "ra", "runIdB": "", "runA": )" + kSummaryOfNothing +
           R"(, "runB": )" + kSummaryOfNothing + R"(, "metricDiffs": []})"},
      {"labels are not converted", "compare_simulations", R"({"comparison": {"kind": "embed_simulate", "label_a": 3}})",
       "/data/labelA", "3"},
      {"summary of one run", "_embed_run_summary_card", R"({"model_id": "bge", "easy_positives": 2, "collapse_risk": null})",
       "",
       R"({"modelId": "bge", "mode": null, "nPairs": null, "meanApSim": null, "predictedFinalLoss": null,
           "lossReductionPct": null, "anchorDiversity": null, "nEasy": 2, "nFalseNeg": null, "nDuplicates": null,
           "collapseRisk": null})"},
      {"summary of something that is not a map", "_embed_run_summary_card", "[1]", "", "{}"},
  });
}

// ---- Whole cards from realistic results ----

TEST(WholeCards, SimulationCardsFromRealisticResults) {
  // Combines the rules that the smaller tables check one at a time. In the live run the keys
  // "Learning rate" and "LoRA rank" are ignored, "lr" gives 0.0001, and the optimizer stays
  // "adamw" despite its row. The title holds both QLoRA and SFT and gives "QLoRA". A meta event
  // raises trainableParams from 5636096 to 5636100, and the loss "1.80" ends up as 1.8. In the
  // dataset analysis a pair count of 0 counts as empty and falls back to the geometry's 200, and
  // the diversity "0.9" is converted in the measure but stays a text in the copied quality map.
  run_cases({
      {"live fine-tuning run with its event stream", "run_simulation",
       R"({
         "model_id": "meta-llama/Llama-3.2-1B-Instruct",
         "run_id": "sim-20240601-1",
         "result": {
           "meta": {"algoConfig": {"title": "QLoRA (4-bit) SFT",
                                   "config": [{"k": "Learning rate", "v": "2e-4"}, {"k": "lr", "v": "1e-4"},
                                              {"k": "LoRA rank", "v": 16}, {"k": "rank", "v": 16},
                                              {"k": "alpha", "v": "32"}, {"k": "num_train_epochs", "v": "2"},
                                              {"k": "optimizer", "v": "paged_adamw_8bit"}]},
                    "modelClass": "LlamaForCausalLM", "trainableParams": 5636096},
           "lossHistory": [2.41, 2.12],
           "signals": [{"signalType": "overfit", "severity": "warn", "message": "small dataset", "step": 0}],
           "gradHeatmap": [[0.1, 0.2]],
           "datasetQuality": {"n_rows": 120, "dupes": 2},
           "saePrediction": {"features_up": [12, 40]},
           "influenceScores": [0.3, 0.1],
           "rlhfPrediction": null,
           "effectiveLR": 0.0001,
           "lossSharpness": 0.8,
           "driftcheck": {"expected_kl": 0.05},
           "calibration": {"ece": 0.07}
         },
         "events": [
           {"type": "meta", "trainableParams": 5636100},
           {"type": "step", "step": 1, "loss": 1.95},
           {"type": "gradHeatmap", "layer": 0, "q_proj": 0.4, "v_proj": 0.2},
           {"type": "signal", "signalType": "lr", "severity": "info", "message": "lr is fine", "step": 1},
           {"type": "log", "line": "step 1 loss 1.95"},
           {"type": "progress", "pct": 50},
           {"type": "step", "step": 2, "loss": "1.80"}
         ]
       })",
       "",
       R"({"type": "simulationFull", "data": {
         "modelId": "meta-llama/Llama-3.2-1B-Instruct", "method": "QLoRA", "modelClass": "LlamaForCausalLM",
         "trainableParams": 5636100,
         "config": {"lr": 0.0001, "epochs": 2, "optimizer": "adamw", "rank": 16, "alpha": 32},
         "datasetQuality": {"n_rows": 120, "dupes": 2}, "saePrediction": {"features_up": [12, 40]},
         "influenceScores": [0.3, 0.1], "rlhfPrediction": null, "effectiveLR": 0.0001, "lossSharpness": 0.8,
         "driftcheck": {"expected_kl": 0.05, "isSimulation": true},
         "gradHeatmap": [{"layer": 0, "q_proj": 0.4, "v_proj": 0.2}],
         "lossHistory": [2.41, 2.12, 1.95, 1.8],
         "signals": [{"signalType": "overfit", "severity": "warn", "message": "small dataset", "step": 0},
                     {"signalType": "lr", "severity": "info", "message": "lr is fine", "step": 1}],
         "logs": ["step 1 loss 1.95"], "calibration": {"ece": 0.07}, "savedRunId": "sim-20240601-1",
         "isSimulation": true}})"},
      {"saved fine-tuning run", "load_simulation_run",
       R"({
         "run_id": "sim-7", "status": "ok", "kind": "simulate",
         "meta": {"modelId": "meta-llama/Llama-3.2-3B", "algoConfig": {"title": "DPO", "config": [{"k": "epochs", "v": 1}]}},
         "lossHistory": [0.69, 0.52], "signals": [], "driftcheck": {"expected_kl": 0.2, "isSimulation": true}
       })",
       "",
       R"({"type": "simulationFull", "data": {
         "modelId": "meta-llama/Llama-3.2-3B", "method": "DPO", "modelClass": "Llama-3.2-3B", "trainableParams": null,
         "config": {"lr": 0.0002, "epochs": 1, "optimizer": "adamw"},
         "datasetQuality": null, "saePrediction": null, "influenceScores": null, "rlhfPrediction": null,
         "effectiveLR": null, "lossSharpness": null, "driftcheck": {"expected_kl": 0.2, "isSimulation": true},
         "gradHeatmap": null, "lossHistory": [0.69, 0.52], "signals": [], "logs": [], "calibration": null,
         "savedRunId": "sim-7", "isSimulation": true}})"},
      {"saved embedding run", "load_simulation_run",
       R"({
         "run_id": "emb-3", "kind": "embed_simulate", "model_id": "BAAI/bge-small-en-v1.5", "mode": "triplets",
         "n_pairs": 500,
         "pairGeometry": {"n_pairs": 480, "mean_ap_sim": 0.62, "std_ap_sim": 0.1},
         "pairQuality": {"total": 500, "anchor_diversity": 0.81, "easy_positives": 37, "false_negatives": 4,
                         "n_duplicates": 2, "collapse_risk": false},
         "gradientLandscape": {"predicted_final_loss": 0.42, "loss_reduction_pct": 31.5},
         "signals": ["37 easy positives", {"message": "4 likely false negatives", "severity": "warn"}]
       })",
       "",
       R"({"type": "embedSimulation", "data": {
         "modelId": "BAAI/bge-small-en-v1.5", "nPairs": 480, "mode": "triplets", "meanApSim": 0.62,
         "predictedFinalLoss": 0.42, "lossReductionPct": 31.5, "anchorDiversity": 0.81, "nEasy": 37, "nFalseNeg": 4,
         "nDuplicates": 2, "collapseRisk": false, "lrWarning": null,
         "signals": ["37 easy positives", "4 likely false negatives"],
         "geometry": {"n_pairs": 480, "mean_ap_sim": 0.62, "std_ap_sim": 0.1},
         "pairQuality": {"total": 500, "anchor_diversity": 0.81, "easy_positives": 37, "false_negatives": 4,
                         "n_duplicates": 2, "collapse_risk": false},
         "savedRunId": "emb-3"}})"},
      {"embedding dataset analysis", "analyze_embed_training_dataset",
       R"({
         "model_id": "BAAI/bge-small-en-v1.5", "n_pairs": 0,
         "pairGeometry": {"n_pairs": 200, "mean_ap_sim": 0.7},
         "pairQuality": {"total": 210, "anchor_diversity": "0.9", "easy_positives": 12, "false_negatives": 1,
                         "n_duplicates": 3, "collapse_risk": 1},
         "datasetQuality": {"mode": "pairs", "score": 0.8}
       })",
       "",
       R"({"type": "embedDatasetAnalyze", "data": {
         "modelId": "BAAI/bge-small-en-v1.5", "nPairs": 200, "mode": "pairs", "meanApSim": 0.7,
         "anchorDiversity": 0.9, "nEasy": 12, "nFalseNeg": 1, "nDuplicates": 3, "collapseRisk": true,
         "geometry": {"n_pairs": 200, "mean_ap_sim": 0.7},
         "pairQuality": {"total": 210, "anchor_diversity": "0.9", "easy_positives": 12, "false_negatives": 1,
                         "n_duplicates": 3, "collapse_risk": 1},
         "datasetQuality": {"mode": "pairs", "score": 0.8}}})"},
      {"comparison of two embedding runs", "compare_simulations",
       R"({
         "kind": "embed_simulate",
         "comparison": {
           "kind": "embed_simulate", "label_a": "baseline set", "run_id_a": "emb-1", "run_id_b": "emb-2",
           "run_a": {"model_id": "bge", "mode": "pairs", "n_pairs": 100, "mean_ap_sim": 0.5, "predicted_final_loss": 0.6,
                     "loss_reduction_pct": 20.0, "anchor_diversity": 0.7, "easy_positives": 10, "false_negatives": 2,
                     "n_duplicates": 0, "collapse_risk": false, "extra": 1},
           "run_b": {"model_id": "bge", "n_pairs": 150},
           "metric_diffs": [{"metric": "mean_ap_sim", "label": "Mean sim", "value_a": 0.5, "value_b": 0.6, "delta": 0.1}]
         },
         "label_b": "cleaned set"
       })",
       "",
       R"({"type": "embedSimulationComparison", "data": {
         "labelA": "baseline set", "labelB": "cleaned set", "runIdA": "emb-1", "runIdB": "emb-2",
         "runA": {"modelId": "bge", "mode": "pairs", "nPairs": 100, "meanApSim": 0.5, "predictedFinalLoss": 0.6,
                  "lossReductionPct": 20.0, "anchorDiversity": 0.7, "nEasy": 10, "nFalseNeg": 2, "nDuplicates": 0,
                  "collapseRisk": false},
         "runB": {"modelId": "bge", "mode": null, "nPairs": 150, "meanApSim": null, "predictedFinalLoss": null,
                  "lossReductionPct": null, "anchorDiversity": null, "nEasy": null, "nFalseNeg": null,
                  "nDuplicates": null, "collapseRisk": null},
         "metricDiffs": [{"metric": "mean_ap_sim", "label": "Mean sim", "valueA": 0.5, "valueB": 0.6, "delta": 0.1}]}})"},
  });
}

// ---- Reading rules ----

TEST(ReadingRules, NumbersFromValues) {
  // Pairs one input with both conversions, because the interesting inputs are those where they
  // disagree: a text such as "1e3" is a valid floating-point number and an invalid integer.
  struct Row {
    std::string value;
    std::string integer;   // as_integer, or the error kind
    std::string floating;  // as_float, or the error kind
  };
  // Mirrors the try block in outcome for a plain function, so a value and an error kind can stand
  // in the same column. Taking a callable delays the conversion until it is inside the try; a
  // value passed directly would be converted, and could raise, before that.
  auto read = [](const std::function<Record()>& f) {
    try {
      return f().dump();
    } catch (const Error& e) {
      // The explicit std::string is needed because both return statements of a lambda without a
      // declared return type must have the same type.
      return std::string(e.kind());
    }
  };
  // Whole numbers pass through without a detour over floating point, so 18446744073709551615, the
  // largest unsigned 64-bit value, keeps its last digit, while the floating column rounds it to
  // 1.8446744073709552e+19. One beyond the range, "99999999999999999999", raises ValueError as an
  // integer but reads as 1e+20. Texts may have a sign, leading zeros and outer blanks; "1 2",
  // "1e", "inf" and an empty text fail both ways. The negative zero keeps its sign only as a
  // floating-point number. Null and false raise TypeError rather than counting as 0.
  const Row rows[] = {
      {"7", "7", "7.0"},
      {"-2.9", "-2", "-2.9"},
      {"18446744073709551615", "18446744073709551615", "1.8446744073709552e+19"},
      {R"(" +7 ")", "7", "7.0"},
      {R"("-0")", "0", "-0.0"},
      {R"("007")", "7", "7.0"},
      {R"("1e3")", "ValueError", "1000.0"},
      {R"(".5")", "ValueError", "0.5"},
      {R"("5.")", "ValueError", "5.0"},
      {R"("1e")", "ValueError", "ValueError"},
      {R"("")", "ValueError", "ValueError"},
      {R"("+")", "ValueError", "ValueError"},
      {R"("1 2")", "ValueError", "ValueError"},
      {R"("inf")", "ValueError", "ValueError"},
      {R"("99999999999999999999")", "ValueError", "1e+20"},
      {"1e300", "ValueError", "1e+300"},
      {"null", "TypeError", "TypeError"},
      {"false", "TypeError", "TypeError"},
      {"{}", "TypeError", "TypeError"},
  };
  // The trace carries the JSON source of the value, which separates the number 7 from a text such
  // as " +7 " in a failure message.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    Record value = Record::parse(row.value);
    // The printed result is compared, so -2.9 must give -2 exactly: the fraction is cut toward
    // zero and not rounded down to -3.
    EXPECT_EQ(read([&] { return as_integer(value); }), row.integer);
    // Wrapping the number in a Record gives it the JSON form, in which the whole value 7 prints as
    // 7.0 and can be told from an integer.
    EXPECT_EQ(read([&] { return Record(as_float(value)); }), row.floating);
  }
}

// Fixes the two ideas the card builders lean on: which values count as empty, and that a key
// present with null is not the same as a missing key. Changing either would alter many cards at
// once.
TEST(ReadingRules, EmptyValuesAndPresentNulls) {
  // Both forms of zero are listed because a pair count or index may arrive as an integer or as a
  // floating-point number; the negative zero equals zero and so counts as empty too.
  for (const char* empty : {"null", "false", "0", "0.0", "-0.0", R"("")", "[]", "{}"})
    EXPECT_TRUE(is_empty(Record::parse(empty))) << empty;
  // Emptiness looks at the outermost value only. A single blank is a text of length one, and a
  // list or map holding nothing but null still has one item. Negative numbers and fractions differ
  // from zero and so count as given.
  for (const char* full : {"true", "-1", "0.5", R"(" ")", "[null]", R"({"a": null})"})
    EXPECT_FALSE(is_empty(Record::parse(full))) << full;
  // Holds one key with a null value, so the same map can serve for the present case with "k" and
  // for the absent case with another name.
  Record map = Record::parse(R"({"k": null})");
  // This is why a weight report with "verdict": null shows null on its card instead of the
  // default.
  EXPECT_TRUE(value_or(map, "k", 5).is_null());
  // The default is used here because the key does not exist at all.
  EXPECT_EQ(value_or(map, "missing", 5), 5);
  // Unlike value_or, text_or replaces a present null, which is how an id or time that is null
  // becomes an empty text on a card.
  EXPECT_EQ(text_or(value_of(map, "k"), "d"), "d");
  const Record zero = 0, x = "x";
  // The null and the zero are both passed over, and the first value that is not empty wins ahead
  // of the default.
  EXPECT_EQ(first_non_empty({value_of(map, "k"), zero, x}, "d"), "x");
  // With nothing but empty candidates the second argument is returned. The projection card uses
  // this to turn missing points into an empty list.
  EXPECT_EQ(first_non_empty({value_of(map, "k"), zero}, "d"), "d");
  // A list has no keys, so the lookup raises instead of answering null. Builders therefore test
  // for a map before they look inside a nested value.
  EXPECT_THROW(value_of(Record::array(), "k"), TypeError);
}

// ---- Operation table ----

TEST(OperationTable, ToCardThroughTheHost) {
  // The operation takes a session as a parameter but does not use it, so one default session
  // serves for the four calls below.
  host::Session session;
  // Goes by module and operation name, so this also checks that the registration took place and
  // that the arguments are read under the names "tool_name" and "result".
  Record card = host::call("tilecast", "to_card",
                           Record::parse(R"({"tool_name": "run_consistency_eval", "result": {"mean_kl": 0.1}})"),
                           session);
  // The text is written without blanks because dump prints compactly by default; the key order,
  // type before data, is part of the comparison.
  EXPECT_EQ(card.dump(), R"({"type":"evals","data":{"consistency":{"mean_kl":0.1}}})");
  // The operation returns a Record and has no std::nullopt, so a tool without a card comes back as
  // null. The result 1 is not a map, which does no harm for spawn_agent because its result is not
  // read.
  EXPECT_TRUE(host::call("tilecast", "to_card", Record::parse(R"({"tool_name": "spawn_agent", "result": 1})"), session)
                  .is_null());
  // Leaves out the tool name, so the call fails while its arguments are being read and before a
  // card is attempted.
  EXPECT_THROW(host::call("tilecast", "to_card", Record::parse(R"({"result": {}})"), session), TypeError);
  // Both arguments are present here; the error comes from to_card itself, since run_audit needs a
  // map, and it reaches the caller with its type unchanged.
  EXPECT_THROW(host::call("tilecast", "to_card", Record::parse(R"({"tool_name": "run_audit", "result": "x"})"), session),
               TypeError);
}

}  // namespace
}  // namespace tarnix::engine::tilecast
