#include "host/session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/errors.h"

namespace tarnix::host {
namespace {

// JSON integers arrive in 64 bits or more; a parameter takes them in its own type, whole or not at all.
TEST(IntegerArguments, AreReadInFullWidthAndRefusedWhenTheyDoNotFit) {
  struct Case {
    const char* json;
    std::optional<int> read;  // nothing: a ValueError naming the argument and its range
  } cases[] = {
      {"5", 5},
      {"-7", -7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"4294967297", std::nullopt},           // 2^32 + 1 would run as 1
      {"1099511627776", std::nullopt},        // a layer of 2^40 would read layer 0
      {"-2147483649", std::nullopt},
      {"18446744073709551615", std::nullopt},  // beyond int64 too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Record args = {{"top_k", Record::parse(c.json)}};
    if (c.read) {
      EXPECT_EQ(optional_int(args, "top_k"), c.read);
      EXPECT_EQ(int_arg(args, "top_k", 0), *c.read);
      continue;
    }
    try {
      int_arg(args, "top_k", 0);
      FAIL() << "read as a number that is not the one given";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "argument 'top_k' must be between -2147483648 and 2147483647, not " +
                                           Record::parse(c.json).dump());
    }
    EXPECT_THROW(optional_int(args, "top_k"), ValueError);
  }
  EXPECT_THROW(int_arg(Record{{"top_k", 2.0}}, "top_k", 0), TypeError) << "a real is not an integer, whole or not";
  EXPECT_EQ(optional_int(Record{{"top_k", nullptr}}, "top_k"), std::nullopt);
}

TEST(IntegerArguments, ListItemsAreReadInFullWidth) {
  EXPECT_EQ(integers_arg(Record{{"ids", {0, -1, INT64_MAX, INT64_MIN}}}, "ids"),
            (std::vector<std::int64_t>{0, -1, INT64_MAX, INT64_MIN}));
  Record beyond = {{"ids", Record::parse("[1, 9223372036854775808]")}};
  EXPECT_THROW(integers_arg(beyond, "ids"), ValueError) << "2^63 would wrap to a negative id";
  EXPECT_THROW(optional_integers(beyond, "ids"), ValueError);
  EXPECT_THROW(integers_arg(Record{{"ids", {1, 2.5}}}, "ids"), TypeError);
}

}  // namespace
}  // namespace tarnix::host
