/*
 * Pins down rounding and number printing at their edges: exact ties, doubles just below their
 * decimal spelling, the switch to exponent form, signed zero, infinities, NaN and the smallest
 * int64. Tables hold the regular cases, and single checks cover the special values.
 */
#include "core/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnix {
namespace {

TEST(RoundPlaces, UsesTheExactDoubleAndTiesToEven) {
  struct Case {
    double x;
    int n;
    double expected;
  } cases[] = {
      {0.03125, 4, 0.0312},   // exact tie, even digit
      {0.09375, 4, 0.0938},   // exact tie, even digit upward
      {2.675, 2, 2.67},       // the double lies below 2.675
      {1.005, 2, 1.0},        // below as well
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {-0.03125, 4, -0.0312},
      {0.123456, 3, 0.123},
      {12345.6789, 2, 12345.68},
      {1e-7, 4, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    // Exact equality is intended: the result must be the very double that the expected literal
    // denotes.
    EXPECT_EQ(round_places(c.x, c.n), c.expected);
  }
  // NaN never equals itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(round_places(std::nan(""), 3)));
  EXPECT_EQ(round_places(std::numeric_limits<double>::infinity(), 3), std::numeric_limits<double>::infinity());
}

// The pairs 1e-4 and 1e-5, and 1e15 and 1e16, sit on either side of the two switches between plain
// and exponent form.
TEST(ReprDouble, ShortestRoundTripWithAFractionalPart) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},       {1.0, "1.0"},          {0.0123, "0.0123"},   {12.375, "12.375"},
      {0.0, "0.0"},       {-0.0, "-0.0"},        {-2.5, "-2.5"},       {0.1 + 0.2, "0.30000000000000004"},
      {1e-4, "0.0001"},   {1e-5, "1e-05"},       {1.5e-7, "1.5e-07"},  {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},              {1e16, "1e+16"},      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1e300, "1e+300"},  {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_double(c.x), c.text);
  EXPECT_EQ(repr_double(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(repr_double(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(repr_double(std::nan("")), "nan");
}

TEST(Thousands, GroupsDigitsInThrees) {
  EXPECT_EQ(thousands(0), "0");
  // 999 and 1000 check that a comma appears only once a fourth digit exists.
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(1000), "1,000");
  EXPECT_EQ(thousands(2000000), "2,000,000");
  EXPECT_EQ(thousands(-1234567), "-1,234,567");
  // The magnitude of this value does not fit in a signed int64, so a plain negation would
  // overflow.
  EXPECT_EQ(thousands(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
}

TEST(Fixed, RoundsTheExactDouble) {
  EXPECT_EQ(fixed(0.12345, 4), "0.1235");  // the double is slightly above
  EXPECT_EQ(fixed(0.03125, 4), "0.0312");
  EXPECT_EQ(fixed(2.0, 4), "2.0000");
  // An exact tie: of -1 and -2, the even one wins.
  EXPECT_EQ(fixed(-1.5, 0), "-2");
}

}  // namespace
}  // namespace tarnix
