#include "runtime/hooked_transformer.h"

#include <ATen/Parallel.h>
#include <ATen/ops/mkldnn_convolution.h>
#include <ATen/ops/mkldnn_reorder_conv2d_weight.h>
#include <malloc.h>
#include <sched.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/errors.h"
#include "core/files.h"
#include "runtime/matvec.h"

namespace tarnix::runtime {

namespace {

// Hook points of one block, in pass order.
enum BlockPoint { kResidPre, kAttnOut, kResidMid, kMlpOut, kResidPost, kBlockPoints };
// The order must match BlockPoint, because index_hook_names appends these names per block while
// pass computes an index as 1 + block * kBlockPoints + point. With five points, hook_resid_mid of
// block 2 is 1 + 10 + 2 = 13.
constexpr const char* kBlockPointNames[kBlockPoints] = {"hook_resid_pre", "hook_attn_out", "hook_resid_mid",
                                                        "hook_mlp_out", "hook_resid_post"};

// The slot is constructed on first use, so a resolver can be set even during static
// initialisation. Neither reading nor assigning it takes a lock, so set it before other threads
// start loading models.
ModelResolver& resolver_slot() {
  static ModelResolver r;
  return r;
}

std::string shape_text(at::IntArrayRef sizes) {
  std::string s = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i) s += (i ? ", " : "") + std::to_string(sizes[i]);
  return s + "]";
}

// HF's RMSNorm: float32 statistics, the normalised value cast back before the weight.
torch::Tensor rms_normalize(const torch::Tensor& x, double eps) {
  // The result stays float32 whatever the model's dtype; RMSNorm casts it back, and pass shows it
  // in float32 at ln_final.hook_normalized. eps sits under the root, so an all-zero vector comes
  // out as zeros rather than NaN.
  torch::Tensor xf = x.to(torch::kFloat32);
  return xf * torch::rsqrt(xf.pow(2).mean(-1, true) + eps);
}

// Maps [1, 2, 3, 4] to [-3, -4, 1, 2]. Coordinate j is therefore paired with j + d_head / 2, which
// fits the angles in pass, where the list of frequencies is laid out twice in a row. Changing one
// layout without the other would rotate the wrong pairs.
torch::Tensor rotate_half(const torch::Tensor& x) {
  const std::int64_t half = x.size(-1) / 2;
  return torch::cat({-x.narrow(-1, half, half), x.narrow(-1, 0, half)}, -1);
}

// Inverse frequencies as HF computes them in float32, with llama3 scaling when configured.
torch::Tensor rope_inverse_frequencies(const HookedTransformerConfig& cfg) {
  // One frequency per coordinate pair: with d_head 8 and rope_theta 10000 the exponents are 0,
  // 0.25, 0.5 and 0.75, which gives the frequencies 1, 0.1, 0.01 and 0.001.
  const auto dim = static_cast<double>(cfg.d_head);
  torch::Tensor exponents = torch::arange(0, cfg.d_head, 2, torch::kInt64).to(torch::kFloat32) / dim;
  torch::Tensor inv_freq = torch::reciprocal(torch::pow(cfg.rope_theta, exponents));
  const RopeScaling& s = cfg.rope_scaling;
  if (s.rope_type != "llama3") return inv_freq;
  const double old_len = static_cast<double>(s.original_max_position_embeddings);
  // The two thresholds split the frequencies into three bands by wavelength. With an old length of
  // 8192 and factors 1 and 4 they are 8192 and 2048: longer waves are slowed by the full factor,
  // shorter ones are left alone, and those between are blended.
  const double low_freq_wavelen = old_len / s.low_freq_factor;
  const double high_freq_wavelen = old_len / s.high_freq_factor;
  torch::Tensor wavelen = torch::reciprocal(inv_freq) * (2 * M_PI);
  torch::Tensor scaled = torch::where(wavelen > low_freq_wavelen, inv_freq / s.factor, inv_freq);
  // The blend weight runs from 0 at the long threshold to 1 at the short one, so the bands join
  // without a jump. With thresholds 8192 and 2048, a wavelength of 4096 gives (2 - 1) / (4 - 1) =
  // 1/3.
  torch::Tensor smooth = (torch::reciprocal(wavelen) * old_len - s.low_freq_factor) /
                         (s.high_freq_factor - s.low_freq_factor);
  // Only the middle band is read from this, and there scaled still equals inv_freq. With factor 8
  // and a blend weight of 1/3 the frequency is multiplied by (2/3) / 8 + 1/3, about 0.417.
  torch::Tensor smoothed = (1 - smooth) * scaled / s.factor + smooth * scaled;
  torch::Tensor medium = (wavelen >= high_freq_wavelen).logical_and(wavelen <= low_freq_wavelen);
  return torch::where(medium, smoothed, scaled);
}

// Gives pass a [batch, pos] int64 tensor on the model's device; a plain [pos] tensor becomes a
// batch of one. Floating and bool tensors are refused rather than converted, since a cast would
// quietly turn them into ids.
torch::Tensor checked_tokens(const torch::Tensor& tokens, std::int64_t vocab, const torch::Device& device) {
  if (!tokens.defined()) throw ValueError("tokens: an undefined tensor");
  torch::Tensor t = tokens.dim() == 1 ? tokens.unsqueeze(0) : tokens;
  if (t.dim() != 2) throw ValueError("tokens must be [batch, pos], got " + shape_text(tokens.sizes()));
  if (t.size(0) == 0 || t.size(1) == 0) throw ValueError("tokens: empty tensor " + shape_text(tokens.sizes()));
  if (at::isFloatingType(t.scalar_type()) || t.scalar_type() == torch::kBool)
    throw TypeError("tokens must be integer ids");
  t = t.to(device, torch::kInt64);
  // min and max fail on a tensor without elements, so the emptiness test has to come first. The
  // range check keeps the embedding lookup in pass within its rows. When both ends are out of
  // range, the error names the negative id.
  const auto lo = t.min().item<std::int64_t>(), hi = t.max().item<std::int64_t>();
  if (lo < 0 || hi >= vocab)
    throw IndexError("token id " + std::to_string(lo < 0 ? lo : hi) + " is outside the vocabulary of " +
                     std::to_string(vocab));
  return t;
}

// Multiply-adds of a pass's projections that pay for one more thread: a small model's pass is
// over in microseconds, and waking many threads for it costs more than it saves.
constexpr std::int64_t kPassMacsPerThread = std::int64_t(8) << 20;

// Large blocks stay in the heap: otherwise glibc maps each one afresh and the pass pays the
// page faults on every call (attention scores, the fused MLP output, the logits).
void keep_large_blocks() {
  // mallopt acts on the whole process, host code included, so it is applied once however many
  // models are built.
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_MAX, 0);
    // Up to 1 GiB of free memory may stay at the top of the heap before glibc returns it by
    // itself; release_heap_slack and from_pretrained therefore trim explicitly.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  });
}

// What a weight's reading and packing free stays in the heap for the next weight to reuse
// (keep_large_blocks); once more than a few projections' worth has gathered between the kept
// weights, it goes back, so that the build's peak stays near the model's own size.
void release_heap_slack() {
  constexpr std::size_t kSlack = std::size_t(512) << 20;
  if (mallinfo2().fordblks > kSlack) malloc_trim(0);
}

void check_shape(const std::string& name, at::IntArrayRef shape, at::IntArrayRef expected) {
  if (shape != expected)
    throw ValueError("weight " + name + " has shape " + shape_text(shape) + ", expected " + shape_text(expected));
}

// Projections can be packed for oneDNN in float32 on the CPU.
bool packing_applies(bool wanted, torch::Dtype dtype, const torch::Device& device) {
  return wanted && dtype == torch::kFloat32 && device.is_cpu() && at::hasMKLDNN();
}

// oneDNN's blocked convolution layout of an [out, in] matrix (HF's layout), made once.
torch::Tensor packed_from_out_in(torch::Tensor out_in) {
  // A 1x1 convolution with out filters over in channels computes the same sums as a matrix
  // product, so the matrix is viewed as a kernel of shape [out, in, 1, 1]. The view needs
  // contiguous input. to_mkldnn makes a copy, which is what allows out_in to be dropped next.
  torch::Tensor plain = out_in.view({out_in.size(0), out_in.size(1), 1, 1}).to_mkldnn();
  out_in.reset();  // the caller's last reference: gone before the packed copy is made
  return at::mkldnn_reorder_conv2d_weight(plain, {0, 0}, {1, 1}, {1, 1}, 1);
}

// t in the options' dtype and device, contiguous, with bytes of its own: t itself when nothing
// else holds them (a weight read from a folder), else a copy (a caller's state dict keeps its
// tensors unchanged by later writes to the model).
torch::Tensor owned_copy(torch::Tensor t, const torch::TensorOptions& options) {
  const bool sole = t.use_count() == 1 && t.storage().use_count() == 1 && t.is_contiguous() &&
                    t.storage_offset() == 0 && t.storage().nbytes() == t.nbytes();
  if (sole && t.scalar_type() == options.dtype() && t.device() == options.device()) return t;
  torch::Tensor own = torch::empty(t.sizes(), options);
  own.copy_(t);
  return own;
}

// One projection from its HF [out, in] matrix (consumed: released once it is copied): packed
// straight from that layout, or kept in it.
ProjectionWeight projection(torch::Tensor out_in, const torch::TensorOptions& options, const ProjectionKernelChoice& k,
                            bool pack) {
  const std::int64_t in = out_in.size(1), out = out_in.size(0);
  torch::Tensor own = owned_copy(std::move(out_in), options);
  if (pack) return {{}, packed_from_out_in(std::move(own)), in, out, false, false};
  return {own, {}, in, out, k.one_row_matvec, k.few_rows};
}

// A packed weight runs as a 1x1 convolution over a [1, in, M, 1] image, which is x [M, in]
// itself in channels-last order; the result comes back as [out, M].
torch::Tensor packed_conv(const ProjectionWeight& w, const torch::Tensor& image) {
  return at::mkldnn_convolution(image, w.packed, {}, {0, 0}, {1, 1}, {1, 1}, 1).view({w.out, image.size(2)});
}

// w [out, in] times one row x -> [out]: the streaming matvec, or BLAS's mv.
torch::Tensor one_row_product(const torch::Tensor& w, const torch::Tensor& x, bool use_matvec) {
  return use_matvec ? matvec(w, x) : torch::mv(w, x.reshape({-1}));
}

// A dense float32 CPU projection of one row runs as a matrix-vector product, which streams
// the weight once (a matrix product of one row would first repack it).
bool one_row(const ProjectionWeight& w, const torch::Tensor& x) {
  return x.numel() == w.in && matvec_applies(w.dense);
}

// And one of a few rows x [rows, in] as matmul_few_rows when that was measured faster.
bool few_rows(const ProjectionWeight& w, std::int64_t rows) {
  return w.few_rows && rows <= kFewRows && matvec_applies(w.dense);
}

// x [M, in] -> [M, out] with a dense weight: one row streams it, a few rows run the few-rows
// kernel where it was measured faster, more rows BLAS's x wᵀ.
torch::Tensor plain_product(const ProjectionWeight& w, const torch::Tensor& x) {
  if (one_row(w, x)) return one_row_product(w.dense, x, w.one_row_matvec).view({1, w.out});
  if (few_rows(w, x.size(0))) return matmul_few_rows(w.dense, x);
  return torch::mm(x, w.dense.t());
}

// x [M, in] -> [out, M]: the wide projections are consumed feature-major, which saves the
// packed path a transposition of their large outputs. Plain, the result is a transposed view
// of [M, out]: BLAS computes x wᵀ about twice as fast as w xᵀ for these shapes.
torch::Tensor project_t(const ProjectionWeight& w, const torch::Tensor& x) {
  torch::Tensor rows = x.contiguous();
  if (w.packed.defined()) return packed_conv(w, rows.view({1, rows.size(0), 1, w.in}).permute({0, 3, 1, 2}));
  return plain_product(w, rows).t();
}

// x [M, in] -> [M, out].
torch::Tensor project(const ProjectionWeight& w, const torch::Tensor& x) {
  if (w.packed.defined()) return project_t(w, x).t().contiguous();
  return plain_product(w, x);
}

// x_t [in, M] -> [M, out].
torch::Tensor project_from_t(const ProjectionWeight& w, const torch::Tensor& x_t) {
  if (w.packed.defined()) {
    torch::Tensor image = x_t.contiguous().view({1, w.in, x_t.size(1), 1});
    return packed_conv(w, image).t().contiguous();
  }
  return plain_product(w, x_t.t());
}

// rows [M, d_model] -> logits [M, d_vocab] against w [d_vocab, d_model]. One row (the last
// position of a batch of one: generation, tracing, most analysis passes) is a matrix-vector
// product, which streams the matrix once; a matrix product would first repack all of it.
torch::Tensor unembed_rows(const torch::Tensor& w, const torch::Tensor& rows, bool use_matvec) {
  if (rows.size(0) == 1) return one_row_product(w, rows[0], use_matvec && matvec_applies(w)).unsqueeze(0);
  return torch::mm(rows, w.t());
}

// ---- choosing the projections' kernels

double seconds_of(const std::function<void()>& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of a few interleaved runs of each: on a busy host the best run is the one least
// disturbed, and interleaving lets the host's swings hit every variant alike.
std::vector<double> best_interleaved(const std::vector<std::function<void()>>& runs, int trials) {
  for (const auto& run : runs) run();  // primitives, buffers and caches made before timing
  std::vector<double> best(runs.size(), std::numeric_limits<double>::infinity());
  for (int t = 0; t < trials; ++t)
    for (std::size_t i = 0; i < runs.size(); ++i) best[i] = std::min(best[i], seconds_of(runs[i]));
  return best;
}

constexpr std::int64_t kPromptRows[] = {kFewRows, 64, 256};

// The kernels timed on a scratch weight shaped like down_proj ([d_model, d_mlp]: larger than
// the caches for a real model), called as the pass calls it.
ProjectionKernelChoice measure_kernels(std::int64_t out, std::int64_t in) {
  torch::NoGradGuard no_grad;
  torch::Tensor w = torch::full({out, in}, 1.0 / static_cast<double>(in));  // the values do not change the times
  const ProjectionWeight plain_mv{w, {}, in, out, false, false}, plain_own{w, {}, in, out, true, true};
  const ProjectionWeight packed{{}, packed_from_out_in(w.clone()), in, out, false, false};
  std::vector<torch::Tensor> inputs;
  for (std::int64_t rows : kPromptRows) inputs.push_back(torch::randn({in, rows}));
  torch::Tensor one = torch::randn({in, 1});
  std::vector<std::function<void()>> runs;
  for (const auto* p : {&packed, &plain_mv})
    for (const auto& x : inputs) runs.push_back([p, &x] { project_from_t(*p, x); });
  runs.push_back([&] { project_from_t(plain_own, inputs[0]); });
  for (const auto* p : {&packed, &plain_mv, &plain_own}) runs.push_back([p, &one] { project_from_t(*p, one); });
  const std::vector<double> t = best_interleaved(runs, 3);
  const double packed_16 = t[0], packed_64 = t[1], packed_256 = t[2], blas_16 = t[3], blas_64 = t[4],
               blas_256 = t[5], few_16 = t[6], packed_row = t[7], mv_row = t[8], matvec_row = t[9];
  ProjectionKernelChoice k;
  k.one_row_matvec = matvec_row <= mv_row;
  k.few_rows = few_16 <= blas_16;
  const double plain_16 = std::min(blas_16, few_16), plain_row = std::min(mv_row, matvec_row);
  // Slowdowns against the best kernel of each kind of pass; one row counts as much as the
  // prompts together, as generation is a long run of one-row passes.
  auto cost = [&](double at_16, double at_64, double at_256, double row) {
    return at_16 / std::min(packed_16, plain_16) + at_64 / std::min(packed_64, blas_64) +
           at_256 / std::min(packed_256, blas_256) + 3 * row / std::min(packed_row, plain_row);
  };
  k.packed = cost(packed_16, packed_64, packed_256, packed_row) < cost(plain_16, blas_64, blas_256, plain_row);
  char timings[400];
  std::snprintf(timings, sizeof timings,
                "; measured on [%lld, %lld] at %d threads, ms for 16 / 64 / 256 rows / one row: oneDNN packed "
                "%.2f / %.2f / %.2f / %.2f, plain BLAS %.2f / %.2f / %.2f / mv %.2f, few-rows kernel %.2f, matvec %.2f",
                static_cast<long long>(out), static_cast<long long>(in), at::get_num_threads(), packed_16 * 1e3,
                packed_64 * 1e3, packed_256 * 1e3, packed_row * 1e3, blas_16 * 1e3, blas_64 * 1e3, blas_256 * 1e3,
                mv_row * 1e3, few_16 * 1e3, matvec_row * 1e3);
  k.summary = timings;
  return k;
}

std::string one_row_text(bool use_matvec) {
  return use_matvec ? std::string("matvec (") + matvec_isa() + ")" : std::string("BLAS mv");
}

std::string choice_text(const ProjectionKernelChoice& k) {
  if (k.packed)
    return "oneDNN-packed projections (1x1 convolutions, one row too); unembedding of one row: " +
           one_row_text(k.one_row_matvec);
  return std::string("plain [out, in] projections: ") +
         (k.few_rows ? "few-rows kernel (" + std::string(matvec_isa()) + ") up to " + std::to_string(kFewRows) +
                           " rows, BLAS beyond, "
                     : "BLAS for several rows, ") +
         one_row_text(k.one_row_matvec) + " for one row and the unembedding";
}

// Queries scored per matrix product in attention. A 300-token prompt runs as chunks of 128, 128
// and 44 queries against the first 128, 256 and 300 keys.
constexpr std::int64_t kQueryChunk = 128;

std::string layer_prefix(std::int64_t i) { return "blocks." + std::to_string(i) + "."; }
std::string hf_layer_prefix(std::int64_t i) { return "model.layers." + std::to_string(i) + "."; }

}  // namespace

// ---------------------------------------------------------------- small pieces

NamesFilter::NamesFilter(std::string name) : names_{std::move(name)}, all_(false) {}
NamesFilter::NamesFilter(const char* name) : NamesFilter(std::string(name)) {}
NamesFilter::NamesFilter(std::vector<std::string> names) : names_(std::move(names)), all_(false) {}
NamesFilter::NamesFilter(std::initializer_list<std::string> names) : names_(names), all_(false) {}
NamesFilter::NamesFilter(std::function<bool(const std::string&)> predicate)
    : predicate_(std::move(predicate)), all_(false) {}

// A filter that matches everything is tested first, then a predicate, then the exact names. A
// filter built from an empty list has neither of the first two and so matches nothing.
bool NamesFilter::operator()(const std::string& hook_name) const {
  if (all_) return true;
  if (predicate_) return predicate_(hook_name);
  return std::find(names_.begin(), names_.end(), hook_name) != names_.end();
}

const torch::Tensor& ActivationCache::operator[](const std::string& hook_name) const {
  for (const auto& [name, value] : entries_)
    if (name == hook_name) return value;
  throw KeyError("the activation cache has no hook point \"" + hook_name + "\"");
}

bool ActivationCache::contains(const std::string& hook_name) const {
  for (const auto& entry : entries_)
    if (entry.first == hook_name) return true;
  return false;
}

std::vector<std::string> ActivationCache::names() const {
  std::vector<std::string> out;
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

// A name already present keeps its place in the order and only its tensor is replaced, so names()
// still lists each hook point once, by first insertion.
void ActivationCache::insert(const std::string& hook_name, torch::Tensor value) {
  for (auto& entry : entries_)
    if (entry.first == hook_name) {
      entry.second = std::move(value);
      return;
    }
  entries_.emplace_back(hook_name, std::move(value));
}

ProjectionKernelChoice projection_kernels(const HookedTransformerConfig& cfg, ProjectionKernels wanted) {
  ProjectionKernelChoice k;
  if (wanted != ProjectionKernels::measured) {
    k.packed = packing_applies(wanted == ProjectionKernels::packed, torch::kFloat32, torch::kCPU);
    k.one_row_matvec = k.few_rows = true;
    k.summary = choice_text(k) + "; asked for";
    return k;
  }
  // Measured once per process for each shape and thread count.
  static std::mutex mutex;
  static std::map<std::tuple<std::int64_t, std::int64_t, int>, ProjectionKernelChoice> chosen;
  std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::make_tuple(cfg.d_model, cfg.d_mlp, at::get_num_threads());
  auto it = chosen.find(key);
  if (it == chosen.end()) {
    k = measure_kernels(cfg.d_model, cfg.d_mlp);
    k.packed = packing_applies(k.packed, torch::kFloat32, torch::kCPU);
    k.summary = choice_text(k) + k.summary;
    it = chosen.emplace(key, std::move(k)).first;
  }
  return it->second;
}

void set_model_resolver(ModelResolver resolver) { resolver_slot() = std::move(resolver); }
const ModelResolver& model_resolver() { return resolver_slot(); }

torch::Tensor RMSNorm::operator()(const torch::Tensor& x) const {
  torch::NoGradGuard no_grad;
  return w_ * rms_normalize(x, eps_).to(x.scalar_type());
}

namespace {

// A packed projection's [out, in] matrix, a dense copy.
torch::Tensor unpacked(const ProjectionWeight& p) {
  torch::NoGradGuard no_grad;
  return p.packed.to_dense().view({p.out, p.in});
}

}  // namespace

torch::Tensor ProjectionWeight::in_out() const {
  if (dense.defined()) {
    torch::AutoGradMode on(true);  // a view that reports requires_grad like its storage
    return dense.t();
  }
  return unpacked(*this).t().contiguous().requires_grad_(true);
}

// A part of a projection's [in, out] weight: a view of the dense storage (made with
// gradient mode on, so that it reports requires_grad like its storage), or, when packed, a compact copy holding only that part's bytes.
template <class Take>
torch::Tensor part_of(const ProjectionWeight& p, Take take) {
  if (p.dense.defined()) {
    torch::AutoGradMode on(true);
    return take(p.in_out());
  }
  torch::NoGradGuard no_grad;
  return take(p.in_out()).contiguous().requires_grad_(true);
}

// Heads [heads, d_model, d_head] of the QKV columns from head `first` on.
torch::Tensor Attention::heads(std::int64_t first, std::int64_t count) const {
  // The fused columns hold the query heads, then the key heads, then the value heads, the order in
  // which build stacks them. With 32 heads, 8 kv heads and d_head 128, the keys start at column
  // 4096 and the values at 5120. On a packed model each of W_Q, W_K and W_V unpacks the whole
  // matrix before cutting out its part.
  return part_of(qkv_, [&](const torch::Tensor& w) {
    return w.narrow(1, first * d_head_, count * d_head_).view({w.size(0), count, d_head_}).permute({1, 0, 2});
  });
}
torch::Tensor Attention::W_Q() const { return heads(0, n_heads_); }
torch::Tensor Attention::W_K() const { return heads(n_heads_, n_kv_heads_); }
torch::Tensor Attention::W_V() const { return heads(n_heads_ + n_kv_heads_, n_kv_heads_); }
torch::Tensor Attention::W_O() const {
  return part_of(o_, [&](const torch::Tensor& w) { return w.view({n_heads_, d_head_, w.size(1)}); });
}
// The gate half comes first because build stacks gate_proj above up_proj; mlp relies on the same
// order when it applies silu to the first d_mlp features only.
torch::Tensor Mlp::W_gate() const {
  return part_of(gate_up_, [&](const torch::Tensor& w) { return w.narrow(1, 0, d_mlp_); });
}
torch::Tensor Mlp::W_in() const {
  return part_of(gate_up_, [&](const torch::Tensor& w) { return w.narrow(1, d_mlp_, d_mlp_); });
}
torch::Tensor Mlp::W_out() const { return down_.in_out(); }
// The stored matrix is [d_vocab, d_model], so this is a transposed view, and writes go through to
// the model. With tied embeddings they change W_E too.
torch::Tensor Unembed::W_U() const {
  torch::AutoGradMode on(true);
  return w_.t();
}

// ---------------------------------------------------------------- construction

// Each weight is taken once and then belongs to the caller alone, so that the model's copy
// (packed, fused) can replace it before the next one is taken.
class WeightSource {
 public:
  virtual ~WeightSource() = default;
  // ValueError when missing or of another shape.
  virtual torch::Tensor take(const std::string& name, at::IntArrayRef shape) = 0;
  // The [rows_i, cols] weights `names` stacked along their rows: one fused projection's matrix.
  virtual torch::Tensor take_stacked(const std::vector<std::string>& names, const std::vector<std::int64_t>& rows,
                                     std::int64_t cols) {
    std::vector<torch::Tensor> parts;
    // All parts are alive together with the joined copy here; FolderWeights overrides this to
    // avoid that. names and rows must run in parallel, with rows[i] belonging to names[i].
    for (std::size_t i = 0; i < names.size(); ++i) parts.push_back(take(names[i], {rows[i], cols}));
    return parts.size() == 1 ? parts[0] : torch::cat(parts, 0);
  }
  virtual std::vector<std::string> not_taken() const = 0;
};

namespace {

// A state dict, consumed.
class StateDictWeights final : public WeightSource {
 public:
  explicit StateDictWeights(StateDict weights) : weights_(std::move(weights)) {}
  torch::Tensor take(const std::string& name, at::IntArrayRef shape) override {
    auto it = weights_.find(name);
    if (it == weights_.end()) throw ValueError("missing weight " + name);
    // Moving the tensor out and erasing its entry gives up the dict's own reference, so the memory
    // can be freed once the weight is packed. A second take of the same name then counts as
    // missing, and what remains in the map is what not_taken reports.
    torch::Tensor t = std::move(it->second);
    weights_.erase(it);
    check_shape(name, t.sizes(), shape);
    return t;
  }
  std::vector<std::string> not_taken() const override {
    std::vector<std::string> out;
    for (const auto& entry : weights_) out.push_back(entry.first);
    return out;
  }

 private:
  StateDict weights_;
};

// A folder's files, each weight read when it is taken: the whole model is never held twice,
// and what one weight's reading and packing leave free serves the next.
class FolderWeights final : public WeightSource {
 public:
  explicit FolderWeights(const std::filesystem::path& folder) : files_(SafetensorsFolder::open(folder)) {}
  torch::Tensor take(const std::string& name, at::IntArrayRef shape) override {
    // A name taken before is reported as missing, which matches a state dict, where the entry is
    // gone after its first take.
    if (!files_.contains(name) || taken_.count(name)) throw ValueError("missing weight " + name);
    const SafetensorsFile& file = files_.file_of(name);
    check_shape(name, file.shape(name), shape);  // before any byte is read
    taken_.insert(name);
    // A tensor of its own, not a view of the mapping: the model keeps some as they come (the
    // embedding, the norms), and a mapping kept alive for them would hold the whole file's
    // pages beside the packed projections.
    return file.get(name, TensorMemory::owned);
  }
  // Read straight into the rows of one tensor when the parts share their stored dtype.
  torch::Tensor take_stacked(const std::vector<std::string>& names, const std::vector<std::int64_t>& rows,
                             std::int64_t cols) override {
    // all_of starts with names[0] and stops at the first failure, so the stored type of names[0]
    // is only asked for once that name is known to exist.
    auto readable = [&](const std::string& name) {
      return files_.contains(name) && !taken_.count(name) &&
             files_.file_of(name).stored_type(name) == files_.file_of(names[0]).stored_type(names[0]);
    };
    if (names.size() < 2 || !std::all_of(names.begin(), names.end(), readable))
      return WeightSource::take_stacked(names, rows, cols);  // one part, or the errors of taking each
    // Every shape is checked before the allocation and before any name is marked as taken.
    for (std::size_t i = 0; i < names.size(); ++i) check_shape(names[i], files_.file_of(names[i]).shape(names[i]), {rows[i], cols});
    const std::int64_t total = std::accumulate(rows.begin(), rows.end(), std::int64_t(0));
    torch::Tensor stacked = torch::empty({total, cols}, files_.file_of(names[0]).stored_type(names[0]));
    std::int64_t at = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // narrow is a view, so the file's bytes land directly in their final rows. Parts of 4, 2 and
      // 2 rows go to offsets 0, 4 and 6.
      files_.file_of(names[i]).read_into(names[i], stacked.narrow(0, at, rows[i]));
      taken_.insert(names[i]);
      at += rows[i];
    }
    return stacked;
  }
  std::vector<std::string> not_taken() const override {
    std::vector<std::string> out;
    for (const auto& name : files_.names())
      if (!taken_.count(name)) out.push_back(name);
    return out;
  }

 private:
  SafetensorsFolder files_;
  std::set<std::string> taken_;
};

}  // namespace

HookedTransformer::HookedTransformer(HookedTransformer&&) noexcept = default;
HookedTransformer& HookedTransformer::operator=(HookedTransformer&&) noexcept = default;
HookedTransformer::~HookedTransformer() = default;

HookedTransformer::HookedTransformer(const HookedTransformerConfig& cfg, StateDict hf_weights,
                                     std::optional<Tokenizer> tokenizer, torch::Dtype dtype, torch::Device device,
                                     ProjectionKernels projections)
    : HookedTransformer(cfg, StateDictWeights(std::move(hf_weights)), std::move(tokenizer), dtype, device,
                        projections) {}

HookedTransformer::HookedTransformer(const HookedTransformerConfig& cfg, WeightSource&& hf_weights,
                                     std::optional<Tokenizer> tokenizer, torch::Dtype dtype, torch::Device device,
                                     ProjectionKernels projections)
    : cfg_(cfg), dtype_(dtype), projections_(projections) {
  if (dtype != torch::kFloat32 && dtype != torch::kBFloat16 && dtype != torch::kFloat64 && dtype != torch::kFloat16)
    throw ValueError("the model dtype must be a floating type");
  if (cfg_.n_heads % cfg_.n_key_value_heads != 0)
    throw ValueError("n_heads must be a multiple of n_key_value_heads");
  if (tokenizer) tokenizer_ = std::make_shared<Tokenizer>(std::move(*tokenizer));
  apply_num_threads();
  keep_large_blocks();  // before the build: each weight's copies reuse what the last one freed
  torch::NoGradGuard no_grad;
  build(hf_weights, device);
  index_hook_names();
}

void HookedTransformer::build(WeightSource& w, torch::Device device) {
  const auto D = cfg_.d_model, H = cfg_.n_heads, KV = cfg_.n_key_value_heads, dh = cfg_.d_head, M = cfg_.d_mlp,
             V = cfg_.d_vocab;
  const auto options = torch::TensorOptions().dtype(dtype_).device(device);
  auto plain = [&](const std::string& name, at::IntArrayRef shape) {
    return w.take(name, shape).to(options).contiguous();
  };
  embed_.w_ = plain("model.embed_tokens.weight", {V, D});
  if (dtype_ == torch::kFloat32 && device.is_cpu()) {
    kernels_ = projection_kernels(cfg_, projections_);
  } else {
    kernels_ = {};
    kernels_.summary = "plain [out, in] projections with the tensor library's products (not float32 on the CPU)";
  }
  const bool pack = packing_applies(kernels_.packed, dtype_, device);
  blocks_.resize(cfg_.n_layers);
  for (std::int64_t i = 0; i < cfg_.n_layers; ++i) {
    const std::string p = hf_layer_prefix(i);
    TransformerBlock& b = blocks_[i];
    b.ln1.w_ = plain(p + "input_layernorm.weight", {D});
    b.ln2.w_ = plain(p + "post_attention_layernorm.weight", {D});
    b.ln1.eps_ = b.ln2.eps_ = cfg_.eps;
    b.attn.n_heads_ = H;
    b.attn.n_kv_heads_ = KV;
    b.attn.d_head_ = dh;
    b.attn.qkv_ = projection(w.take_stacked({p + "self_attn.q_proj.weight", p + "self_attn.k_proj.weight",
                                             p + "self_attn.v_proj.weight"},
                                            {H * dh, KV * dh, KV * dh}, D),
                             options, kernels_, pack);
    b.attn.o_ = projection(w.take(p + "self_attn.o_proj.weight", {D, H * dh}), options, kernels_, pack);
    b.mlp.d_mlp_ = M;
    b.mlp.gate_up_ =
        projection(w.take_stacked({p + "mlp.gate_proj.weight", p + "mlp.up_proj.weight"}, {M, M}, D), options,
                   kernels_, pack);
    b.mlp.down_ = projection(w.take(p + "mlp.down_proj.weight", {D, M}), options, kernels_, pack);
    release_heap_slack();
  }
  ln_final_.w_ = plain("model.norm.weight", {D});
  ln_final_.eps_ = cfg_.eps;
  unembed_.w_ = cfg_.tie_word_embeddings ? embed_.w_ : plain("lm_head.weight", {V, D});
  unembed_.b_ = torch::zeros({V}, options);
  for (const auto& name : w.not_taken()) {
    // HF checkpoints of tied models may still carry lm_head.weight (the same values).
    if ((cfg_.tie_word_embeddings && name == "lm_head.weight") || name.find("rotary_emb.inv_freq") != std::string::npos)
      continue;
    throw ValueError("unexpected weight " + name + " (biases and other extras are not supported)");
  }
  for (auto* t : parameter_storage()) t->requires_grad_(true);
  rope_inv_freq_ = rope_inverse_frequencies(cfg_).to(device);
}

// The pointers lead into blocks_ and stay valid only while that vector is not resized.
std::vector<ProjectionWeight*> HookedTransformer::projections() {
  std::vector<ProjectionWeight*> out;
  for (auto& b : blocks_)
    for (auto* p : {&b.attn.qkv_, &b.attn.o_, &b.mlp.gate_up_, &b.mlp.down_}) out.push_back(p);
  return out;
}

// Packs the projections when asked and where it applies, else leaves or makes them dense.
void HookedTransformer::set_packed(bool packed) {
  torch::NoGradGuard no_grad;
  const bool pack = packed && packing_applies(kernels_.packed, dtype_, device());
  for (ProjectionWeight* p : projections()) {
    if (pack && p->dense.defined()) {
      p->packed = packed_from_out_in(std::move(p->dense));
    } else if (!pack && p->packed.defined()) {
      p->dense = unpacked(*p).requires_grad_(true);
      p->packed = torch::Tensor();
      p->one_row_matvec = kernels_.one_row_matvec;
      p->few_rows = kernels_.few_rows;
    }
  }
}

// Lists each stored tensor once. A tied unembedding is left out because it is the embedding
// itself, and packed projections are left out too, so a caller that needs every weight must unpack
// first.
std::vector<torch::Tensor*> HookedTransformer::parameter_storage() {
  std::vector<torch::Tensor*> out{&embed_.w_};
  for (auto& b : blocks_)
    for (auto* t : {&b.ln1.w_, &b.ln2.w_}) out.push_back(t);
  for (ProjectionWeight* p : projections())
    if (p->dense.defined()) out.push_back(&p->dense);
  out.push_back(&ln_final_.w_);
  if (!cfg_.tie_word_embeddings) out.push_back(&unembed_.w_);
  out.push_back(&unembed_.b_);
  return out;
}

// Index 0 is the embedding, each block takes the next kBlockPoints indices, and the final norm
// comes last. A model of 12 layers has 1 + 60 + 1 = 62 names, with the final one at 61.
void HookedTransformer::index_hook_names() {
  hook_names_ = {"hook_embed"};
  for (std::int64_t i = 0; i < cfg_.n_layers; ++i)
    for (const char* point : kBlockPointNames) hook_names_.push_back(layer_prefix(i) + point);
  hook_names_.push_back("ln_final.hook_normalized");
  hook_index_.clear();
  for (std::size_t i = 0; i < hook_names_.size(); ++i) hook_index_[hook_names_[i]] = static_cast<int>(i);
}

// An existing folder wins over the resolver, even when its name is also a hub name. What the
// resolver returns is checked as well, so a bad answer fails here and not later at config.json.
std::filesystem::path resolve_model_folder(const std::string& name_or_path) {
  if (std::filesystem::is_directory(name_or_path)) return name_or_path;
  if (!model_resolver()) throw FileNotFoundError("no model folder " + name_or_path + " (and no model resolver is set)");
  std::filesystem::path folder = model_resolver()(name_or_path);
  if (!std::filesystem::is_directory(folder))
    throw FileNotFoundError("the model resolver gave " + folder.string() + " for " + name_or_path +
                            ", which is not a folder");
  return folder;
}

HookedTransformer HookedTransformer::from_pretrained(const std::string& name_or_path, FromPretrainedOptions options) {
  const std::filesystem::path folder = resolve_model_folder(name_or_path);
  HookedTransformerConfig cfg = HookedTransformerConfig::from_hf_config(read_json_file(folder / "config.json"));
  cfg.model_name = name_or_path;
  apply_num_threads();  // the weights are read on these threads
  // The tokenizer's files are parsed on a thread of their own while the weights are read.
  std::future<std::optional<Tokenizer>> tokenizer = std::async(std::launch::async, [folder] {
    std::optional<Tokenizer> t;
    if (std::filesystem::exists(folder / "tokenizer.json")) t = Tokenizer::from_folder(folder);
    return t;
  });
  HookedTransformer model =
      options.hf_model
          ? HookedTransformer(cfg, StateDictWeights(std::move(*options.hf_model)), std::nullopt, options.dtype,
                              options.device, options.projections)
          : HookedTransformer(cfg, FolderWeights(folder), std::nullopt, options.dtype, options.device,
                              options.projections);
  if (std::optional<Tokenizer> ready = tokenizer.get()) model.tokenizer_ = std::make_shared<Tokenizer>(std::move(*ready));
  malloc_trim(0);  // what parsing the tokenizer's JSON and packing left free goes back
  return model;
}

torch::Device HookedTransformer::device() const { return embed_.w_.device(); }

HookedTransformer& HookedTransformer::to(torch::Device device) {
  torch::NoGradGuard no_grad;
  // parameter_storage lists dense projections only, so without unpacking, packed ones would be
  // left behind on the old device.
  set_packed(false);
  for (auto* t : parameter_storage()) {
    *t = t->to(device);
    // A copy made in no-grad mode does not require gradients, so the flag is set again.
    t->requires_grad_(true);
  }
  if (cfg_.tie_word_embeddings) unembed_.w_ = embed_.w_;
  rope_inv_freq_ = rope_inv_freq_.to(device);
  // Packs again only if the new device is the CPU and the model was packed by choice; elsewhere
  // the weights stay dense.
  set_packed(true);
  return *this;
}

// ---------------------------------------------------------------- parameters

void HookedTransformer::named_parameters(const ParameterVisitor& visit) const {
  // The tensor may be a temporary, so a visitor that wants it later must keep its own handle. For
  // a packed model each projection part is a copy that is freed after its visit unless kept. Tied
  // models visit the shared matrix twice, as W_E and as W_U.
  visit("embed.W_E", embed_.w_);
  for (std::int64_t i = 0; i < cfg_.n_layers; ++i) {
    const std::string p = layer_prefix(i);
    const TransformerBlock& b = blocks_[i];
    visit(p + "ln1.w", b.ln1.w_);
    visit(p + "ln2.w", b.ln2.w_);
    visit(p + "attn.W_Q", b.attn.W_Q());
    visit(p + "attn.W_K", b.attn.W_K());
    visit(p + "attn.W_V", b.attn.W_V());
    visit(p + "attn.W_O", b.attn.W_O());
    visit(p + "mlp.W_in", b.mlp.W_in());
    visit(p + "mlp.W_gate", b.mlp.W_gate());
    visit(p + "mlp.W_out", b.mlp.W_out());
  }
  visit("ln_final.w", ln_final_.w_);
  visit("unembed.W_U", unembed_.W_U());
  visit("unembed.b_U", unembed_.b_);
}

std::vector<std::pair<std::string, torch::Tensor>> HookedTransformer::named_parameters() const {
  std::vector<std::pair<std::string, torch::Tensor>> out;
  // Keeping every tensor means a packed model is held a second time in unpacked form while the
  // result lives.
  named_parameters([&](const std::string& name, const torch::Tensor& parameter) { out.emplace_back(name, parameter); });
  return out;
}

namespace {

// How a Hugging Face weight maps onto a runtime parameter.
struct HfName {
  std::string runtime_name;
  std::function<torch::Tensor(const torch::Tensor&)> to_runtime;
};

std::map<std::string, HfName> hf_names(const HookedTransformerConfig& c) {
  const auto H = c.n_heads, KV = c.n_key_value_heads, dh = c.d_head, D = c.d_model;
  auto same = [](const torch::Tensor& t) { return t; };
  // A tensor of the wrong rank passes through unchanged, so that load_state_dict can report the
  // mismatch with both names instead of failing inside a reshape. The two reshaping functions
  // below do the same when the element count is wrong.
  auto transpose = [](const torch::Tensor& t) { return t.dim() == 2 ? t.t() : t; };
  // [heads * d_head, d_model] -> [heads, d_model, d_head]
  auto heads_in = [D, dh](std::int64_t heads) {
    return [=](const torch::Tensor& t) {
      // With 2 heads, d_head 4 and d_model 6, an [8, 6] matrix becomes [2, 4, 6] and then [2, 6,
      // 4]. Each head's rows are adjacent in the source, so the reshape has to come before the
      // transpose.
      return t.numel() == heads * dh * D ? t.reshape({heads, dh, D}).transpose(1, 2) : t;
    };
  };
  std::map<std::string, HfName> m;
  m["model.embed_tokens.weight"] = {"embed.W_E", same};
  m["model.norm.weight"] = {"ln_final.w", same};
  m["lm_head.weight"] = {"unembed.W_U", transpose};
  for (std::int64_t i = 0; i < c.n_layers; ++i) {
    const std::string hf = hf_layer_prefix(i), rt = layer_prefix(i);
    m[hf + "input_layernorm.weight"] = {rt + "ln1.w", same};
    m[hf + "post_attention_layernorm.weight"] = {rt + "ln2.w", same};
    m[hf + "self_attn.q_proj.weight"] = {rt + "attn.W_Q", heads_in(H)};
    m[hf + "self_attn.k_proj.weight"] = {rt + "attn.W_K", heads_in(KV)};
    m[hf + "self_attn.v_proj.weight"] = {rt + "attn.W_V", heads_in(KV)};
    // [d_model, heads * d_head] -> [heads, d_head, d_model]
    m[hf + "self_attn.o_proj.weight"] = {rt + "attn.W_O", [=](const torch::Tensor& t) {
                                           return t.numel() == H * dh * D ? t.t().reshape({H, dh, D}) : t;
                                         }};
    m[hf + "mlp.gate_proj.weight"] = {rt + "mlp.W_gate", transpose};
    m[hf + "mlp.up_proj.weight"] = {rt + "mlp.W_in", transpose};
    m[hf + "mlp.down_proj.weight"] = {rt + "mlp.W_out", transpose};
  }
  return m;
}

}  // namespace

HookedTransformer::LoadResult HookedTransformer::load_state_dict(const StateDict& state_dict, bool strict) {
  torch::NoGradGuard no_grad;
  // Writes go through dense views; packed projections are unpacked for it and packed again.
  set_packed(false);
  // The destructor repacks on every way out, exceptions included. The target views are declared
  // after it and so are destroyed before it runs, which lets the dense storage be freed as each
  // projection is packed.
  struct Repack {
    HookedTransformer* model;
    ~Repack() { model->set_packed(true); }
  } repack{this};
  std::map<std::string, torch::Tensor> targets;  // runtime name -> a view of the storage
  for (auto& [name, param] : named_parameters()) targets[name] = param;
  const auto hf = hf_names(cfg_);

  // Writes are only collected here and carried out after all checks, so a wrong shape or a strict
  // failure leaves the weights as they were.
  std::vector<std::pair<torch::Tensor, torch::Tensor>> writes;  // (target, source)
  std::set<std::string> given;
  LoadResult result;
  bool hf_named = false;
  for (const auto& [key, value] : state_dict) {
    std::string runtime_name = key;
    torch::Tensor source = value;
    // Both naming schemes are accepted, even mixed in one dict: a known Hugging Face key is
    // renamed and reshaped, and any other key is tried as a runtime name.
    if (auto it = hf.find(key); it != hf.end()) {
      runtime_name = it->second.runtime_name;
      source = it->second.to_runtime(value);
      hf_named = true;
    } else if (key.find("rotary_emb.inv_freq") != std::string::npos) {
      continue;
    }
    auto target = targets.find(runtime_name);
    if (target == targets.end()) {
      result.unexpected.push_back(key);
      continue;
    }
    // A shape mismatch throws even when strict is false; strict only governs missing and
    // unexpected names.
    if (source.sizes() != target->second.sizes())
      throw RuntimeError("load_state_dict: " + key + " has shape " + shape_text(value.sizes()) + ", the model's " +
                         runtime_name + " is " + shape_text(target->second.sizes()));
    writes.emplace_back(target->second, source);
    given.insert(runtime_name);
  }
  // One matrix serves both names in a tied model, so either one counts as giving both.
  if (cfg_.tie_word_embeddings && (given.count("embed.W_E") || given.count("unembed.W_U"))) {
    given.insert("embed.W_E");
    given.insert("unembed.W_U");
  }
  if (hf_named) given.insert("unembed.b_U");  // Llama checkpoints have no unembedding bias
  for (const auto& [name, _] : named_parameters())
    if (!given.count(name)) result.missing.push_back(name);
  if (strict && (!result.missing.empty() || !result.unexpected.empty())) {
    std::string msg = "load_state_dict (strict):";
    if (!result.missing.empty()) msg += " " + std::to_string(result.missing.size()) + " missing, e.g. " + result.missing[0];
    if (!result.unexpected.empty())
      msg += " " + std::to_string(result.unexpected.size()) + " unexpected, e.g. " + result.unexpected[0];
    throw RuntimeError(msg);
  }
  for (auto& [target, source] : writes) target.copy_(source);
  return result;
}

// ---------------------------------------------------------------- passes

struct HookedTransformer::KvCache {
  // Allocated once at full capacity, so adding a token copies only that token's keys and values.
  // Keys are stored after rotation.
  std::vector<torch::Tensor> k, v;  // per layer [batch, kv_heads, capacity, d_head]
  // Filled positions, shared by all layers. It must not move during a pass, because each layer
  // writes at this offset.
  std::int64_t length = 0;
};

// What one pass has to do, resolved from names to indices. hooks and resume point into the
// RunOptions given to plan, so those options must outlive the Plan.
struct HookedTransformer::Plan {
  std::vector<std::vector<const HookFn*>> hooks;  // by hook index
  std::vector<char> cached;                       // by hook index
  bool any_hooks = false;
  std::int64_t blocks = 0;  // blocks to run
  bool logits = false;
  bool last_position_only = false;
  const ResumeAfter* resume = nullptr;  // nothing: the pass starts from the embeddings
  int first_point = 0;                  // index of the first hook point the pass reaches
  ActivationCache* cache = nullptr;

  bool touches(int index) const { return cached[index] || !hooks[index].empty(); }
};

HookedTransformer::Plan HookedTransformer::plan(const RunOptions& options, ActivationCache* cache) const {
  Plan p;
  const int n = static_cast<int>(hook_names_.size());
  p.hooks.resize(n);
  p.cached.assign(n, 0);
  p.cache = cache;
  if (options.resume_after) {
    const std::int64_t block = options.resume_after->block;
    if (block < 0 || block >= cfg_.n_layers)
      throw ValueError("resume_after: block " + std::to_string(block) + " is outside the model's " +
                       std::to_string(cfg_.n_layers) + " blocks");
    p.resume = &*options.resume_after;
    // The resumed pass enters at its block's last point: after block 1 that is 1 + 5 + 4 = 10,
    // blocks.1.hook_resid_post. Hooks and caching still work at that point itself.
    p.first_point = 1 + static_cast<int>(block) * kBlockPoints + kResidPost;
  }
  auto reached = [&](const std::string& name) {
    auto it = hook_index_.find(name);
    if (it == hook_index_.end()) throw KeyError("no hook point \"" + name + "\" in this model");
    if (it->second < p.first_point)
      throw ValueError("hook point " + name + " lies before " + hook_names_[p.first_point] +
                       ", where the resumed pass starts");
    return it->second;
  };
  // Several hooks on one point run in the order they were given.
  for (const auto& [name, fn] : options.fwd_hooks) {
    p.hooks[reached(name)].push_back(&fn);
    p.any_hooks = true;
  }
  if (options.names_filter) {
    // Listed names go through reached, so a misspelled one raises KeyError instead of being absent
    // from the cache without notice. The loop below starts at first_point, so a broad filter
    // simply skips what a resumed pass does not reach.
    for (const auto& name : options.names_filter->names()) reached(name);
    for (int i = p.first_point; i < n; ++i) p.cached[i] = (*options.names_filter)(hook_names_[i]);
  }
  p.logits = options.return_type == ReturnType::logits;
  p.last_position_only = options.last_position_only;
  if (p.logits || p.touches(n - 1)) {
    p.blocks = cfg_.n_layers;
  } else {
    // Without logits, the pass stops after the last block that someone watches. If the highest
    // index touched is 7, (7 - 1) / 5 + 1 = 2 blocks run; if only the embedding is touched, none
    // do.
    for (int i = n - 2; i >= 1; --i)
      if (p.touches(i)) {
        p.blocks = (i - 1) / kBlockPoints + 1;
        break;
      }
  }
  return p;
}

// Runs the hooks of one point in turn, each seeing what the one before returned; an undefined
// return keeps the current tensor. Without hooks the cache holds the very tensor the pass goes on
// with, so pass must not write in place to anything it has sent through here.
torch::Tensor HookedTransformer::hook_point(const Plan& p, int index, torch::Tensor x) const {
  const std::string& name = hook_names_[index];
  for (const HookFn* fn : p.hooks[index]) {
    torch::Tensor out = (*fn)(x, name);
    if (out.defined()) {
      if (out.sizes() != x.sizes())
        throw ValueError("hook on " + name + " returned shape " + shape_text(out.sizes()) + " for " +
                         shape_text(x.sizes()));
      x = std::move(out);
    }
  }
  // With hooks in the pass a later hook could change this tensor in place: cache a copy.
  if (p.cached[index]) p.cache->insert(name, p.any_hooks ? x.clone() : x);
  return x;
}

torch::Tensor HookedTransformer::attention(const Attention& attn, const torch::Tensor& h, const torch::Tensor& cos,
                                           const torch::Tensor& sin, KvCache* kv, std::int64_t layer) const {
  const auto B = h.size(0), P = h.size(1), D = cfg_.d_model, H = cfg_.n_heads, KV = cfg_.n_key_value_heads,
             dh = cfg_.d_head, G = H / KV;
  // Batch and position are flattened into rows for a single product, and the feature-major result
  // splits by head without a copy. The head axis holds H query, KV key and KV value heads.
  torch::Tensor qkv_t = project_t(attn.qkv_, h.reshape({B * P, D})).view({H + 2 * KV, dh, B, P});
  torch::Tensor q = qkv_t.narrow(0, 0, H).permute({2, 0, 3, 1});        // [B, H, P, dh]
  torch::Tensor k = qkv_t.narrow(0, H, KV).permute({2, 0, 3, 1});       // [B, KV, P, dh]
  torch::Tensor v = qkv_t.narrow(0, H + KV, KV).permute({2, 0, 3, 1});  // [B, KV, P, dh]
  // cos and sin are [P, dh] and broadcast over batch and heads. Values are not rotated.
  q = q * cos + rotate_half(q) * sin;
  k = k * cos + rotate_half(k) * sin;
  std::int64_t past = 0;
  if (kv) {
    past = kv->length;
    // Keys go in already rotated for their own position, so later passes reuse them unchanged. The
    // views taken next cover the past and the new positions together.
    kv->k[layer].narrow(2, past, P).copy_(k);
    kv->v[layer].narrow(2, past, P).copy_(v);
    k = kv->k[layer].narrow(2, 0, past + P);
    v = kv->v[layer].narrow(2, 0, past + P);
  }
  // Query head h reads kv head h / G: the G query heads of a kv head become extra rows of
  // one matrix product. Long prompts go in chunks of queries, each against the keys it may
  // see, which skips most of the masked half of the scores.
  const double scale = 1.0 / std::sqrt(static_cast<double>(dh));
  // With 32 query heads and 8 kv heads, G is 4, and query heads 0 to 3 read kv head 0. The
  // grouping depends on query heads that share a kv head being adjacent.
  torch::Tensor q_groups = q.reshape({B, KV, G, P, dh});
  torch::Tensor z = torch::empty({B, KV, G, P, dh}, q.options());
  for (std::int64_t start = 0; start < P; start += kQueryChunk) {
    const auto len = std::min(kQueryChunk, P - start), S = past + start + len;
    torch::Tensor q_chunk = q_groups.narrow(3, start, len).reshape({B * KV, G * len, dh});
    torch::Tensor keys = k.narrow(2, 0, S).reshape({B * KV, S, dh});
    torch::Tensor scores = torch::matmul(q_chunk, keys.transpose(1, 2)).mul_(scale);
    // A single query has itself as the last of its S keys, so nothing lies in its future and no
    // mask is needed. This is the usual case for each generated token.
    if (len > 1) {
      // Row r stands for position past + start + r and may see keys up to that column. With no
      // past and start 128, row 0 masks from column 129 on.
      torch::Tensor future = torch::ones({len, S}, torch::TensorOptions().dtype(torch::kBool).device(h.device()))
                                 .triu(past + start + 1);
      scores.view({B * KV, G, len, S}).masked_fill_(future, -std::numeric_limits<double>::infinity());
    }
    // Softmax runs in float32 for the other dtypes as well and is cast back to match the values.
    torch::Tensor probs = scores.scalar_type() == torch::kFloat32
                              ? torch::softmax(scores, -1)
                              : torch::softmax(scores, -1, torch::kFloat32).to(scores.scalar_type());
    z.narrow(3, start, len).copy_(torch::matmul(probs, v.narrow(2, 0, S).reshape({B * KV, S, dh})).view({B, KV, G, len, dh}));
  }
  // z is contiguous and KV * G = H, so the groups fold back into heads with a view. The transpose
  // then puts all heads of a position side by side, which is the row layout W_O expects.
  torch::Tensor rows = z.view({B, H, P, dh}).transpose(1, 2).reshape({B * P, H * dh});
  return project(attn.o_, rows).view({B, P, D});
}

torch::Tensor HookedTransformer::mlp(const Mlp& m, const torch::Tensor& h) const {
  const auto B = h.size(0), P = h.size(1), D = cfg_.d_model, M = cfg_.d_mlp;
  torch::Tensor gate_up_t = project_t(m.gate_up_, h.reshape({B * P, D}));  // [2 * M, B * P]
  // silu returns a new tensor, so multiplying in place saves an allocation without touching
  // gate_up_t. The result stays feature-major, so no transposition is needed before the down
  // projection.
  torch::Tensor act_t = torch::silu(gate_up_t.narrow(0, 0, M)).mul_(gate_up_t.narrow(0, M, M));
  return project_from_t(m.down_, act_t).view({B, P, D});
}

torch::Tensor HookedTransformer::pass(const torch::Tensor& tokens, const Plan& p, KvCache* kv) const {
  const auto& c = cfg_;
  const std::int64_t first_block = p.resume ? p.resume->block + 1 : 0;
  apply_threads(threads_for(tokens.numel() * c.d_model *
                                ((c.n_heads + 2 * c.n_key_value_heads) * c.d_head + c.n_heads * c.d_head + 3 * c.d_mlp) *
                                std::max<std::int64_t>(p.blocks - first_block, 1),
                            kPassMacsPerThread));
  torch::NoGradGuard no_grad;
  const auto B = tokens.size(0), P = tokens.size(1), D = cfg_.d_model;
  torch::Tensor x;
  if (p.resume) {
    const torch::Tensor& resid = p.resume->resid_post;
    if (!resid.defined() || resid.sizes() != at::IntArrayRef{B, P, D})
      throw ValueError("resume_after: resid_post must be " + shape_text({B, P, D}) + " for these tokens, got " +
                       (resid.defined() ? shape_text(resid.sizes()) : std::string("an undefined tensor")));
    x = hook_point(p, p.first_point, resid.to(embed_.w_.device(), dtype_, false, true));
  } else {
    x = embed_.w_.index_select(0, tokens.reshape({-1})).view({B, P, D});
    x = hook_point(p, 0, x);
  }

  const std::int64_t past = kv ? kv->length : 0;
  torch::Tensor positions = torch::arange(past, past + P, torch::TensorOptions().dtype(torch::kInt64).device(x.device()))
                                .to(torch::kFloat32);
  torch::Tensor freqs = positions.unsqueeze(1) * rope_inv_freq_.unsqueeze(0);  // [P, dh/2]
  torch::Tensor angles = torch::cat({freqs, freqs}, -1);
  torch::Tensor cos = angles.cos().to(dtype_), sin = angles.sin().to(dtype_);

  for (std::int64_t i = first_block; i < p.blocks; ++i) {
    const TransformerBlock& b = blocks_[i];
    const int base = 1 + static_cast<int>(i) * kBlockPoints;
    torch::Tensor resid_pre = hook_point(p, base + kResidPre, x);
    torch::Tensor attn_out = hook_point(p, base + kAttnOut, attention(b.attn, b.ln1(resid_pre), cos, sin, kv, i));
    torch::Tensor resid_mid = hook_point(p, base + kResidMid, resid_pre + attn_out);
    torch::Tensor mlp_out = hook_point(p, base + kMlpOut, mlp(b.mlp, b.ln2(resid_mid)));
    x = hook_point(p, base + kResidPost, resid_mid + mlp_out);
  }
  if (kv) kv->length += P;
  const int final_index = static_cast<int>(hook_names_.size()) - 1;
  if (!p.logits && !p.touches(final_index)) return {};

  if (p.last_position_only && !p.touches(final_index)) x = x.narrow(1, P - 1, 1);
  torch::Tensor normalized = hook_point(p, final_index, rms_normalize(x, cfg_.eps));
  if (!p.logits) return {};
  if (p.last_position_only) normalized = normalized.narrow(1, normalized.size(1) - 1, 1);
  torch::Tensor h = ln_final_.w_ * normalized.to(dtype_);
  torch::Tensor logits = unembed_rows(unembed_.w_, h.reshape({h.size(0) * h.size(1), D}), kernels_.one_row_matvec);
  if (unembed_.b_.count_nonzero().item<std::int64_t>() != 0) logits.add_(unembed_.b_);
  return logits.view({h.size(0), h.size(1), cfg_.d_vocab});
}

// The names in options are resolved before the tokens are checked. The cache inside result is
// filled during the pass, and logits stays empty when the pass returns an undefined tensor.
CacheResult HookedTransformer::run(const torch::Tensor& tokens, const RunOptions& options) const {
  CacheResult result;
  Plan p = plan(options, &result.cache);
  torch::Tensor logits = pass(checked_tokens(tokens, cfg_.d_vocab, device()), p, nullptr);
  if (logits.defined()) result.logits = logits;
  return result;
}

torch::Tensor HookedTransformer::forward(const torch::Tensor& tokens) const { return *run(tokens, {}).logits; }

CacheResult HookedTransformer::run_with_cache(const torch::Tensor& tokens, const NamesFilter& names_filter,
                                              ReturnType return_type) const {
  RunOptions options;
  options.names_filter = names_filter;
  options.return_type = return_type;
  return run(tokens, options);
}

torch::Tensor HookedTransformer::run_with_hooks(const torch::Tensor& tokens, const FwdHooks& fwd_hooks) const {
  RunOptions options;
  options.fwd_hooks = fwd_hooks;
  return *run(tokens, options).logits;
}

// ---------------------------------------------------------------- generation

std::vector<std::int64_t> HookedTransformer::eos_ids() const {
  // The set merges duplicates from the config and the tokenizer and sorts the ids, so the first
  // one, used as padding in generate, is the smallest.
  std::set<std::int64_t> ids(cfg_.eos_token_ids.begin(), cfg_.eos_token_ids.end());
  if (tokenizer_) ids.insert(tokenizer_->eos_token_ids().begin(), tokenizer_->eos_token_ids().end());
  return {ids.begin(), ids.end()};
}

torch::Tensor HookedTransformer::generate(const torch::Tensor& tokens, const GenerateOptions& options) const {
  torch::Tensor ids = checked_tokens(tokens, cfg_.d_vocab, device());
  if (options.max_new_tokens <= 0) return ids;
  torch::NoGradGuard no_grad;
  const auto B = ids.size(0), P = ids.size(1);
  KvCache kv;
  // Room for the prompt and every new token. The last new token is never fed back, so the cache
  // cannot overflow.
  const auto capacity = P + options.max_new_tokens;
  for (std::int64_t i = 0; i < cfg_.n_layers; ++i) {
    auto opts = torch::TensorOptions().dtype(dtype_).device(device());
    kv.k.push_back(torch::empty({B, cfg_.n_key_value_heads, capacity, cfg_.d_head}, opts));
    kv.v.push_back(torch::empty({B, cfg_.n_key_value_heads, capacity, cfg_.d_head}, opts));
  }
  RunOptions last;
  last.last_position_only = true;
  const Plan p = plan(last, nullptr);
  const auto eos = eos_ids();
  torch::Tensor eos_tensor = torch::tensor(eos, torch::TensorOptions().dtype(torch::kInt64)).to(device());
  torch::Tensor finished = torch::zeros({B}, torch::TensorOptions().dtype(torch::kBool).device(device()));
  std::vector<torch::Tensor> pieces{ids};
  torch::Tensor logits = pass(ids, p, &kv);
  for (std::int64_t step = 0; step < options.max_new_tokens; ++step) {
    torch::Tensor last_logits = logits.select(1, 0).to(torch::kFloat32);  // [B, V]
    torch::Tensor next;
    // A temperature of zero or below falls back to the most likely token, which also avoids
    // dividing by zero.
    if (options.do_sample && options.temperature > 0)
      next = torch::multinomial(torch::softmax(last_logits / options.temperature, -1), 1).squeeze(1);
    else
      next = last_logits.argmax(-1);
    if (options.stop_at_eos && !eos.empty()) {
      // Rows that ended earlier are padded with the first end id while the others go on, so the
      // batch stays rectangular. The replacement comes before the end test, so a finished row
      // remains finished.
      next = torch::where(finished, eos_tensor[0], next);
      finished = finished.logical_or(torch::isin(next, eos_tensor));
    }
    pieces.push_back(next.unsqueeze(1));
    // Leaving before the next pass avoids computing logits that nobody would read.
    if (step + 1 == options.max_new_tokens || (options.stop_at_eos && finished.all().item<bool>())) break;
    logits = pass(next.unsqueeze(1), p, &kv);
  }
  return torch::cat(pieces, 1);
}

std::string HookedTransformer::generate(const std::string& prompt, const GenerateOptions& options) const {
  torch::Tensor prompt_ids = to_tokens(prompt);
  torch::Tensor out = generate(prompt_ids, options);
  std::vector<std::int64_t> fresh;
  torch::Tensor row = out[0].to(torch::kCPU);
  for (std::int64_t i = prompt_ids.size(1); i < row.size(0); ++i) fresh.push_back(row[i].item<std::int64_t>());
  const auto eos = eos_ids();
  // A batch of one stops at its first end token, so at most one sits at the end of the new ids; it
  // is removed to keep it out of the text.
  if (options.stop_at_eos && !fresh.empty() && std::find(eos.begin(), eos.end(), fresh.back()) != eos.end())
    fresh.pop_back();
  // The prompt's tokens end on a character boundary, so its text is exactly the prefix.
  return prompt + tokenizer().decode(fresh, false, false);
}

// ---------------------------------------------------------------- text

Tokenizer& HookedTransformer::tokenizer() const {
  if (!tokenizer_) throw RuntimeError("this model has no tokenizer (no tokenizer.json in its folder)");
  return *tokenizer_;
}

torch::Tensor HookedTransformer::to_tokens(const std::string& text, bool prepend_bos) const {
  std::vector<std::int64_t> ids = tokenizer().encode(text, false);
  if (prepend_bos) {
    // The tokenizer's own token takes precedence, and the config's is the fallback.
    auto bos = tokenizer().bos_token_id();
    if (!bos) bos = cfg_.bos_token_id;
    if (!bos) throw ValueError("prepend_bos: the tokenizer has no beginning-of-sequence token");
    ids.insert(ids.begin(), *bos);
  }
  return torch::tensor(ids, torch::TensorOptions().dtype(torch::kInt64)).view({1, -1}).to(device());
}

namespace {

std::vector<std::int64_t> id_vector(const torch::Tensor& ids) {
  // Accepts [n], [1, n] or a single scalar id; a batch of several rows is refused.
  torch::Tensor t = ids.dim() == 2 && ids.size(0) == 1 ? ids[0] : ids;
  if (t.dim() > 1) throw ValueError("to_string: expected one sequence of ids, got " + shape_text(ids.sizes()));
  t = t.reshape({-1}).to(torch::kCPU, torch::kInt64).contiguous();
  return {t.data_ptr<std::int64_t>(), t.data_ptr<std::int64_t>() + t.numel()};
}

}  // namespace

// Exact text: no clean-up of spaces before punctuation, special tokens kept.
std::string HookedTransformer::to_string(const std::vector<std::int64_t>& ids) const {
  return tokenizer().decode(ids, false, false);
}

std::string HookedTransformer::to_string(const torch::Tensor& ids) const { return to_string(id_vector(ids)); }

std::vector<std::string> HookedTransformer::to_str_tokens(const torch::Tensor& ids) const {
  std::vector<std::string> out;
  // Each id is decoded by itself, so a character spread over several tokens is not put together,
  // and the joined pieces can differ from to_string of the whole sequence.
  for (std::int64_t id : id_vector(ids)) out.push_back(to_string(std::vector<std::int64_t>{id}));
  return out;
}

std::vector<std::string> HookedTransformer::to_str_tokens(const std::string& text, bool prepend_bos) const {
  return to_str_tokens(to_tokens(text, prepend_bos));
}

}  // namespace tarnix::runtime
