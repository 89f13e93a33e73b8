// Threads for tensor work: LibTorch's intra-op pool, OpenMP, and the BLAS/LAPACK threads
// (OpenBLAS's OpenMP build follows the calling thread's OpenMP setting).
//
// The count: TARNIX_NUM_THREADS when set, else OMP_NUM_THREADS (its first level), else the
// CPUs this process may run on (its affinity mask, under its cgroup's CPU quota). It is an
// upper bound: work is given threads by its amount, so a toy model's pass or a small matrix
// runs on one thread, where waking a team would cost more than the work.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnix::runtime {

// The setting from the two variables' texts (null: unset) and the CPUs available; a text that
// is not a positive count counts as unset.
int num_threads_setting(const char* tarnix_num_threads, const char* omp_num_threads, int available_cpus);
// The CPUs the calling thread may run on: its affinity mask, under its cgroup's CPU quota; at
// least 1.
int available_cpus();
// The tightest CPU quota, in whole CPUs rounded up, of the groups that /proc/self/cgroup's text
// names (v1 "N:cpu,...:/path" or v2 "0::/path") and their ancestors, under cgroup_root
// (/sys/fs/cgroup); none when no group has a quota.
std::optional<int> cgroup_cpu_limit(const std::string& proc_self_cgroup, const std::filesystem::path& cgroup_root);
// num_threads_setting of this process's environment, read once.
int default_num_threads();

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
