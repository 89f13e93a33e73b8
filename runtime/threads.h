// Threads for tensor work: LibTorch's loops, oneDNN and the BLAS/LAPACK threads (OpenBLAS's
// OpenMP build follows the calling thread's OpenMP setting). default_num_threads() (core/threads.h)
// is an upper bound: work is given threads by its amount, so a toy model's pass or a small
// matrix runs on one thread, where waking a team would cost more than the work.
#pragma once
#include <cstdint>

#include "core/threads.h"

namespace tarnix::runtime {

using tarnix::default_num_threads;

// Threads for `work` units when a thread pays for itself from `work_per_thread` units on:
// between 1 and default_num_threads().
int threads_for(std::int64_t work, std::int64_t work_per_thread);

// Sets the calling thread's count (at least 1).
void apply_threads(int n);
void apply_num_threads();  // apply_threads(default_num_threads())

// The calling thread's count set for one piece of work and put back after it.
class ScopedThreads {
 public:
  explicit ScopedThreads(int n);
  ~ScopedThreads();
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;

 private:
  int before_;
};

}  // namespace tarnix::runtime
