// Tests of small tensors run on two threads: on a shared, loaded machine a large team waits far
// longer than the work takes. Including this header registers the setting once per test binary.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/hooked_transformer.h"

namespace tarnix::runtime::testing {

class FewThreads : public ::testing::Environment {
  void SetUp() override {
    ::setenv("TARNIX_NUM_THREADS", "2", 0);
    runtime::apply_num_threads();
  }
};

inline ::testing::Environment* const few_threads = ::testing::AddGlobalTestEnvironment(new FewThreads);

}  // namespace tarnix::runtime::testing
