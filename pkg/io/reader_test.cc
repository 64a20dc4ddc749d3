/*
 * Reads a MemoryReader through a four-byte buffer until it returns zero, then checks that ReadAll
 * keeps an embedded null byte, the view being built with an explicit length.
 */
#include "pkg/io/reader.h"

#include <gtest/gtest.h>

namespace varndb::io {
namespace {

TEST(MemoryReaderTest, ReadsInPiecesThenEnds) {
  MemoryReader r("hello world");
  char buf[4];
  std::string got;
  for (;;) {
    auto [n, err] = r.Read(buf);
    ASSERT_FALSE(err);
    if (n == 0) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got, "hello world");
  MemoryReader r2(std::string_view("a\0b", 3));
  auto [all, err] = ReadAll(r2);
  EXPECT_FALSE(err);
  EXPECT_EQ(all, std::string("a\0b", 3));
}

}  // namespace
}  // namespace varndb::io
