/*
 * Multiplies a float32 matrix by one vector or by a few rows through raw pointers, splitting the
 * matrix's rows among threads. Both entry points check their operands first, since the kernels
 * below check nothing. The single-vector path picks a dot-product kernel once and lets each task
 * overwrite its own stretch of the result. The few-rows path cuts the columns into slices and adds
 * each slice's partial sums, so its result must start at zero. Tasks write disjoint elements, so
 * no locking is needed.
 */
#include "runtime/matvec.h"

#include <ATen/Parallel.h>
#include <immintrin.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/errors.h"

namespace tarnix::runtime {

namespace {

// Rows of w [rows, in] dotted with x, R rows at a time: the rows share each load of x.
using DotRows = void (*)(const float* w, std::int64_t rows, std::int64_t in, const float* x, float* y);

template <int R>
void dot_portable(const float* w, std::int64_t in, const float* x, float* y) {
  // Eight separate sums per row, because float addition may not be reordered by default: spelling
  // out the lanes lets a compiler use vector instructions.
  float acc[R][8] = {};
  std::int64_t i = 0;
  for (; i + 8 <= in; i += 8)
    for (int r = 0; r < R; ++r)
      for (int k = 0; k < 8; ++k) acc[r][k] += w[r * in + i + k] * x[i + k];
  for (int r = 0; r < R; ++r) {
    float s = 0;
    for (int k = 0; k < 8; ++k) s += acc[r][k];
    // The columns left after the last full step, added one by one: with in = 17, i stops at 16 and
    // one product remains; with in below 8 this loop does everything.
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
  // Folds eight lanes to four, then two, then one: lanes 4-7 are added onto 0-3, the upper pair
  // onto the lower, and lane 1 onto lane 0.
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

// The target attribute emits AVX2 and FMA instructions whatever the build's baseline, so a CPU
// without them would fault here; dot_rows hands this function out only after has_avx2_fma.
__attribute__((target("avx2,fma"))) void dot_rows_avx2(const float* w, std::int64_t rows, std::int64_t in,
                                                        const float* x, float* y) {
  std::int64_t r = 0;
  for (; r + 4 <= rows; r += 4) dot_avx2<4>(w + r * in, in, x, y + r);
  for (; r < rows; ++r) dot_avx2<1>(w + r * in, in, x, y + r);
}

// y[c][r] += (row r of w) . (row c of x) over `len` columns, for R rows of w and C rows of x
// (row strides `in`; y's rows `out` apart): each load of w serves C rows of x.
template <int R, int C>
void tile_portable(const float* w, const float* x, std::int64_t in, std::int64_t len, float* y, std::int64_t out) {
  for (int c = 0; c < C; ++c)
    for (int r = 0; r < R; ++r) {
      float acc[8] = {};
      std::int64_t i = 0;
      for (; i + 8 <= len; i += 8)
        for (int k = 0; k < 8; ++k) acc[k] += w[r * in + i + k] * x[c * in + i + k];
      float s = 0;
      for (int k = 0; k < 8; ++k) s += acc[k];
      for (; i < len; ++i) s += w[r * in + i] * x[c * in + i];
      // Adds rather than assigns, because one element of y collects a partial sum from each column
      // slice.
      y[c * out + r] += s;
    }
}

template <int R, int C>
__attribute__((target("avx2,fma"))) void tile_avx2(const float* w, const float* x, std::int64_t in, std::int64_t len,
                                                    float* y, std::int64_t out) {
  // At 4x2 the tile needs eight accumulators, two registers of x and one of w: 11 of the 16 AVX
  // registers, so the running sums need not spill to memory.
  __m256 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
  std::int64_t i = 0;
  for (; i + 8 <= len; i += 8) {
    __m256 xs[C];
    for (int c = 0; c < C; ++c) xs[c] = _mm256_loadu_ps(x + c * in + i);
    for (int r = 0; r < R; ++r) {
      const __m256 wv = _mm256_loadu_ps(w + r * in + i);
      for (int c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_ps(wv, xs[c], acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      float s = horizontal_sum(acc[r][c]);
      for (std::int64_t j = i; j < len; ++j) s += w[r * in + j] * x[c * in + j];
      y[c * out + r] += s;
    }
}

// Rows [begin, end) of w against every row of x [rows, in], adding into y [rows, out]. The
// columns go in slices, so that a slice of x stays in cache while the block of w streams by.
template <bool Avx2>
void few_rows_block(const float* w, std::int64_t begin, std::int64_t end, std::int64_t in, const float* x,
                    std::int64_t rows, float* y, std::int64_t out) {
  // 512 floats are 2 KiB for each row of x. Being a multiple of 8, the slice leaves a scalar tail
  // only in the last one: in = 1030 gives slices of 512, 512 and 6.
  constexpr std::int64_t kSlice = 512;
  // R and C arrive as integral_constant objects so that their types carry the tile size into the
  // template arguments.
  auto tile = [](auto R, auto C, const float* wp, const float* xp, std::int64_t in, std::int64_t len, float* yp,
                 std::int64_t out) {
    if constexpr (Avx2)
      tile_avx2<decltype(R)::value, decltype(C)::value>(wp, xp, in, len, yp, out);
    else
      tile_portable<decltype(R)::value, decltype(C)::value>(wp, xp, in, len, yp, out);
  };
  using One = std::integral_constant<int, 1>;
  using Two = std::integral_constant<int, 2>;
  using Four = std::integral_constant<int, 4>;
  for (std::int64_t k = 0; k < in; k += kSlice) {
    const std::int64_t len = std::min(kSlice, in - k);
    std::int64_t r = begin;
    for (; r < end; r += 4) {
      const bool four = r + 4 <= end;
      for (std::int64_t c = 0; c < rows; c += 2) {
        // The pointers move to column k, but the row stride stays the full `in`, since a slice is
        // a window on whole rows.
        const float* wp = w + r * in + k;
        const float* xp = x + c * in + k;
        float* yp = y + c * out + r;
        const bool two = c + 2 <= rows;
        if (four && two) tile(Four{}, Two{}, wp, xp, in, len, yp, out);
        else if (four) tile(Four{}, One{}, wp, xp, in, len, yp, out);
        else
          for (std::int64_t q = r; q < end; ++q) {
            // Fewer than four rows of w are left, so they go singly: for rows 4 to 6 of 7, q takes
            // 4, 5 and 6, each against one or two rows of x.
            tile(One{}, One{}, w + q * in + k, xp, in, len, y + c * out + q, out);
            if (two) tile(One{}, One{}, w + q * in + k, xp + in, in, len, y + (c + 1) * out + q, out);
          }
      }
    }
  }
}

bool has_avx2_fma() {
  // The CPU is asked once; initialising a function-local static is thread-safe.
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

DotRows dot_rows(MatvecIsa isa) {
  return isa == MatvecIsa::best && has_avx2_fma() ? dot_rows_avx2 : dot_rows_portable;
}

}  // namespace

bool matvec_applies(const torch::Tensor& w) {
  // defined() comes first because the later queries need a real tensor. Contiguity is what lets
  // the kernels find row r at offset r * in.
  return w.defined() && w.dim() == 2 && w.scalar_type() == torch::kFloat32 && w.device().is_cpu() &&
         w.is_contiguous() && !w.is_mkldnn();
}

const char* matvec_isa() { return has_avx2_fma() ? "avx2+fma" : "portable"; }

torch::Tensor matmul_few_rows(const torch::Tensor& w, const torch::Tensor& x, MatvecIsa isa) {
  if (!matvec_applies(w)) throw ValueError("matmul_few_rows: the matrix must be a contiguous 2-D float32 CPU tensor");
  const std::int64_t out = w.size(0), in = w.size(1);
  if (x.dim() != 2 || x.size(1) != in)
    throw ValueError("matmul_few_rows: rows of " + std::to_string(in) + " values are needed");
  // xc must stay alive until the parallel loop ends: it may own a converted or compacted copy that
  // xp points into.
  torch::Tensor xc = x.to(torch::kFloat32).contiguous();
  const std::int64_t rows = xc.size(0);
  torch::Tensor y = torch::zeros({rows, out}, w.options().requires_grad(false));
  const float* wp = w.data_ptr<float>();
  const float* xp = xc.data_ptr<float>();
  float* yp = y.data_ptr<float>();
  const bool avx2 = isa == MatvecIsa::best && has_avx2_fma();
  // Blocks of whole tiles of four rows, at least 256 KiB of the matrix a thread.
  const std::int64_t grain = std::max<std::int64_t>(1, (std::int64_t(16) << 10) / std::max<std::int64_t>(in, 1));
  at::parallel_for(0, (out + 3) / 4, grain, [&](std::int64_t begin, std::int64_t end) {
    // Group numbers become row numbers, and the last group is clipped: out = 7 makes two groups,
    // rows 0-3 and 4-6.
    const std::int64_t first = begin * 4, last = std::min(end * 4, out);
    if (avx2)
      few_rows_block<true>(wp, first, last, in, xp, rows, yp, out);
    else
      few_rows_block<false>(wp, first, last, in, xp, rows, yp, out);
  });
  return y;
}

torch::Tensor matvec(const torch::Tensor& w, const torch::Tensor& x, MatvecIsa isa) {
  if (!matvec_applies(w)) throw ValueError("matvec: the matrix must be a contiguous 2-D float32 CPU tensor");
  const std::int64_t out = w.size(0), in = w.size(1);
  // Only the element count matters, so [10, 1] and [1, 10] both serve as a vector of 10.
  if (x.numel() != in) throw ValueError("matvec: a vector of " + std::to_string(in) + " values is needed");
  torch::Tensor xc = x.reshape({in}).to(torch::kFloat32).contiguous();
  // Left uninitialised because the dot kernels assign every element, even when `in` is 0.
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
