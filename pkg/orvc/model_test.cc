/*
 * Tests pin the exact text of the download paths, the byte-exact lookups of Resource, and how the
 * two service errors are made, read back and compared.
 */
#include "pkg/orvc/model.h"

#include <gtest/gtest.h>

namespace varndb::orvc {
namespace {

TEST(PathTest, PagesAndCursorPages) {
  EXPECT_EQ(Page(100000, 50000), "100000...50000");
  EXPECT_EQ(CursorPage(123456789012, 500), "cursor/123456789012...500");
  EXPECT_EQ(CursorPage(-5, 10), "cursor/-5...10");
  EXPECT_EQ(Page(-1, -2), "-1...-2");
  EXPECT_EQ(Page(7, 0), "7");
  // With a size of 0 the cursor prefix is dropped as well, so CursorPage(7, 0) and Page(7, 0) give
  // the same text.
  EXPECT_EQ(CursorPage(7, 0), "7");
}

TEST(PathTest, DaysKeepTheirOwnZone) {
  const timeutil::Zone plus1 = timeutil::Zone::Fixed("", 3600);
  const timeutil::Time t = timeutil::Time::Date(2024, 3, 5, 0, 30, 0, 0, plus1);
  EXPECT_EQ(Day(t), "2024-03-05");
  // 00:30 on March 5 at UTC+1 is 23:30 on March 4 in UTC, so the date follows the zone the time
  // carries.
  EXPECT_EQ(Day(t.UTC()), "2024-03-04");
  const timeutil::Time a = timeutil::Time::Date(2024, 1, 1, 0, 0, 0, 0, timeutil::Zone::UTC());
  const timeutil::Time b = timeutil::Time::Date(2024, 1, 7, 0, 0, 0, 0, timeutil::Zone::UTC());
  EXPECT_EQ(Period(a, b), "2024-01-01...2024-01-07");
  EXPECT_EQ(Period(b, a), "2024-01-07...2024-01-01");
  EXPECT_EQ(Period(t, a), "2024-03-05...2024-01-01");
}

TEST(ResourceTest, CapabilitiesAndKeys) {
  Resource r;
  EXPECT_FALSE(r.Supports("date"));
  EXPECT_EQ(r.GetFirstKeyFieldIndex(), -1);
  r.Capabilities = {"Date", "pagination"};
  EXPECT_FALSE(r.Supports("date"));
  EXPECT_TRUE(r.Supports("pagination"));
  r.Fields = {{"a", "long"}, {"b", "string"}, {"c", "text"}};
  r.KeyFields = {"x"};
  EXPECT_EQ(r.GetFirstKeyFieldIndex(), -1);
  r.KeyFields = {"c", "b"};
  // Field order decides: b at index 1 comes before c, even though KeyFields lists c first.
  EXPECT_EQ(r.GetFirstKeyFieldIndex(), 1);
  EXPECT_TRUE(r.IsKeyField("c"));
  EXPECT_FALSE(r.IsKeyField("C"));
  EXPECT_FALSE(r.IsKeyField("a"));
}

TEST(ErrorsTest, InvalidResponseIsTypedAndSchemaVersionIsOneValue) {
  const Error err = Error::Make<InvalidResponseError>(500, "https://h/x/version", "body text");
  EXPECT_EQ(err.Text(), "invalid HTTP response: 500 for url https://h/x/version");
  const auto* ir = err.As<InvalidResponseError>();
  ASSERT_NE(ir, nullptr);
  EXPECT_EQ(ir->StatusCode, 500);
  EXPECT_EQ(ir->URL, "https://h/x/version");
  EXPECT_EQ(ir->Body, "body text");
  EXPECT_EQ(Error::New("x").As<InvalidResponseError>(), nullptr);

  const Error copy = SchemaVersionNotSupported;
  EXPECT_EQ(copy, SchemaVersionNotSupported);
  EXPECT_EQ(SchemaVersionNotSupported.Text(), "the requested schema version is not supported");
  // An error with equal text is still a different error, because comparison goes by identity.
  EXPECT_FALSE(Error::New(SchemaVersionNotSupported.Text()) == SchemaVersionNotSupported);
}

}  // namespace
}  // namespace varndb::orvc
