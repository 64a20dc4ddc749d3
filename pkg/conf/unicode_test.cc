#include "pkg/conf/unicode.h"

#include <gtest/gtest.h>

namespace varndb::conf {
namespace {

TEST(EqualFoldTest, SimpleCaseFolding) {
  const struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"varndb-ab12-kassa_1", "VARNDB-AB12-KASSA_1", true},
      {"k\xc3\xa4se", "K\xc3\x84SE", true},                 // ä, Ä
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", true},     // é, É
      {"\xc5\xbf", "S", true},                              // long s
      {"\xe2\x84\xaa", "k", true},                          // Kelvin sign
      {"\xc3\x9f", "\xe1\xba\x9e", true},                   // ß, capital sharp s
      {"\xcf\x82", "\xce\xa3", true},                       // final sigma, capital sigma
      {"\xe1\x8e\xa0", "\xea\xad\xb0", true},               // Cherokee A, small a
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},       // Deseret long I, four bytes
      {"\xd0\x96", "\xd0\xb6", true},                       // Ж, ж
      {"\xc4\xb0", "i", false},                             // dotted capital I: Turkic only
      {"\xc4\xb1", "I", false},                             // dotless i
      {"ss", "\xc3\x9f", false},                            // full folding only
      {"ab", "abc", false},
      {"a", "b", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xc3", "\xc3\x84", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
  EXPECT_EQ(SimpleFold(U'\u00C4'), U'\u00E4');
  EXPECT_EQ(SimpleFold(U'\u00E4'), U'\u00E4');
  EXPECT_EQ(SimpleFold(U'\u0130'), U'\u0130');
}

}  // namespace
}  // namespace varndb::conf
