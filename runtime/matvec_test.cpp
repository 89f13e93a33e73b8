#include "runtime/matvec.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <vector>

#include "core/errors.h"

namespace tarnix::runtime {
namespace {

TEST(Matvec, MatchesTheFloat64ProductOnEveryShape) {
  // Rows in and out of the blocks of four, columns in and out of the 16-float steps, one
  // thread's share and many threads' shares of the rows.
  struct Case {
    std::int64_t out, in;
  };
  const std::vector<Case> cases = {{1, 1}, {3, 7}, {4, 16}, {5, 17}, {64, 33}, {2049, 40}, {300, 2048}, {7, 4099}};
  torch::manual_seed(5);
  for (const Case& c : cases)
    for (MatvecIsa isa : {MatvecIsa::best, MatvecIsa::portable}) {
      const std::string name = std::to_string(c.out) + "x" + std::to_string(c.in) +
                               (isa == MatvecIsa::best ? std::string(" ") + matvec_isa() : " portable");
      torch::Tensor w = torch::randn({c.out, c.in}), x = torch::randn({c.in});
      torch::Tensor y = matvec(w, x, isa);
      ASSERT_EQ(y.sizes(), (std::vector<std::int64_t>{c.out})) << name;
      torch::Tensor expected = torch::mv(w.to(torch::kFloat64), x.to(torch::kFloat64));
      // Float32 rounding of sums of `in` products: bounded by the sums of their magnitudes.
      torch::Tensor bound = torch::mv(w.abs().to(torch::kFloat64), x.abs().to(torch::kFloat64)) * 1e-5;
      EXPECT_TRUE(((y.to(torch::kFloat64) - expected).abs() <= bound).all().item<bool>()) << name;
    }
}

TEST(Matvec, FewRowsMatchTheFloat64ProductOnEveryShape) {
  // Rows of x in and out of pairs, rows of w in and out of tiles of four, columns across the
  // 512-column slices and the 8-float steps.
  struct Case {
    std::int64_t rows, out, in;
  };
  const std::vector<Case> cases = {{2, 1, 1}, {3, 5, 9}, {2, 4, 8}, {16, 300, 2048}, {5, 2049, 40}, {7, 7, 1030}};
  torch::manual_seed(6);
  for (const Case& c : cases)
    for (MatvecIsa isa : {MatvecIsa::best, MatvecIsa::portable}) {
      const std::string name = std::to_string(c.rows) + " rows, " + std::to_string(c.out) + "x" +
                               std::to_string(c.in) + (isa == MatvecIsa::best ? " best" : " portable");
      torch::Tensor w = torch::randn({c.out, c.in}), x = torch::randn({c.rows, c.in});
      torch::Tensor y = matmul_few_rows(w, x, isa);
      ASSERT_EQ(y.sizes(), (std::vector<std::int64_t>{c.rows, c.out})) << name;
      torch::Tensor expected = torch::mm(x.to(torch::kFloat64), w.to(torch::kFloat64).t());
      torch::Tensor bound = torch::mm(x.abs().to(torch::kFloat64), w.abs().to(torch::kFloat64).t()) * 1e-5;
      EXPECT_TRUE(((y.to(torch::kFloat64) - expected).abs() <= bound).all().item<bool>()) << name;
    }
  // A transposed view of the rows is read as its values.
  torch::Tensor w = torch::randn({6, 10}), x_t = torch::randn({10, 3});
  EXPECT_TRUE(torch::allclose(matmul_few_rows(w, x_t.t()), torch::mm(x_t.t(), w.t()), 1e-5, 1e-6));
  EXPECT_THROW(matmul_few_rows(w, torch::randn({3, 9})), ValueError);
  EXPECT_THROW(matmul_few_rows(w.t(), torch::randn({3, 6})), ValueError);
}

TEST(Matvec, TakesAnyVectorShapeOfTheRightLengthAndRefusesTheRest) {
  torch::Tensor w = torch::randn({6, 10});
  torch::Tensor x = torch::randn({10, 1});
  EXPECT_TRUE(torch::allclose(matvec(w, x), torch::mv(w, x.view({10})), 1e-5, 1e-6));
  EXPECT_TRUE(torch::allclose(matvec(w, x.t()), torch::mv(w, x.view({10})), 1e-5, 1e-6));
  EXPECT_THROW(matvec(w, torch::randn({9})), ValueError);
  EXPECT_THROW(matvec(w.t(), torch::randn({6})), ValueError);                       // not contiguous
  EXPECT_THROW(matvec(w.to(torch::kFloat64), torch::randn({10})), ValueError);      // not float32
  EXPECT_THROW(matvec(torch::randn({60}), torch::randn({10})), ValueError);         // not a matrix
  EXPECT_FALSE(matvec_applies(w.t()));
  EXPECT_TRUE(matvec_applies(w));
}

}  // namespace
}  // namespace tarnix::runtime
