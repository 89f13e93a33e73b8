#include "runtime/distributions.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>

namespace tarnix::runtime {
namespace {

TEST(Distributions, UniformEntropyIsLogOfVocabularySize) {
  const torch::Tensor p = torch::full({1000}, 1.0 / 1000, torch::kFloat64);
  EXPECT_NEAR(_entropy(p), std::log(1000.0), 1e-12);
  EXPECT_NEAR(_kl_div(p, p), 0.0, 1e-15);
}

TEST(Distributions, ZerosAreFlooredNotRenormalised) {
  // One-hot: the V-1 zeros become 1e-10 each and stay so, giving (V-1) * 1e-10 * ln(1e10).
  const int V = 50;
  torch::Tensor p = torch::zeros({V}, torch::kFloat64);
  p[3] = 1.0;
  EXPECT_NEAR(_entropy(p), (V - 1) * 1e-10 * std::log(1e10), 1e-18);

  // KL of the one-hot from a uniform q: ln V from the hot entry plus the floored rest.
  const torch::Tensor q = torch::full({V}, 1.0 / V, torch::kFloat64);
  const double floored_rest = (V - 1) * 1e-10 * std::log(1e-10 * V);
  EXPECT_NEAR(_kl_div(p, q), std::log(double(V)) + floored_rest, 1e-15);
}

}  // namespace
}  // namespace tarnix::runtime
