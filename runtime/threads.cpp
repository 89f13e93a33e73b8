#include "runtime/threads.h"

#include <ATen/Parallel.h>
#include <omp.h>

#include <algorithm>
#include <mutex>

namespace tarnix::runtime {

int threads_for(std::int64_t work, std::int64_t work_per_thread) {
  return static_cast<int>(
      std::clamp<std::int64_t>(work / std::max<std::int64_t>(work_per_thread, 1), 1, default_num_threads()));
}

void apply_threads(int n) {
  static std::once_flag interop;
  std::call_once(interop, [] {
    // Only possible before the first inter-op task; a host that started one keeps its own.
    try {
      at::set_num_interop_threads(default_num_threads());
    } catch (const std::exception&) {
    }
  });
  n = std::max(n, 1);
  // OpenMP's count is what LibTorch's loops, oneDNN and OpenBLAS follow. at::set_num_threads
  // would also rebuild LibTorch's pthreadpool (for XNNPACK, which nothing here runs) on every
  // change: a new team whose threads spin for tens of milliseconds each. at::get_num_threads
  // comes first because a thread's first call sets OpenMP's count to LibTorch's default.
  if (at::get_num_threads() != n) omp_set_num_threads(n);
}

void apply_num_threads() { apply_threads(default_num_threads()); }

ScopedThreads::ScopedThreads(int n) : before_(at::get_num_threads()) { apply_threads(n); }
ScopedThreads::~ScopedThreads() { apply_threads(before_); }

}  // namespace tarnix::runtime
