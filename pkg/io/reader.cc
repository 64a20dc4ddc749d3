/*
 * Implements MemoryReader, which copies from its view and advances a position, and ReadAll, which
 * drains any Reader through a 64 KiB buffer.
 */
#include "pkg/io/reader.h"

#include <algorithm>
#include <cstring>

namespace varndb::io {

Result<size_t> MemoryReader::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto [n, err] = r.Read(buf);
    // Appending before the checks keeps bytes that come with an error.
    out.append(buf, n);
    if (err) return {std::move(out), err};
    if (n == 0) return {std::move(out), {}};
  }
}

}  // namespace varndb::io
