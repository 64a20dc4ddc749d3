/*
 * Checks that tokens come out in the order added, that an empty comment list adds nothing while
 * empty items still show, and that names, versions and items go in unescaped.
 */
#include "pkg/useragent/useragent.h"

#include <gtest/gtest.h>

namespace varndb::useragent {
namespace {

TEST(UserAgentTest, TokensInTheOrderAdded) {
  EXPECT_EQ(New("Tool", "1.0").String(), "Tool/1.0");
  EXPECT_EQ(New("Tool", "1.0").AddComment({"a", "b"}).AddProduct("Lib", "2").String(),
            "Tool/1.0 (a; b) Lib/2");
  EXPECT_EQ(New("Tool", "1.0").AddComment({}).String(), "Tool/1.0");
  EXPECT_EQ(New("Tool", "1.0").AddComment({"a"}).AddComment({"b"}).String(), "Tool/1.0 (a) (b)");
  EXPECT_EQ(New("Tool", "1.0").AddComment({"", "b"}).String(), "Tool/1.0 (; b)");
  EXPECT_EQ(New("Tool", "1.0").AddComment({""}).String(), "Tool/1.0 ()");
  EXPECT_EQ(New("", "").String(), "/");
  EXPECT_EQ(New("a/b", "1 2").AddComment({"x;)", "y"}).String(), "a/b/1 2 (x;); y)");
}

}  // namespace
}  // namespace varndb::useragent
