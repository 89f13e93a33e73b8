#include "core/threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <thread>

#include "core/testing/temp_dir.h"

namespace tarnix {
namespace {

TEST(Threads, SettingFromEachVariable) {
  struct Case {
    const char* tarnix;
    const char* omp;
    int available, expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, 6, 6},  // neither: the CPUs this process may use
      {"4", nullptr, 6, 4},      {nullptr, "3", 6, 3},     {"4", "3", 6, 4},  // TARNIX_NUM_THREADS first
      {"12", nullptr, 6, 12},    // more than the CPUs, when asked for
      {nullptr, "4,2", 6, 4},    // one count per nesting level: the outermost
      {nullptr, " 5 ", 6, 5},    {"0", "3", 6, 3},         {"-2", "3", 6, 3},  {"8x", "3", 6, 3},
      {"", "2", 6, 2},           {"abc", nullptr, 6, 6},   {nullptr, "", 6, 6}, {nullptr, "-1", 6, 6},
      {nullptr, "two", 6, 6},    {"100000", nullptr, 6, 6}, {nullptr, nullptr, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(num_threads_setting(c.tarnix, c.omp, c.available), c.expected)
        << "TARNIX_NUM_THREADS=" << (c.tarnix ? c.tarnix : "(unset)") << " OMP_NUM_THREADS=" << (c.omp ? c.omp : "(unset)");
}

TEST(Threads, AvailableCpusFollowTheAffinityMask) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  EXPECT_GE(available_cpus(), 1);
  EXPECT_LE(available_cpus(), CPU_COUNT(&mine));
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  // The mask is the calling thread's: pin a thread of our own to one CPU.
  std::optional<int> pinned;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0) pinned = available_cpus();
  }).join();
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(*pinned, 1);
}

TEST(Threads, CgroupQuota) {
  testing::TempDir root;
  root.write("cpu/cpu.cfs_quota_us", "-1\n");
  root.write("cpu/cpu.cfs_period_us", "100000\n");
  root.write("cpu/jobs/cpu.cfs_quota_us", "250000\n");  // 2.5 CPUs: 3 threads
  root.write("cpu/jobs/cpu.cfs_period_us", "100000\n");
  root.write("cpu/jobs/one/cpu.cfs_quota_us", "-1\n");
  root.write("cpu/jobs/one/cpu.cfs_period_us", "100000\n");
  root.write("cpu.max", "max 100000\n");
  root.write("box/cpu.max", "150000 100000\n");
  root.write("box/inner/cpu.max", "400000 100000\n");
  root.write("tight/cpu.max", "5000 100000\n");  // a twentieth of a CPU still runs one thread
  struct Case {
    const char* proc_self_cgroup;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"1:cpu:/\n", std::nullopt},
      {"4:memory:/x\n1:cpu:/jobs/one\n", 3},  // the parent's quota holds
      {"1:cpu:/jobs\n", 3},
      {"1:cpuacct:/jobs\n", std::nullopt},  // not the cpu controller
      {"0::/\n", std::nullopt},
      {"0::/box/inner\n", 2},          // the tighter of the group and its parent
      {"0::/box/gone/away\n", 2},      // a path the mount does not have: its ancestors
      {"0::/tight\n", 1},
      {"1:cpu:/jobs\n0::/box\n", 2},  // both versions: the tighter
      {"", std::nullopt},
      {"garbage\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cgroup_cpu_limit(c.proc_self_cgroup, root.path()), c.expected) << c.proc_self_cgroup;
}

}  // namespace
}  // namespace tarnix
