#include "runtime/matvec.h"

#include <ATen/Parallel.h>
#include <immintrin.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstdint>

#include "core/errors.h"

namespace tarnix::runtime {

namespace {

// Rows of w [rows, in] dotted with x, R rows at a time: the rows share each load of x.
using DotRows = void (*)(const float* w, std::int64_t rows, std::int64_t in, const float* x, float* y);

template <int R>
void dot_portable(const float* w, std::int64_t in, const float* x, float* y) {
  float acc[R][8] = {};
  std::int64_t i = 0;
  for (; i + 8 <= in; i += 8)
    for (int r = 0; r < R; ++r)
      for (int k = 0; k < 8; ++k) acc[r][k] += w[r * in + i + k] * x[i + k];
  for (int r = 0; r < R; ++r) {
    float s = 0;
    for (int k = 0; k < 8; ++k) s += acc[r][k];
    for (std::int64_t j = i; j < in; ++j) s += w[r * in + j] * x[j];
    y[r] = s;
  }
}

void dot_rows_portable(const float* w, std::int64_t rows, std::int64_t in, const float* x, float* y) {
  std::int64_t r = 0;
  for (; r + 4 <= rows; r += 4) dot_portable<4>(w + r * in, in, x, y + r);
  for (; r < rows; ++r) dot_portable<1>(w + r * in, in, x, y + r);
}

__attribute__((target("avx2,fma"))) inline float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Two accumulators a row, 16 floats a step: R * 2 independent FMA chains.
template <int R>
__attribute__((target("avx2,fma"))) void dot_avx2(const float* w, std::int64_t in, const float* x, float* y) {
  __m256 acc[R][2];
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  std::int64_t i = 0;
  for (; i + 16 <= in; i += 16) {
    const __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8);
    for (int r = 0; r < R; ++r) {
      acc[r][0] = _mm256_fmadd_ps(_mm256_loadu_ps(w + r * in + i), x0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(_mm256_loadu_ps(w + r * in + i + 8), x1, acc[r][1]);
    }
  }
  for (int r = 0; r < R; ++r) {
    float s = horizontal_sum(_mm256_add_ps(acc[r][0], acc[r][1]));
    for (std::int64_t j = i; j < in; ++j) s += w[r * in + j] * x[j];
    y[r] = s;
  }
}

__attribute__((target("avx2,fma"))) void dot_rows_avx2(const float* w, std::int64_t rows, std::int64_t in,
                                                        const float* x, float* y) {
  std::int64_t r = 0;
  for (; r + 4 <= rows; r += 4) dot_avx2<4>(w + r * in, in, x, y + r);
  for (; r < rows; ++r) dot_avx2<1>(w + r * in, in, x, y + r);
}

bool has_avx2_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

DotRows dot_rows(MatvecIsa isa) {
  return isa == MatvecIsa::best && has_avx2_fma() ? dot_rows_avx2 : dot_rows_portable;
}

}  // namespace

bool matvec_applies(const torch::Tensor& w) {
  return w.defined() && w.dim() == 2 && w.scalar_type() == torch::kFloat32 && w.device().is_cpu() &&
         w.is_contiguous() && !w.is_mkldnn();
}

const char* matvec_isa() { return has_avx2_fma() ? "avx2+fma" : "portable"; }

torch::Tensor matvec(const torch::Tensor& w, const torch::Tensor& x, MatvecIsa isa) {
  if (!matvec_applies(w)) throw ValueError("matvec: the matrix must be a contiguous 2-D float32 CPU tensor");
  const std::int64_t out = w.size(0), in = w.size(1);
  if (x.numel() != in) throw ValueError("matvec: a vector of " + std::to_string(in) + " values is needed");
  torch::Tensor xc = x.reshape({in}).to(torch::kFloat32).contiguous();
  torch::Tensor y = torch::empty({out}, w.options().requires_grad(false));
  const float* wp = w.data_ptr<float>();
  const float* xp = xc.data_ptr<float>();
  float* yp = y.data_ptr<float>();
  const DotRows dot = dot_rows(isa);
  // At least 256 KiB of the matrix a thread: smaller blocks cost more to hand out than to read.
  const std::int64_t grain = std::max<std::int64_t>(1, (std::int64_t(64) << 10) / std::max<std::int64_t>(in, 1));
  at::parallel_for(0, out, grain, [&](std::int64_t begin, std::int64_t end) {
    dot(wp + begin * in, end - begin, in, xp, yp + begin);
  });
  return y;
}

}  // namespace tarnix::runtime
