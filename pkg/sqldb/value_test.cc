/*
 * Checks that each Value reports its kind and that String renders it as text, then that
 * FormatFloat writes doubles in shortest decimal form, with exponents of at least two digits for
 * large and small magnitudes.
 */
#include "pkg/sqldb/value.h"

#include <gtest/gtest.h>

namespace varndb::sqldb {
namespace {

TEST(ValueTest, KindsAndTextForms) {
  EXPECT_EQ(Value().Kind(), ValueKind::Null);
  EXPECT_EQ(String(Value()), "<nil>");
  EXPECT_EQ(String(Value(true)), "true");
  EXPECT_EQ(String(Value(std::int32_t{-42})), "-42");
  // 9007199254740993 lies above 2^53, where a double would lose the last digit, so these checks
  // show the 64-bit integer is kept and printed exactly.
  EXPECT_EQ(Value(std::int64_t{9007199254740993}).AsInt64(), 9007199254740993);
  EXPECT_EQ(String(Value(std::int64_t{9007199254740993})), "9007199254740993");
  EXPECT_EQ(String(Value("a%b")), "a%b");
  EXPECT_EQ(Value("x").Kind(), ValueKind::Text);
  EXPECT_EQ(String(Value(timeutil::Time())), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(ValueTest, FloatsUseShortestFormAndGoStyleExponents) {
  const struct {
    double d;
    const char* want;
  } cases[] = {
      {1.5, "1.5"}, {0.1, "0.1"}, {100000, "100000"}, {123456.5, "123456.5"},
      {1234567, "1.234567e+06"}, {1e6, "1e+06"}, {1e21, "1e+21"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-2.5e-7, "-2.5e-07"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.d), c.want) << c.want;
}

}  // namespace
}  // namespace varndb::sqldb
