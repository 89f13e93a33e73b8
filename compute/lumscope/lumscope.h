// lumscope (module tarnix.compute.lumscope): sparse-feature inspection of a model's residual
// stream. One header for the whole module's C++ API; each part has its own header:
//
//   sae_store.h       load_sae, load_norm, normalize; DEVICE, _sae_cache, _norm_cache, _sae,
//                     _norm, KEY_MAP
//   inspection.h      _run_sae_pass, run_lumscope_unlabeled; TOP_K_FEATURES, _kernel_feature_acts,
//                     _kernel_resid, _kernel_top_features
//   feature_logits.h  get_feature_logits, get_feature_neighbors
//   labelling.h       _sae_feature_ablate_hook, label_feature_causally, get_causal_label,
//                     format_feature_ref; _session_label_cache, NEURONPEDIA_BASE_URL
//   labelled_inspection.h  run_lumscope, label_inspection_features, enrich_feature_tool_result,
//                     prompt_for_labeling, resolve_feature_label
//
// Loading the library binds LibTorch, the runtime's HookedTransformer, SparseAutoencoder
// (tarnix_sae), the model service (tarnix_keelyard), the hub client and the LLM client: if one
// is missing the module does not load. At load TOP_K_FEATURES is 10, DEVICE is fixed, the caches
// are empty, _sae and _norm are nothing, the _kernel_* values nothing and an empty list.
// The operations the host calls by name: lumscope_ops.cpp and labelling_ops.cpp.
//
// Part headers include the part headers they build on, never this one.
#pragma once

#include "compute/lumscope/feature_logits.h"
#include "compute/lumscope/inspection.h"
#include "compute/lumscope/labelled_inspection.h"
#include "compute/lumscope/labelling.h"
#include "compute/lumscope/sae_store.h"
