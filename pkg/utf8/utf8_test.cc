#include "pkg/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace varndb::utf8 {
namespace {

TEST(DecodeTest, ShortestFormsOfScalarValuesOnly) {
  const struct {
    std::string text;
    std::size_t len;
    char32_t cp;
  } cases[] = {
      {"a", 1, U'a'},
      {"\x7F", 1, 0x7F},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xC3", 0, 0},              // cut short
      {"\xC3" "a", 0, 0},          // not followed by a continuation byte
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xED\xB0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0, 0},
      {"", 0, 0},                  // at the end
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(Decode(c.text, 0, &cp), c.len) << c.text;
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << c.text;
    }
  }
  char32_t cp = 0;
  EXPECT_EQ(Decode("ab\xC3\xA9", 2, &cp), 2u);
  EXPECT_EQ(cp, 0xE9u);
  EXPECT_EQ(Decode("ab", 2, &cp), 0u);
}

}  // namespace
}  // namespace varndb::utf8
