/*
 * Tests of the labelling of feature records: the full labelled inspection, the filling of gaps in
 * an existing one, tool results with neighbours, and the choice of model, prompt and client for a
 * single label. A local LLM server stands in for the service; its request count shows whether a
 * label was asked, reused or left alone. Four features are made to fire on any text, so the lists
 * are not empty and some labels are sure to be asked. Many checks compare dumped text or key
 * lists, because the place of a key in an entry is part of the behaviour. The last tests go
 * through the host with addresses from the session's settings.
 */
#include "compute/lumscope/labelled_inspection.h"

#include <gtest/gtest.h>

#include "compute/lumscope/feature_logits.h"
#include "compute/lumscope/labelling_test_fixture.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/safetensors.h"

namespace tarnix::compute::lumscope {
namespace {

using testing::LabellingTest;
using testing::LlmServer;
using testing::D_MODEL;
using testing::N_FEATURES;
using testing::SAE_LAYER;

// Keeps the order in which the record holds its keys, so the checks can tell a key that was
// appended from one rewritten in place.
std::vector<std::string> keys_of(const Record& map) {
  std::vector<std::string> keys;
  for (auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// Calls fn on every feature entry of an inspection record, with the name of its place.
template <typename Fn>
void for_each_entry(Record& result, Fn fn) {
  // Visits the lists in the order in which the labelled inspection fills them. The entries are
  // passed by reference, so a test can also change them.
  for (const char* side : {"prompt_features", "response_features"})
    for (auto& hits : result[side])
      for (auto& hit : hits) fn(side, hit);
  for (auto& entry : result["top_response_features"]) fn("top_response_features", entry);
  for (auto& item : result["attribution"])
    for (auto& entry : item["driven_by_features"]) fn("driven_by_features", entry);
}

class LabelledInspectionTest : public LabellingTest {
 protected:
  // A model with a native SAE: features 0-3 fire everywhere, the others as a random SAE does.
  std::string model_with_sae() {
    // Each call adds a model with an id of its own, so two calls in one test give two separate
    // models with separate labels.
    std::string id = add_model();
    save_sae(id, sae_always_firing({0, 1, 2, 3}));
    return id;
  }
  const std::string prompt = "the cat sat on the mat";
  // None of these words occurs in the prompt, so a request that contains one of them shows that
  // the response leaked into the labelling.
  const std::string response = "dogs run in parks";
  LlmServer llm;
};

TEST_F(LabelledInspectionTest, RunLumscopeWithoutClientGivesPlaceholdersAndReferencesEverywhere) {
  std::string id = model_with_sae();
  Record plain = run_lumscope_unlabeled(prompt, response, model(), id);
  Record result = run_lumscope(prompt, response, model(), std::nullopt, TOP_K_FEATURES, id);
  // Counts the entries per list, since the checks in the loop would pass unnoticed on a list that
  // is empty.
  std::map<std::string, int> seen;
  for_each_entry(result, [&](const char* place, Record& entry) {
    ++seen[place];
    std::string idx = std::to_string(entry["feature_idx"].get<std::int64_t>());
    EXPECT_EQ(entry["label"], "feature_" + idx);
    EXPECT_EQ(entry["feature_ref"], idx + " \u00b7 feature_" + idx);
  });
  for (const char* place : {"prompt_features", "response_features", "top_response_features", "driven_by_features"})
    EXPECT_GT(seen[place], 0) << place;

  // Keys: the pass's own, in place, then feature_ref.
  for_each_entry(plain, [](const char*, Record& entry) { entry["feature_ref"] = nullptr; });
  // In the plain record the null is appended as the last key; here it overwrites the reference
  // where it stands. Equal dumps therefore show that feature_ref came last and that labelling left
  // the rest as it was.
  for_each_entry(result, [](const char*, Record& entry) { entry["feature_ref"] = nullptr; });
  EXPECT_EQ(plain.dump(), result.dump());
}

TEST_F(LabelledInspectionTest, RunLumscopeLabelsEachDistinctFeatureOnceAndPublishesTheLabels) {
  std::string id = model_with_sae();
  llm.reply("shared label");
  Record result = run_lumscope(prompt, response, model(), llm.client(), TOP_K_FEATURES, id);
  std::set<std::int64_t> distinct;
  for_each_entry(result, [&](const char*, Record& entry) {
    distinct.insert(entry["feature_idx"].get<std::int64_t>());
    // The answer is demanded only of features 0 to 3, which fire on the prompt alone as well; for
    // the others the test does not say which label they get.
    if (entry["feature_idx"].get<std::int64_t>() < 4) EXPECT_EQ(entry["label"], "shared label");
  });
  // A feature can appear at many positions and in several lists. More requests than distinct
  // features would mean that one was asked twice.
  EXPECT_LE(llm.count(), distinct.size());
  EXPECT_GE(llm.count(), 4u) << "the four features that fire everywhere are asked";
  // The published list must show the labels written after the pass, not the placeholders it was
  // first published with.
  EXPECT_EQ(_kernel_top_features(), result["top_response_features"]);
  for (const auto& request : llm.requests())
    EXPECT_EQ(request["messages"][0]["content"].get<std::string>().find("dogs"), std::string::npos)
        << "labels are computed on the prompt alone";
}

TEST_F(LabelledInspectionTest, RunLumscopeNeedsTheFourLists) {
  // A model without a saved SAE: the call fails with FileNotFoundError and gives no record, even
  // without a client.
  std::string missing = add_model();
  EXPECT_THROW(run_lumscope(prompt, response, model(), std::nullopt, TOP_K_FEATURES, missing), FileNotFoundError);
}

TEST_F(LabelledInspectionTest, LabelInspectionFeaturesKeepsEveryPlaceholder) {
  std::string id = model_with_sae();
  Record record = run_lumscope_unlabeled(prompt, response, model(), id);
  const Record before = record;
  // A client is given on purpose: the unlabelled pass has put "feature_N" on every entry, and
  // these count as labels, so the server must see no request.
  Record& same = label_inspection_features(record, prompt, model(), llm.client(), id);
  // The same object and not a copy, as callers may go on with either name.
  EXPECT_EQ(&same, &record);
  EXPECT_EQ(llm.count(), 0u);
  EXPECT_EQ(record["prompt_features"], before["prompt_features"]);
  EXPECT_EQ(record["response_features"], before["response_features"]);
  int refs = 0;
  for_each_entry(record, [&](const char* place, Record& entry) {
    std::string p(place);
    // The per-position entries are left out because this operation gives them no reference; the
    // comparisons above cover them.
    if (p == "prompt_features" || p == "response_features") return;
    std::string idx = std::to_string(entry["feature_idx"].get<std::int64_t>());
    EXPECT_EQ(entry["label"], "feature_" + idx);
    EXPECT_EQ(entry["feature_ref"], idx + " \u00b7 feature_" + idx);
    EXPECT_EQ(keys_of(entry).back(), "feature_ref");
    // Counted so that the loop cannot pass without having checked an entry.
    ++refs;
  });
  EXPECT_GT(refs, 0);
}

TEST_F(LabelledInspectionTest, LabelInspectionFeaturesFillsOnlyMissingLabels) {
  std::string id = model_with_sae();
  llm.reply("new label");
  // One entry for each case: no label, a null one, an empty text and a real one. The attribution
  // names feature 0 once more, this time with a placeholder that must stay, although the same
  // feature gets a new label above.
  Record record = {
      {"top_response_features",
       {{{"feature_idx", 0}},
        {{"feature_idx", 1}, {"label", nullptr}, {"token", "x"}},
        {{"feature_idx", 2}, {"label", ""}},
        {{"feature_idx", 3}, {"label", "kept"}}}},
      {"attribution", {{{"driven_by_features", {{{"feature_idx", 0}, {"label", "feature_0"}, {"activation", 0.5}}}}}}},
  };
  label_inspection_features(record, prompt, model(), llm.client(), id);
  const Record& top = record["top_response_features"];
  EXPECT_EQ(top[0].dump(), R"({"feature_idx":0,"label":"new label","feature_ref":"0 · new label"})");
  // The null label is overwritten where it stands, before "token", and only the reference goes to
  // the end. In the entry above the label is a new key and so follows the index.
  EXPECT_EQ(top[1].dump(), R"({"feature_idx":1,"label":"new label","token":"x","feature_ref":"1 · new label"})");
  EXPECT_EQ(top[2].dump(), R"({"feature_idx":2,"label":"new label","feature_ref":"2 · new label"})");
  EXPECT_EQ(top[3].dump(), R"({"feature_idx":3,"label":"kept","feature_ref":"3 · kept"})");
  EXPECT_EQ(record["attribution"][0]["driven_by_features"][0].dump(),
            R"({"feature_idx":0,"label":"feature_0","activation":0.5,"feature_ref":"0 · feature_0"})");
  EXPECT_EQ(llm.count(), 3u) << "features 0, 1 and 2, each once";
}

TEST_F(LabelledInspectionTest, LabelInspectionFeaturesLoadsTheSaeEvenWithNothingToLabel) {
  std::string id = model_with_sae();
  // Neither list is present, so nothing is labelled and the record comes back unchanged. The
  // second call shows that the SAE is asked for all the same.
  Record record = {{"sae_layer", 1}};
  EXPECT_EQ(label_inspection_features(record, prompt, model(), llm.client(), id).dump(), R"({"sae_layer":1})");
  std::string missing = add_model();
  EXPECT_THROW(label_inspection_features(record, prompt, model(), llm.client(), missing), FileNotFoundError);
}

TEST_F(LabelledInspectionTest, EntriesWithoutAReadableIndexFailAfterTheEarlierOnes) {
  std::string id = model_with_sae();
  // The second entry has an empty label but no index. It fails before a label is asked, after the
  // first entry is already finished.
  Record record = {{"top_response_features", {{{"feature_idx", 0}}, {{"label", ""}}}}};
  EXPECT_THROW(label_inspection_features(record, prompt, model(), std::nullopt, id), KeyError);
  EXPECT_EQ(record["top_response_features"][0]["feature_ref"], "0 \u00b7 feature_0") << "not undone";
  record = {{"top_response_features", {{{"feature_idx", "seven"}}}}};
  EXPECT_THROW(label_inspection_features(record, prompt, model(), std::nullopt, id), ValueError);
}

TEST(ReadFeatureIndex, IntegersAndWhatReadsAsOne) {
  EXPECT_EQ(read_feature_index(12), 12);
  // A real number is cut to 12, not rounded to 13. The same leniency does not hold for text: "1.5"
  // is among the refused values below.
  EXPECT_EQ(read_feature_index(12.9), 12);
  EXPECT_EQ(read_feature_index(" 12 "), 12);
  EXPECT_EQ(read_feature_index("-3"), -3);
  EXPECT_EQ(read_feature_index(true), 1);
  for (Record bad : {Record("1.5"), Record(""), Record(nullptr), Record::array({1}), Record("12a")})
    EXPECT_THROW(read_feature_index(bad), ValueError) << bad;
}

TEST_F(LabelledInspectionTest, EnrichLabelsTheRecordAndOnRequestItsNeighbours) {
  std::string id = model_with_sae();
  llm.reply("enriched");
  Record neighbours = get_feature_neighbors(0, id, std::nullopt, 3);
  // A copy for the call without neighbours, so that the second call starts from a record that has
  // no labels yet.
  Record only_record = neighbours;
  enrich_feature_tool_result(only_record, prompt, model(), llm.client(), id);
  EXPECT_EQ(keys_of(only_record), (std::vector<std::string>{"feature_idx", "layer", "neighbors", "label", "feature_ref"}));
  EXPECT_EQ(only_record["label"], "enriched");
  EXPECT_EQ(only_record["feature_ref"], "0 \u00b7 enriched");
  // Without the flag the neighbours stay exactly as the lookup returned them.
  EXPECT_EQ(only_record["neighbors"], neighbours["neighbors"]);

  // The last argument turns on the labelling of the neighbours, the nullopt before it leaves the
  // layer to the config.
  enrich_feature_tool_result(neighbours, prompt, model(), llm.client(), id, std::nullopt, true);
  for (const auto& n : neighbours["neighbors"]) {
    EXPECT_EQ(keys_of(n), (std::vector<std::string>{"feature_idx", "similarity", "label", "feature_ref"}));
    std::string idx = std::to_string(n["feature_idx"].get<std::int64_t>());
    // Built from the neighbour's own label, whatever that is: the test does not assume that the
    // service was asked for each neighbour.
    EXPECT_EQ(n["feature_ref"], idx + " \u00b7 " + n["label"].get<std::string>());
  }

  Record logits = get_feature_logits(1, model(), id, std::nullopt, 2);
  // Set before the call, so the key already stands after "bottom"; the new label takes its place
  // and the reference follows.
  logits["label"] = "old";
  enrich_feature_tool_result(logits, prompt, model(), llm.client(), id);
  EXPECT_EQ(keys_of(logits), (std::vector<std::string>{"feature_idx", "layer", "boosts", "suppresses", "top", "bottom",
                                                        "label", "feature_ref"}));
  EXPECT_EQ(logits["label"], "enriched") << "an existing label is replaced";
}

TEST_F(LabelledInspectionTest, EnrichLeavesARecordWithoutAnIndexAlone) {
  std::string id = model_with_sae();
  // No index and a null index are the same case: both records come back equal, with no label
  // added.
  for (Record record : {Record{{"layer", 1}}, Record{{"feature_idx", nullptr}, {"layer", 1}}}) {
    const Record before = record;
    enrich_feature_tool_result(record, prompt, model(), llm.client(), id);
    EXPECT_EQ(record, before);
  }
  // The result itself has no index, but its neighbour does, and that alone is enough for the
  // neighbour to be labelled. Without a client the label is the placeholder "feature_2".
  Record with_neighbours = {{"feature_idx", nullptr}, {"neighbors", {{{"feature_idx", 2}, {"similarity", 0.5}}}}};
  enrich_feature_tool_result(with_neighbours, prompt, model(), std::nullopt, id, std::nullopt, true);
  EXPECT_FALSE(with_neighbours.contains("label"));
  EXPECT_EQ(with_neighbours["neighbors"][0]["feature_ref"], "2 \u00b7 feature_2");
  EXPECT_EQ(llm.count(), 0u);
}

TEST(PromptForLabeling, ArgumentsThenMemoryThenHello) {
  Record memory_ctx = {{"state", {{"memory", {{"lastPrompt", "from memory"}}}}}};
  // Each row gives context, arguments and the prompt expected from them. An empty text counts as
  // missing, so {"prompt": ""} falls through to the memory, and an empty lastPrompt falls through
  // to "Hello".
  struct Case {
    std::optional<Record> ctx, args;
    std::string prompt;
  } cases[] = {
      {std::nullopt, std::nullopt, "Hello"},
      {memory_ctx, Record{{"prompt", ""}}, "from memory"},
      {memory_ctx, Record{{"prompt", "from args"}}, "from args"},
      {memory_ctx, std::nullopt, "from memory"},
      {Record::object(), Record::object(), "Hello"},
      {Record{{"state", nullptr}}, std::nullopt, "Hello"},
      {Record{{"state", {{"memory", {{"lastPrompt", ""}}}}}}, std::nullopt, "Hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_for_labeling(c.ctx, c.args), c.prompt);
  // The arguments do name a prompt, yet the call fails: the context is read before the choice is
  // made.
  EXPECT_THROW(prompt_for_labeling(Record{{"state", "x"}}, Record{{"prompt", "p"}}), TypeError);
  EXPECT_THROW(prompt_for_labeling(Record{{"state", {{"memory", 3}}}}), TypeError);
}

class ResolveFeatureLabelTest : public LabelledInspectionTest {
 protected:
  // A ToolContext that reaches the test LLM service.
  Record context(Record state) const {
    // The client is built from these two entries, so the requests reach the local server without
    // any host settings.
    return {{"openai_api_key", "k"}, {"openai_base_url", llm.base_url()}, {"state", std::move(state)}};
  }
};

TEST_F(ResolveFeatureLabelTest, UsesTheHeldModelAndTheStatesModelId) {
  // Two models, to tell apart the one that the service holds and the one that the state names as
  // active.
  std::string held = model_with_sae(), active = model_with_sae();
  keelyard::ModelHandle model = keelyard::load_model(held);
  llm.reply("resolved label");
  Record ctx = context({{"activeModelId", active}, {"memory", {{"lastPrompt", "the cat sat on the mat"}}}});
  // The empty model_id counts as not given, so the id comes from the state. The prompt comes from
  // the memory.
  EXPECT_EQ(resolve_feature_label(2, ctx, Record{{"model_id", ""}}), "resolved label");
  EXPECT_EQ(keelyard::loaded_model_id(), held) << "nothing is loaded while the service holds a model";
  // The key of a cached label: feature index, the first eight hex digits of the prompt's MD5,
  // model id and layer. It holds the active id, not that of the held model.
  EXPECT_EQ(_session_label_cache().count({2, md5_hex("the cat sat on the mat").substr(0, 8), active, SAE_LAYER}), 1u);
  EXPECT_EQ(llm.count(), 1u);
  // Same feature and same prompt, only the model id differs. The arguments win over the state, and
  // the label cached for the other id is not reused.
  EXPECT_EQ(resolve_feature_label(2, ctx, Record{{"model_id", held}, {"prompt", "the cat sat on the mat"}}),
            "resolved label");
  EXPECT_EQ(llm.count(), 2u) << "another model id, another entry";
}

TEST_F(ResolveFeatureLabelTest, LoadsTheModelWhenTheServiceHoldsNone) {
  std::string id = model_with_sae();
  // The premise of the test: with a model already held, nothing would be loaded and the last check
  // would say nothing.
  ASSERT_EQ(keelyard::get_loaded_model(), nullptr);
  // The context is an empty map, so there is neither a key nor an address, and the label is the
  // placeholder.
  EXPECT_EQ(resolve_feature_label(0, Record::object(), Record{{"model_id", id}}), "feature_0") << "no LLM service";
  EXPECT_EQ(keelyard::loaded_model_id(), id);
}

TEST_F(ResolveFeatureLabelTest, ModelIdFallsBackToTheDefault) {
  // Holding a model keeps the call from loading the default one, so it gets as far as the SAE,
  // which is what this test needs to fail.
  keelyard::ModelHandle model = keelyard::load_model(model_with_sae());
  try {
    resolve_feature_label(0, context(Record::object()));
    FAIL() << "the default model has no SAE here";
  } catch (const FileNotFoundError& e) {
    // The message names the model whose SAE is missing, which shows that the default id was
    // chosen.
    EXPECT_NE(std::string(e.what()).find("tarnix sae pull llama-3.2-1b"), std::string::npos) << e.what();
  }
  // No context and no model id is a TypeError, where the empty context above fell back to the
  // default.
  EXPECT_THROW(resolve_feature_label(0, std::nullopt), TypeError);
  EXPECT_THROW(resolve_feature_label(0, Record::object(), Record{{"model_id", "no-such-model"}}), ValueError);
}

TEST_F(LabelledInspectionTest, OperationsThroughTheHost) {
  std::string id = model_with_sae();
  host::Session session;
  // Here the key and the address come from the session's settings, not from a context: the
  // operations called below get their client from the host.
  session.settings.set("OPENAI_API_KEY", "k");
  session.settings.set("OPENAI_BASE_URL", llm.base_url());
  llm.reply("via host");
  EXPECT_EQ(host::call("lumscope", "format_feature_ref", {{"feature_idx", 4}, {"label", "x"}}, session), "4 \u00b7 x");
  EXPECT_EQ(host::call("lumscope", "prompt_for_labeling", {{"args", {{"prompt", "p"}}}}, session), "p");
  // Feature 1 fires on every text, so the service is sure to be asked. The calls name no client,
  // and the model is found through its id.
  EXPECT_EQ(host::call("lumscope", "get_causal_label", {{"fi", 1}, {"prompt", prompt}, {"model_id", id}}, session),
            "via host");
  Record labelled = host::call("lumscope", "label_inspection_features",
                               {{"feat_result", {{"top_response_features", {{{"feature_idx", 0}}}}}},
                                {"prompt", prompt},
                                {"model_id", id}},
                               session);
  // The entry was passed in without a label, so this one was asked through the host's client.
  EXPECT_EQ(labelled["top_response_features"][0]["feature_ref"], "0 \u00b7 via host");
  Record inspection = host::call("lumscope", "run_lumscope", {{"prompt", prompt}, {"response", response}, {"model_id", id}}, session);
  EXPECT_EQ(inspection["top_response_features"][0]["label"].get<std::string>().empty(), false);
}

TEST_F(LabellingTest, TheHostsExplanationServiceAddressIsApplied) {
  tarnix::testing::LocalHttpServer service;
  // Answers any feature path with the same explanation, so the test depends on the address that is
  // called and not on the form of the path.
  service.server().Get(R"(/api/feature/(.+))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"explanations":[{"description":"from the host's service"}]})", "application/json");
  });
  service.start();
  std::string id = add_model({{"sae_source", "neuronpedia"}, {"neuronpedia_slug", "m/1"}});
  // The local copy of the hub SAE, so that nothing is downloaded.
  SaeHandle sae = random_sae();
  fs::create_directories(sae_folder(id));
  // Only the decoder matrix is written. The content is in safetensors format although the file has
  // the name under which the SAE is looked up.
  runtime::save_safetensors(sae_folder(id) / "sae_layer1.pt", {{"W_dec", sae->W_dec}});
  host::Session session;
  // The session's setting has to reach the explanation lookup; if it did not, the local server
  // would not be asked and the description would differ.
  session.settings.set("NEURONPEDIA_BASE_URL", service.url());
  EXPECT_EQ(host::call("lumscope", "resolve_feature_label", {{"feature_idx", 5}, {"args", {{"model_id", id}}}}, session),
            "from the host's service");
  // The address is kept for the whole process, so the call above has changed it for later tests as
  // well. Put back here, as the local server ends with this test.
  set_NEURONPEDIA_BASE_URL(DEFAULT_NEURONPEDIA_BASE_URL);
}

}  // namespace
}  // namespace tarnix::compute::lumscope
