// The thread count for tensor work: TARNIX_NUM_THREADS when set, else OMP_NUM_THREADS (its
// first level), else the CPUs this process may run on (its affinity mask, under its cgroup's
// CPU quota). The host passes it to the tensor libraries when it loads them; runtime/threads.h
// applies it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tarnix {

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

}  // namespace tarnix
