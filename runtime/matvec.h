// A matrix-vector product that streams its matrix at the memory's rate: the one-row
// projections of generation and the last-position unembedding read every weight once and do
// two flops per weight, so their speed is the rate at which the threads together read memory.
#pragma once
#include <torch/types.h>

namespace tarnix::runtime {

enum class MatvecIsa { best, portable };

// w [out, in] float32, contiguous, on the CPU; x [in] float32 -> [out], float32. Each of the
// calling thread's OpenMP threads takes a block of w's rows and streams it once; the dot
// products run in AVX2/FMA when the CPU has it (best), else in portable code. The sums are
// taken in another order than BLAS's, so results agree with torch::mv to float32 rounding.
// ValueError for a matrix matvec does not apply to or a vector of another length.
torch::Tensor matvec(const torch::Tensor& w, const torch::Tensor& x, MatvecIsa isa = MatvecIsa::best);

// x [rows, in] times w [out, in] transposed -> [rows, out] (x wᵀ, what a projection of a short
// prompt computes), for a few rows: each thread streams its block of w's rows once, a slice of
// columns at a time, while every row of x passes over the slice in cache. Same conditions,
// instruction sets and errors as matvec.
torch::Tensor matmul_few_rows(const torch::Tensor& w, const torch::Tensor& x, MatvecIsa isa = MatvecIsa::best);

// Whether matvec and matmul_few_rows apply to w: float32, contiguous, 2-D, on the CPU.
bool matvec_applies(const torch::Tensor& w);

// The instruction set their dot products use here: "avx2+fma" or "portable".
const char* matvec_isa();

}  // namespace tarnix::runtime
