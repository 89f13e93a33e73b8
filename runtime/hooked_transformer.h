// The hooked transformer: a Llama-family model (RMSNorm, rotary embeddings with llama3
// scaling, grouped-query attention, SwiGLU, tied or untied unembedding) computed as Hugging
// Face computes it, with named hook points, activation caches and generation.
//
// Hook points, in pass order:
//   hook_embed                      token embeddings                      [batch, pos, d_model]
//   blocks.{i}.hook_resid_pre       residual stream entering block i
//   blocks.{i}.hook_attn_out        attention output (after o_proj)
//   blocks.{i}.hook_resid_mid       resid_pre + attn_out
//   blocks.{i}.hook_mlp_out         MLP output (after down_proj)
//   blocks.{i}.hook_resid_post      resid_mid + mlp_out
//   ln_final.hook_normalized        final residual divided by its RMS, before the norm weight
// A hook receives the activation and the hook point's name and returns the tensor the pass
// continues with; it may change the one it was given in place and return it. Returning an
// undefined tensor keeps the (possibly changed) activation. Several hooks on one point run
// in the order given. A cached activation is the tensor the pass continued with.
//
// Passes track no gradient (a NoGradGuard scope, not InferenceMode: activations they return
// can feed a training step). Parameters report requires_grad = true, as trainable weights do.
//
// Projections are fused (QKV, gate/up). In float32 on the CPU they are stored in one of two
// layouts, chosen per machine (projection_kernels): packed once into oneDNN's blocked layout
// and run as 1x1 convolutions (about twice the speed of BLAS on an AVX-512 machine, but on
// AVX2 oneDNN runs a one-row convolution on one thread), or plain, as Hugging Face stores
// them ([out, in]), with BLAS for many rows and streaming kernels (runtime/matvec.h) for a
// few rows and for one. The weights are held once, in the chosen layout only.
// Packed, the familiar-layout accessors (W_Q, W_in, ...) return copies, and load_state_dict
// is the way to change weights. Plain (also other dtypes and devices), the accessors return
// views of that storage, so changing one in place (inside a no-grad scope) changes the model.
// Embeddings, norms and the unembedding are always plain tensors (W_E, W_U are views).
//
// Building a model also sets glibc's allocator to keep large blocks instead of mapping them
// afresh on every pass (M_MMAP_MAX 0, a large M_TRIM_THRESHOLD): the process keeps its peak
// heap. It does so before the build, whose copies of one weight then reuse what the last one
// freed; the build hands free heap back to the system when more than 512 MiB gathers.
#pragma once
#include <torch/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "runtime/safetensors.h"
#include "runtime/text/tokenizer.h"
#include "runtime/threads.h"

namespace tarnix::runtime {

// hook(value, hook_point_name) -> the activation to continue with (undefined: keep value).
using HookFn = std::function<torch::Tensor(torch::Tensor value, const std::string& hook_name)>;
using FwdHooks = std::vector<std::pair<std::string, HookFn>>;

// Which hook points a cached pass keeps: every one (default), one name, a list of names, or
// a predicate. A listed name that is no hook point of the model is a KeyError.
class NamesFilter {
 public:
  NamesFilter() = default;
  NamesFilter(std::string name);
  NamesFilter(const char* name);
  NamesFilter(std::vector<std::string> names);
  NamesFilter(std::initializer_list<std::string> names);
  NamesFilter(std::function<bool(const std::string&)> predicate);

  bool operator()(const std::string& hook_name) const;
  // The listed names (empty for "every" and for a predicate).
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::function<bool(const std::string&)> predicate_;
  bool all_ = true;
};

// Activations of one pass by hook-point name.
class ActivationCache {
 public:
  // KeyError naming the hook point when the pass did not cache it.
  const torch::Tensor& operator[](const std::string& hook_name) const;
  const torch::Tensor& at(const std::string& hook_name) const { return (*this)[hook_name]; }
  bool contains(const std::string& hook_name) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> names() const;  // in pass order
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  void insert(const std::string& hook_name, torch::Tensor value);

 private:
  std::vector<std::pair<std::string, torch::Tensor>> entries_;
};

enum class ReturnType { logits, none };

struct CacheResult {
  std::optional<torch::Tensor> logits;  // nothing when return_type is none
  ActivationCache cache;
};

// Where a resumed pass starts: after block `block`, from `resid_post`, the
// blocks.{block}.hook_resid_post activation of an earlier pass over the same tokens
// ([batch, pos, d_model]). Blocks 0..block do not run; the hooks of blocks.{block}.hook_resid_post
// run first, on a copy of resid_post (the caller's tensor is never changed). Hooking or listing
// for the cache a point before it is a ValueError; "every point" and predicate filters cache
// only the points the pass reaches.
struct ResumeAfter {
  std::int64_t block = 0;
  torch::Tensor resid_post;
};

// Everything a pass can do; forward, run_with_cache and run_with_hooks are shorthands.
struct RunOptions {
  FwdHooks fwd_hooks;
  std::optional<NamesFilter> names_filter;  // cache these hook points (nothing: no cache)
  ReturnType return_type = ReturnType::logits;
  bool last_position_only = false;  // logits [batch, 1, vocab] of the last position
  // Resume an earlier pass instead of starting from the embeddings. The tokens passed beside
  // it give the positions and must be those of that pass.
  std::optional<ResumeAfter> resume_after;
};

struct GenerateOptions {
  std::int64_t max_new_tokens = 10;
  bool do_sample = false;    // false: greedy (argmax, first maximum on ties)
  double temperature = 1.0;  // sampling: softmax(logits / temperature); 0 means greedy
  bool stop_at_eos = true;   // stop a row at any of the model's eos ids
};

// The layout of the float32 CPU projections: measured (the faster on this machine), or one
// asked for. Other dtypes and devices are always plain.
enum class ProjectionKernels { measured, packed, plain };

// What a model's projections and one-row products run on, chosen when it is built.
struct ProjectionKernelChoice {
  bool packed = false;          // oneDNN's blocked layout; else plain [out, in] with BLAS
  bool one_row_matvec = false;  // one-row products (plain projections, the unembedding): matvec; else BLAS mv
  bool few_rows = false;        // plain projections of 2 to kFewRows rows: matmul_few_rows; else BLAS
  std::string summary;          // what runs where and why, for `tarnix model info`
};

// Rows up to which a plain projection may run matmul_few_rows (runtime/matvec.h).
constexpr std::int64_t kFewRows = 16;

// The choice for float32 CPU projections of the config's shapes at the calling thread's
// thread count. measured: the first call in a process for a shape and thread count times
// both layouts' kernels (a few tenths of a second for a 1B model: 16, 64 and 256 rows, and
// one row, on a scratch weight the size of down_proj) and keeps the result; the layout that
// costs least over prompt passes and one-row passes together wins, as the weights can be
// held in one layout only. One-row products take the faster of matvec and BLAS mv, plain
// projections of a few rows the faster of matmul_few_rows and BLAS.
ProjectionKernelChoice projection_kernels(const HookedTransformerConfig& cfg,
                                          ProjectionKernels wanted = ProjectionKernels::measured);

struct FromPretrainedOptions {
  torch::Dtype dtype = torch::kFloat32;
  torch::Device device = torch::kCPU;
  ProjectionKernels projections = ProjectionKernels::measured;  // float32 on the CPU (see above)
  // Hugging Face-named weights to build from instead of the folder's safetensors files
  // (the folder still gives config.json and the tokenizer).
  std::optional<StateDict> hf_model;
};

// Maps a name that is not a local folder (a hub name, a model id) to a local Hugging Face
// folder; FileNotFoundError when it knows no such model. The model service sets it.
using ModelResolver = std::function<std::filesystem::path(const std::string& name)>;
void set_model_resolver(ModelResolver resolver);
const ModelResolver& model_resolver();
// name_or_path itself when it is a folder, else what the resolver gives; FileNotFoundError
// when neither gives a folder.
std::filesystem::path resolve_model_folder(const std::string& name_or_path);

// The final RMSNorm: callable on [..., d_model].
class RMSNorm {
 public:
  torch::Tensor operator()(const torch::Tensor& x) const;
  const torch::Tensor& w() const { return w_; }

 private:
  friend class HookedTransformer;
  torch::Tensor w_;
  double eps_ = 1e-5;
};

// The weight of one projection: dense [out, in], or packed for oneDNN ([out, in, 1, 1] blocked).
struct ProjectionWeight {
  torch::Tensor dense;
  torch::Tensor packed;
  std::int64_t in = 0, out = 0;
  bool one_row_matvec = false;  // a dense weight's one-row products run matvec
  bool few_rows = false;        // and its products of 2 to kFewRows rows matmul_few_rows
  torch::Tensor in_out() const;  // a view of dense, or an unpacked copy
};

class Attention {
 public:
  torch::Tensor W_Q() const;  // [n_heads, d_model, d_head]
  torch::Tensor W_K() const;  // [n_key_value_heads, d_model, d_head]
  torch::Tensor W_V() const;  // [n_key_value_heads, d_model, d_head]
  torch::Tensor W_O() const;  // [n_heads, d_head, d_model]

 private:
  friend class HookedTransformer;
  ProjectionWeight qkv_;  // [d_model, (n_heads + 2 * n_key_value_heads) * d_head]
  ProjectionWeight o_;    // [n_heads * d_head, d_model]
  torch::Tensor heads(std::int64_t first, std::int64_t count) const;
  std::int64_t n_heads_ = 0, n_kv_heads_ = 0, d_head_ = 0;
};

class Mlp {
 public:
  torch::Tensor W_in() const;    // [d_model, d_mlp] (up_proj)
  torch::Tensor W_gate() const;  // [d_model, d_mlp] (gate_proj)
  torch::Tensor W_out() const;   // [d_mlp, d_model] (down_proj)

 private:
  friend class HookedTransformer;
  ProjectionWeight gate_up_;  // [d_model, 2 * d_mlp]: gate, then up
  ProjectionWeight down_;     // [d_mlp, d_model]
  std::int64_t d_mlp_ = 0;
};

struct TransformerBlock {
  RMSNorm ln1;
  Attention attn;
  RMSNorm ln2;
  Mlp mlp;
};

class Embed {
 public:
  const torch::Tensor& W_E() const { return w_; }  // [d_vocab, d_model]

 private:
  friend class HookedTransformer;
  torch::Tensor w_;
};

class Unembed {
 public:
  torch::Tensor W_U() const;                       // [d_model, d_vocab]
  const torch::Tensor& b_U() const { return b_; }  // [d_vocab], zeros for Llama

 private:
  friend class HookedTransformer;
  torch::Tensor w_;  // [d_vocab, d_model] as lm_head stores it; W_E itself when tied
  torch::Tensor b_;
};

class WeightSource;  // where a model's constructor takes its Hugging Face-named weights from

class HookedTransformer {
 public:
  // A local Hugging Face folder, or a name the model resolver turns into one. Its weights are
  // read as the build takes them, one fused projection at a time, so the model's memory is
  // never held twice. FileNotFoundError when it is neither; ValueError for a config or weights
  // that do not fit.
  static HookedTransformer from_pretrained(const std::string& name_or_path,
                                           FromPretrainedOptions options = {});
  // From a config and Hugging Face-named weights (consumed: entries are released as they are
  // copied in). The tokenizer is optional.
  HookedTransformer(const HookedTransformerConfig& cfg, StateDict hf_weights,
                    std::optional<Tokenizer> tokenizer = std::nullopt,
                    torch::Dtype dtype = torch::kFloat32, torch::Device device = torch::kCPU,
                    ProjectionKernels projections = ProjectionKernels::measured);

  HookedTransformer(HookedTransformer&&) noexcept;
  HookedTransformer& operator=(HookedTransformer&&) noexcept;
  ~HookedTransformer();

  const HookedTransformerConfig& cfg() const { return cfg_; }
  torch::Dtype dtype() const { return dtype_; }
  torch::Device device() const;
  // What the projections run on (for float32 on the CPU: chosen when the model was built).
  const ProjectionKernelChoice& kernels() const { return kernels_; }

  // ---- passes. tokens: int64 ids [batch, pos] (a 1-D tensor is one sequence); IndexError
  // for an id outside the vocabulary, ValueError for an empty or mis-shaped tensor.
  torch::Tensor forward(const torch::Tensor& tokens) const;  // logits [batch, pos, d_vocab]
  torch::Tensor operator()(const torch::Tensor& tokens) const { return forward(tokens); }
  // Stops after the last block the filter needs and skips the unembedding when return_type
  // is none.
  CacheResult run_with_cache(const torch::Tensor& tokens, const NamesFilter& names_filter = {},
                             ReturnType return_type = ReturnType::logits) const;
  // Logits of one pass with the hooks attached for that pass only. KeyError for a name that
  // is no hook point.
  torch::Tensor run_with_hooks(const torch::Tensor& tokens, const FwdHooks& fwd_hooks) const;
  CacheResult run(const torch::Tensor& tokens, const RunOptions& options) const;

  // Continues each row with a key/value cache. The text form encodes the prompt with BOS and
  // returns the prompt's text followed by the new tokens' text (an eos that ends generation
  // is not part of it). The tensor form returns [batch, pos + new] ids: the prompt rows, then
  // the new tokens; a row that reached eos is filled with eos while the others go on.
  std::string generate(const std::string& prompt, const GenerateOptions& options = {}) const;
  torch::Tensor generate(const torch::Tensor& tokens, const GenerateOptions& options = {}) const;

  // ---- text. RuntimeError when the model was built without a tokenizer.
  bool has_tokenizer() const { return tokenizer_ != nullptr; }
  Tokenizer& tokenizer() const;
  // [1, n] int64 ids on the model's device, BOS first unless prepend_bos is false; an empty
  // text without BOS gives [1, 0].
  torch::Tensor to_tokens(const std::string& text, bool prepend_bos = true) const;
  // The exact text of ids: special tokens kept, no clean-up of spaces.
  std::string to_string(const std::vector<std::int64_t>& ids) const;
  std::string to_string(const torch::Tensor& ids) const;              // 1-D, or [1, n]
  std::vector<std::string> to_str_tokens(const std::string& text, bool prepend_bos = true) const;
  std::vector<std::string> to_str_tokens(const torch::Tensor& ids) const;

  // ---- weights, in the familiar layout.
  const Embed& embed() const { return embed_; }
  const std::vector<TransformerBlock>& blocks() const { return blocks_; }
  const RMSNorm& ln_final() const { return ln_final_; }
  const Unembed& unembed() const { return unembed_; }
  const torch::Tensor& W_E() const { return embed_.W_E(); }
  torch::Tensor W_U() const { return unembed_.W_U(); }
  const torch::Tensor& b_U() const { return unembed_.b_U(); }
  // Every hook-point name, in pass order.
  const std::vector<std::string>& hook_names() const { return hook_names_; }

  // embed.W_E, then per block ln1.w, ln2.w, attn.W_Q, attn.W_K, attn.W_V, attn.W_O,
  // mlp.W_in, mlp.W_gate, mlp.W_out (prefixed "blocks.{i}."), then ln_final.w, unembed.W_U,
  // unembed.b_U.
  std::vector<std::pair<std::string, torch::Tensor>> named_parameters() const;
  // The same pairs in the same order, made one at a time and handed to visit: a packed
  // projection's copy lives only while visit holds it, so a walk over every weight never holds
  // a second copy of the model.
  using ParameterVisitor = std::function<void(const std::string& name, const torch::Tensor& parameter)>;
  void named_parameters(const ParameterVisitor& visit) const;

  struct LoadResult {
    std::vector<std::string> missing;     // runtime names not given
    std::vector<std::string> unexpected;  // given names that fit no parameter
  };
  // Keys may be the runtime's names or Hugging Face names (model.layers.{i}.self_attn.q_proj.
  // weight, ...). A shape that does not fit is a RuntimeError; with strict, so is any missing
  // or unexpected name (nothing is changed then).
  LoadResult load_state_dict(const StateDict& state_dict, bool strict = true);

  HookedTransformer& eval() { return *this; }  // no dropout: evaluation is the only mode
  HookedTransformer& to(torch::Device device);

 private:
  struct KvCache;
  struct Plan;
  HookedTransformer(const HookedTransformerConfig& cfg, WeightSource&& hf_weights, std::optional<Tokenizer> tokenizer,
                    torch::Dtype dtype, torch::Device device, ProjectionKernels projections);
  void build(WeightSource& hf_weights, torch::Device device);
  std::vector<torch::Tensor*> parameter_storage();
  std::vector<ProjectionWeight*> projections();
  void set_packed(bool packed);
  void index_hook_names();
  std::vector<std::int64_t> eos_ids() const;
  Plan plan(const RunOptions& options, ActivationCache* cache) const;
  torch::Tensor hook_point(const Plan& plan, int index, torch::Tensor x) const;
  torch::Tensor attention(const Attention& attn, const torch::Tensor& h, const torch::Tensor& cos,
                          const torch::Tensor& sin, KvCache* kv, std::int64_t layer) const;
  torch::Tensor mlp(const Mlp& mlp, const torch::Tensor& h) const;
  torch::Tensor pass(const torch::Tensor& tokens, const Plan& plan, KvCache* kv) const;

  HookedTransformerConfig cfg_;
  torch::Dtype dtype_ = torch::kFloat32;
  ProjectionKernels projections_ = ProjectionKernels::measured;
  ProjectionKernelChoice kernels_;
  std::shared_ptr<Tokenizer> tokenizer_;
  Embed embed_;
  std::vector<TransformerBlock> blocks_;
  RMSNorm ln_final_;
  Unembed unembed_;
  torch::Tensor rope_inv_freq_;  // [d_head / 2], float32
  std::vector<std::string> hook_names_;
  std::unordered_map<std::string, int> hook_index_;
};

}  // namespace tarnix::runtime
