#include "core/threads.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/errors.h"
#include "core/files.h"

namespace tarnix {

namespace {

std::optional<int> positive_count(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v <= 0 || v > 4096) return std::nullopt;
  return static_cast<int>(v);
}

// OpenMP's form: counts per nesting level ("4" or "4,2", spaces allowed); the outermost is ours.
std::optional<int> first_level(const std::string& text) {
  std::string s = text.substr(0, text.find(','));
  s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); }), s.end());
  return positive_count(s);
}

// CPUs' worth of a CFS quota: cgroup v2's cpu.max ("max 100000" or "QUOTA PERIOD"), or v1's
// cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us.
std::optional<int> quota_cpus(const fs::path& group) {
  double quota = -1, period = 0;
  if (std::ifstream max(group / "cpu.max"); max) {
    std::string q;
    if (!(max >> q >> period) || q == "max") return std::nullopt;
    quota = std::atof(q.c_str());
  } else if (std::ifstream q(group / "cpu.cfs_quota_us"), p(group / "cpu.cfs_period_us"); q && p) {
    if (!(q >> quota) || !(p >> period)) return std::nullopt;
  }
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max(1, static_cast<int>(std::ceil(quota / period)));
}

}  // namespace

std::optional<int> cgroup_cpu_limit(const std::string& proc_self_cgroup, const fs::path& cgroup_root) {
  std::istringstream lines(proc_self_cgroup);
  std::optional<int> tightest;
  std::string line;
  while (std::getline(lines, line)) {
    // "0::/path" (v2) or "N:cpu,cpuacct:/path" (v1)
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::istringstream list(controllers);
    bool cpu = controllers.empty();
    for (std::string c; std::getline(list, c, ',');) cpu = cpu || c == "cpu";
    if (!cpu) continue;
    // Inside a container the group's path may not exist under the mount; the walk up then
    // ends at the mount's root, which is the container's own group.
    const fs::path mount = controllers.empty() ? cgroup_root : cgroup_root / controllers;
    for (fs::path group = fs::path(line.substr(second + 1)).relative_path();; group = group.parent_path()) {
      if (auto cpus = quota_cpus(mount / group)) tightest = std::min(tightest.value_or(*cpus), *cpus);
      if (group.empty()) break;
    }
  }
  return tightest;
}

int num_threads_setting(const char* tarnix_num_threads, const char* omp_num_threads, int available) {
  if (auto n = tarnix_num_threads ? positive_count(tarnix_num_threads) : std::nullopt) return *n;
  if (auto n = omp_num_threads ? first_level(omp_num_threads) : std::nullopt) return *n;
  return std::max(available, 1);
}

int available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cpus <= 0) cpus = 1;
  std::string groups;
  try {
    groups = read_file("/proc/self/cgroup");
  } catch (const Error&) {
    // no cgroups here
  }
  if (auto quota = cgroup_cpu_limit(groups, "/sys/fs/cgroup")) cpus = std::min(cpus, *quota);
  return cpus;
}

int default_num_threads() {
  static const int n = num_threads_setting(std::getenv("TARNIX_NUM_THREADS"), std::getenv("OMP_NUM_THREADS"),
                                           available_cpus());
  return n;
}

}  // namespace tarnix
