#include "runtime/threads.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "core/testing/temp_dir.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::runtime {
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
  tarnix::testing::TempDir root;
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

TEST(Threads, WorkIsGivenThreadsByItsAmount) {
  const int all = default_num_threads();
  EXPECT_EQ(threads_for(0, 1000), 1);
  EXPECT_EQ(threads_for(999, 1000), 1);
  EXPECT_EQ(threads_for(2000, 1000), std::min(2, all));
  EXPECT_EQ(threads_for(std::int64_t(1) << 50, 1000), all);
}

// The count of the pool, as at::parallel_for sees it: LibTorch 1.13 wakes the whole team for
// every loop, however few chunks the grain size leaves.
int team_of_a_small_loop() {
  std::atomic<int> team{0};
  at::parallel_for(0, 1 << 20, 1, [&](std::int64_t, std::int64_t) { team = at::get_num_threads(); });
  return team.load();
}

TEST(Threads, ASmallLoopRunsOnOneThreadAndTheCountComesBack) {
  if (default_num_threads() < 2) GTEST_SKIP() << "one CPU here";
  apply_threads(2);
  {
    ScopedThreads scope(threads_for(1000, 1 << 20));
    EXPECT_EQ(team_of_a_small_loop(), 1);
    std::atomic<int> highest{0};
    at::parallel_for(0, 64, 1, [&](std::int64_t, std::int64_t) {
      for (int seen = highest.load(); at::get_thread_num() > seen && !highest.compare_exchange_weak(seen, at::get_thread_num());) {
      }
    });
    EXPECT_EQ(highest.load(), 0);
  }
  EXPECT_EQ(at::get_num_threads(), 2);
  apply_num_threads();
}

TEST(Threads, ATinyModelsPassRunsOnOneThread) {
  if (default_num_threads() < 2) GTEST_SKIP() << "one CPU here";
  tarnix::testing::TempDir root;
  const HookedTransformer model = HookedTransformer::from_pretrained(
      testing::write_random_llama(root / "tiny", {.n_layers = 2, .d_model = 32, .d_vocab = 300}).string());
  apply_num_threads();
  int seen = 0;
  model.run_with_hooks(torch::tensor({{256, 72, 101}}, torch::kInt64),
                       {{"blocks.1.hook_resid_post", [&](torch::Tensor x, const std::string&) {
                           seen = team_of_a_small_loop();
                           return x;
                         }}});
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace tarnix::runtime
