/*
 * Answers questions about a model folder from the command side: its shape and weights, its tokens,
 * next-token scores, generated text and chat formatting. Every operation first turns the model
 * argument into a folder through model_folder. The descriptive ones then read only configuration,
 * tokenizer and safetensors files, while logits and generate load the whole model anew on each
 * call. No state is kept here between calls.
 */
#include "compute/modeltools/modeltools.h"

#include <torch/torch.h>

#include <set>

#include "core/errors.h"
#include "core/files.h"
#include "runtime/hooked_transformer.h"
#include "runtime/matvec.h"
#include "runtime/safetensors.h"

namespace tarnix::compute::modeltools {

namespace {

// A single model.safetensors wins over an index; with neither, the list is empty and the summary
// shows zero tensors.
std::vector<std::filesystem::path> weight_files(const std::filesystem::path& folder) {
  if (std::filesystem::exists(folder / "model.safetensors")) return {folder / "model.safetensors"};
  const auto index = folder / "model.safetensors.index.json";
  if (!std::filesystem::exists(index)) return {};
  // The index maps each tensor to its shard, so a shard name recurs many times. The set keeps one
  // of each, in sorted order, and no file is counted twice.
  std::set<std::string> shards;
  for (const auto& [_, shard] : read_json_file(index).at("weight_map").items()) shards.insert(shard.get<std::string>());
  std::vector<std::filesystem::path> out;
  for (const auto& s : shards) out.push_back(folder / s);
  return out;
}

Record weights_summary(const std::filesystem::path& folder) {
  std::int64_t tensors = 0, parameters = 0;
  std::set<std::string> dtypes;
  for (const auto& file : weight_files(folder)) {
    auto f = runtime::SafetensorsFile::open(file);
    for (const auto& name : f.names()) {
      // Starting at 1 makes a scalar, whose shape is empty, count as one parameter; a [2, 3]
      // tensor counts 6.
      std::int64_t n = 1;
      for (auto d : f.shape(name)) n *= d;
      ++tensors;
      parameters += n;
      dtypes.insert(f.dtype(name));
    }
  }
  return {{"tensors", tensors}, {"parameters", parameters}, {"dtypes", std::vector<std::string>(dtypes.begin(), dtypes.end())}};
}

// What a float32 model of this shape runs its projections on here (chosen once per process,
// as loading it would choose).
Record kernels_summary(const runtime::HookedTransformerConfig& cfg) {
  // Must come before at::get_num_threads() below, or the reported count could differ from the one
  // a loaded model runs with.
  runtime::apply_num_threads();
  const runtime::ProjectionKernelChoice k = runtime::projection_kernels(cfg);
  return {{"projections", k.packed ? "oneDNN packed" : "plain"},
          {"one_row", k.one_row_matvec ? "matvec" : "BLAS mv"},
          {"few_rows", k.few_rows ? "few-rows kernel" : "BLAS"},
          {"matvec_isa", runtime::matvec_isa()},
          {"threads", at::get_num_threads()},
          {"summary", k.summary}};
}

runtime::HookedTransformer load(const std::string& model) {
  return runtime::HookedTransformer::from_pretrained(model_folder(model).string());
}

}  // namespace

std::filesystem::path model_folder(const std::string& model) {
  // An existing directory is tried first, so a folder in the working directory hides a registered
  // model of the same name.
  if (std::filesystem::is_directory(model)) return model;
  // A path is a path: no registry lookup or hub download for a folder that is not there.
  if (model.empty() || model[0] == '/' || model[0] == '.' || model[0] == '~')
    throw FileNotFoundError("no model folder " + model);
  // The model service, linked, installs the runtime's resolver: names resolve as for every
  // other command, with the hub settings the operations configure it with.
  return runtime::resolve_model_folder(model);
}

Record info(const std::string& model) {
  const auto folder = model_folder(model);
  const auto cfg = runtime::HookedTransformerConfig::from_hf_config(read_json_file(folder / "config.json"));
  Record out = {{"path", folder.string()},
                {"n_layers", cfg.n_layers},
                {"d_model", cfg.d_model},
                {"n_heads", cfg.n_heads},
                {"n_key_value_heads", cfg.n_key_value_heads},
                {"d_head", cfg.d_head},
                {"d_mlp", cfg.d_mlp},
                {"d_vocab", cfg.d_vocab},
                {"n_ctx", cfg.n_ctx},
                {"tie_word_embeddings", cfg.tie_word_embeddings},
                {"rope_theta", cfg.rope_theta},
                {"rope_type", cfg.rope_scaling.rope_type},
                {"weights", weights_summary(folder)},
                {"kernels", kernels_summary(cfg)}};
  if (std::filesystem::exists(folder / "tokenizer.json")) {
    auto tok = runtime::Tokenizer::from_folder(folder);
    // A tokenizer without a beginning-of-sequence token reports null rather than an invented id.
    out["tokenizer"] = {{"vocab_size", tok.vocab_size()},
                        {"bos_token_id", tok.bos_token_id() ? Record(*tok.bos_token_id()) : Record(nullptr)},
                        {"eos_token_ids", tok.eos_token_ids()},
                        {"chat_template", !tok.chat_template().empty()}};
  } else {
    out["tokenizer"] = nullptr;
  }
  return out;
}

Record tokenize(const std::string& model, const std::string& text, bool bos) {
  auto tok = runtime::Tokenizer::from_folder(model_folder(model));
  std::vector<std::int64_t> ids = tok.encode(text, false);
  if (bos) {
    // An explicit request for the token fails loudly, since returning the ids without it would
    // look like success.
    if (!tok.bos_token_id()) throw ValueError("the tokenizer has no beginning-of-sequence token");
    ids.insert(ids.begin(), *tok.bos_token_id());
  }
  return ids;
}

Record logits(const std::string& model, const std::string& text, int top) {
  if (top < 0) throw ValueError("top must be at least 0");
  auto m = load(model);
  torch::Tensor tokens = m.to_tokens(text);
  runtime::RunOptions options;
  options.last_position_only = true;
  // Only the last position is computed, so flattening leaves one score per vocabulary entry.
  // Float64 limits rounding in the logsumexp over the whole vocabulary.
  torch::Tensor last = m.run(tokens, options).logits->reshape({-1}).to(torch::kFloat64);
  // topk rejects a k larger than the dimension, hence the cap at the vocabulary size; top = 0
  // gives an empty list.
  auto [values, indices] = last.topk(std::min<std::int64_t>(top, last.size(0)));
  Record pairs = Record::array();
  for (std::int64_t i = 0; i < values.size(0); ++i)
    pairs.push_back({indices[i].item<std::int64_t>(), values[i].item<double>()});
  // Copies through a raw pointer, which needs the tokens to be a contiguous int64 tensor in host
  // memory.
  std::vector<std::int64_t> ids(tokens.data_ptr<std::int64_t>(), tokens.data_ptr<std::int64_t>() + tokens.numel());
  // A token's log probability is its score minus logsumexp: a score of 12.0 with a logsumexp of
  // 12.7 gives -0.7, a probability of about 0.5.
  return {{"token_ids", ids}, {"top", pairs}, {"logsumexp", last.logsumexp(0).item<double>()}};
}

std::string generate(const std::string& model, const std::string& text, int max_new_tokens, bool greedy,
                     double temperature) {
  if (max_new_tokens < 0) throw ValueError("max_new_tokens must be at least 0");
  auto m = load(model);
  // greedy only switches sampling off; the temperature is passed on either way.
  return m.generate(text, {.max_new_tokens = max_new_tokens, .do_sample = !greedy, .temperature = temperature});
}

std::string format_chat(const std::string& model, const std::string& text) {
  auto tok = runtime::Tokenizer::from_folder(model_folder(model));
  // The text becomes a conversation of one user message, and the result is the formatted string,
  // not token ids.
  return tok.apply_chat_template(Record::array({{{"role", "user"}, {"content", text}}}), true);
}

}  // namespace tarnix::compute::modeltools
