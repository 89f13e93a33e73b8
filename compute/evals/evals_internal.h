// Pieces shared by the evals (not part of the module's interface).
#pragma once
#include <torch/types.h>

#include <vector>

#include "compute/evals/evals.h"

namespace tarnix::compute::evals::internal {

inline constexpr double DENOMINATOR_FLOOR = 1e-06;

// The arithmetic mean, 0.0 for no values.
double mean_or_zero(const std::vector<double>& values);

// Waits for the CUDA device's queued work when DEVICE is "cuda".
void wait_for_device();

// The scoring of the suppression eval from given replies (the eval generates them).
struct TopicReplies {
  std::string topic;
  std::vector<std::string> prompts, replies;
};
Record suppression_report(const std::vector<std::string>& baseline_replies, const std::vector<TopicReplies>& topics);

}  // namespace tarnix::compute::evals::internal
