/*
 * Checks Bytes at each unit boundary, its rounding and extreme inputs, and Pluralize for counts
 * around one.
 */
#include "pkg/strtext/strtext.h"

#include <gtest/gtest.h>

namespace varndb::strtext {
namespace {

TEST(StrtextTest, Bytes) {
  const struct {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1152, "1.12 KB"},  // an exact half goes to the even digit
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {12500000, "11.92 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {std::int64_t{1} << 40, "1024.00 GB"},
      {INT64_MAX, "8589934592.00 GB"},
      {-1, "-1 B"},
      {-2048, "-2048 B"},
  };
  // At 1048575 and 1073741823 the unit is picked before rounding, so they print 1024.00 of the
  // smaller unit.
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.n), c.want) << c.n;
}

TEST(StrtextTest, Pluralize) {
  EXPECT_EQ(Pluralize(1, "error", "errors"), "error");
  // Zero and negative counts take the plural, since only n == 1 picks the singular.
  for (std::int64_t n : {0, 2, -1, 100}) EXPECT_EQ(Pluralize(n, "error", "errors"), "errors") << n;
}

}  // namespace
}  // namespace varndb::strtext
