/*
 * Checks that work is given threads by its amount, first through threads_for alone, then by
 * reading the count inside a parallel loop under ScopedThreads and within a model's forward hook.
 * The count is shared state that outlives a test, so the tests that depend on it call
 * apply_num_threads to return to the default.
 */
#include "runtime/threads.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/testing/temp_dir.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::runtime {
namespace {

TEST(Threads, WorkIsGivenThreadsByItsAmount) {
  const int all = default_num_threads();
  EXPECT_EQ(threads_for(0, 1000), 1);
  EXPECT_EQ(threads_for(999, 1000), 1);
  // 2000 / 1000 asks for two threads; where default_num_threads() is 1 the clamp cuts that to one,
  // hence the min.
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
    // 1000 / 2^20 is 0, which threads_for raises to 1. The 2 set before this scope is what its
    // destructor must bring back.
    ScopedThreads scope(threads_for(1000, 1 << 20));
    EXPECT_EQ(team_of_a_small_loop(), 1);
    std::atomic<int> highest{0};
    at::parallel_for(0, 64, 1, [&](std::int64_t, std::int64_t) {
      // A lock-free maximum: a failed exchange reloads seen, so the loop ends once highest is at
      // least this thread's number.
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
