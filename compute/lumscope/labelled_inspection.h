// Labels on the feature records of lumscope: the labelled inspection, the labels of an
// inspection record's top and driving features, agent-tool results that name a feature, and the
// label of one feature for an agent tool call.
//
// Every label is get_causal_label's for the operation's prompt, model, SAE, client, model id and
// resolved layer (so repeated features cost nothing after the first), and every reference is
// format_feature_ref's of the entry's index and its current "label". Labelling writes into the
// entry itself: an existing "label" is overwritten where it stands; "feature_ref", when new,
// becomes the entry's last key. Each operation reads the ModelConfig and loads the SAE first,
// also when nothing ends up labelled, so a missing SAE fails the call.
//
// Entries: maps with an integer "feature_idx" (a missing one is a KeyError; one that does not read
// as an integer, a ValueError: integers, booleans, reals, which are truncated, and decimal texts
// read). Nothing is caught and nothing is undone: entries labelled before a failure keep their
// labels. Records are changed without locks: no other thread may touch one meanwhile.
//
// ToolContext: only "state" is read, in it "activeModelId" and "memory", in that "lastPrompt".
// A missing or null "state" or "memory" reads as an empty map, any other non-map value is a
// TypeError.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "compute/lumscope/inspection.h"
#include "compute/lumscope/labelling.h"
#include "core/record.h"
#include "host/session.h"

namespace tarnix::compute::lumscope {

// _run_sae_pass with every entry of its four lists labelled (prompt_features, response_features,
// top_response_features, the driven_by_features of attribution, in that order); placeholders are
// always replaced. Labels are computed on the prompt alone. The published _kernel_top_features
// shows the labels.
Record run_lumscope(const std::string& prompt, const std::string& response, const runtime::HookedTransformer& model,
                    const std::optional<LlmServiceClient>& client, int top_k = TOP_K_FEATURES,
                    const std::string& model_id = DEFAULT_MODEL_ID, std::optional<int> layer = std::nullopt);

// Labels the entries of "top_response_features" and of each "attribution" item's
// "driven_by_features" (absent lists read as empty) with _attach_label_to_feature_dict; the
// per-position lists are not touched. Returns feat_result itself.
Record& label_inspection_features(Record& feat_result, const std::string& prompt,
                                  const runtime::HookedTransformer& model,
                                  const std::optional<LlmServiceClient>& client,
                                  const std::string& model_id = DEFAULT_MODEL_ID,
                                  std::optional<int> layer = std::nullopt);

// Asks a label only when the entry's "label" is missing, null or empty text (a placeholder is a
// label and stays); then writes "feature_ref" and adds the index to `seen` when given.
void _attach_label_to_feature_dict(Record& f, const std::string& prompt, const runtime::HookedTransformer& model,
                                   const SaeHandle& sae, const std::optional<LlmServiceClient>& client,
                                   const std::string& model_id, std::optional<int> layer,
                                   std::set<std::int64_t>* seen = nullptr);

// A result with a non-null "feature_idx" (FeatureLogits, FeatureNeighbors) gets "label" (always
// asked, an existing one replaced) and "feature_ref"; with label_neighbors, so does each entry of
// its "neighbors", in order. Returns result itself.
Record& enrich_feature_tool_result(Record& result, const std::string& prompt, const runtime::HookedTransformer& model,
                                   const std::optional<LlmServiceClient>& client,
                                   const std::string& model_id = DEFAULT_MODEL_ID,
                                   std::optional<int> layer = std::nullopt, bool label_neighbors = false);

// The first non-empty of args["prompt"], ctx.state.memory["lastPrompt"], "Hello". Nothing and an
// empty map are the same; args or ctx of another kind is a TypeError.
std::string prompt_for_labeling(const std::optional<Record>& ctx = std::nullopt,
                                const std::optional<Record>& args = std::nullopt);

// The label of one feature for an agent tool call. Model id: resolve_model_id of the first
// non-empty of args["model_id"], ctx.state["activeModelId"], "llama-3.2-1b"; a ctx of nothing is
// a TypeError unless args name the model id. Model: the one the model service holds, whatever its
// id, else load_model of the id. Prompt: prompt_for_labeling. Client: get_chatwire of ctx and
// `settings` (the host's settings, which hold its LLM service key and address), asked after the
// SAE is loaded.
std::string resolve_feature_label(std::int64_t feature_idx, const std::optional<Record>& ctx,
                                  const std::optional<Record>& args = std::nullopt,
                                  std::optional<int> layer = std::nullopt, const host::Settings& settings = {});

// A feature index as labelling reads one from a record value (see above).
std::int64_t read_feature_index(const Record& value);

}  // namespace tarnix::compute::lumscope
