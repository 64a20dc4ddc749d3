// Reader: the byte-stream interface shared by the layers, and a reader over
// bytes held in memory.
//
// A Reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace varndb::io {

class Reader {
 public:
  virtual ~Reader() = default;

  /// Reads up to buf.size() bytes into buf. Returns the number read; 0 with no
  /// error means the stream has ended. A non-empty buffer never gets 0 bytes
  /// without the end or an error. An error may come with bytes read before it.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

/// A Reader over a text that the caller keeps alive.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

  /// What is left to read.
  std::string_view Remaining() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

/// Reads the whole stream into a text.
Result<std::string> ReadAll(Reader& r);

}  // namespace varndb::io
