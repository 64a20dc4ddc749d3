// Internal to pkg/orvc: the byte stream the JSON decoders read through, over an
// io::Reader, and the texts of the decoder's errors.
//
// A JSONSource and its streams are used by one thread at a time.
#pragma once

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/io/reader.h"

namespace varndb::orvc::internal {

// The reading side: a reader, its buffer, and how the reading ended.
class JSONSource {
 public:
  explicit JSONSource(io::Reader& reader, size_t buffer_size = 256 * 1024)
      : reader_(reader), buf_(buffer_size) {}

  // Fills the buffer with the next bytes; an empty span at the end of the
  // stream or after a read error (kept in Err()).
  std::span<const char> Fill() {
    while (!eof_) {
      auto [n, err] = reader_.Read(buf_);
      if (err) {
        err_ = err;
        eof_ = true;
      } else if (n == 0) {
        eof_ = true;
      }
      if (n > 0) return {buf_.data(), n};
    }
    return {};
  }

  const Error& Err() const { return err_; }

 private:
  io::Reader& reader_;
  std::vector<char> buf_;
  Error err_;
  bool eof_ = false;
};

// A RapidJSON input stream over a JSONSource. It is a small copyable cursor so
// that the decoder may keep it in registers; every copy reads the same source,
// and only one copy is in use at a time. Peek and Take give '\0' at the end.
class JSONStream {
 public:
  using Ch = char;

  explicit JSONStream(JSONSource& source) : source_(&source) { Refill(); }

  Ch Peek() const { return cur_ != end_ ? *cur_ : '\0'; }
  Ch Take() {
    if (cur_ == end_) return '\0';
    const Ch c = *cur_++;
    if (cur_ == end_) Refill();
    return c;
  }
  size_t Tell() const { return base_ + static_cast<size_t>(cur_ - begin_); }

  // True at the real end of the bytes (a NUL byte inside them is not the end).
  bool AtEnd() const { return cur_ == end_; }

  // Skips JSON white space.
  void SkipSpace() {
    while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t')) Take();
  }

  // Output operations RapidJSON requires of a stream; only used in place,
  // which these decoders never do.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  void Refill() {
    base_ += static_cast<size_t>(end_ - begin_);
    const std::span<const char> next = source_->Fill();
    begin_ = cur_ = next.data();
    end_ = next.data() + next.size();
  }

  JSONSource* source_;
  const Ch* begin_ = nullptr;
  const Ch* cur_ = nullptr;
  const Ch* end_ = nullptr;
  size_t base_ = 0;  // bytes before begin_
};

// Flags of every decode: numbers as their literal text, one value at a time,
// and no recursion, so that deep nesting cannot overflow the stack.
inline constexpr unsigned kJSONFlags = rapidjson::kParseNumbersAsStringsFlag |
                                       rapidjson::kParseStopWhenDoneFlag |
                                       rapidjson::kParseIterativeFlag;

// The error of a failed parse of one value: the read error when reading
// failed, else the decoder's error with its offset.
inline Error JSONError(const rapidjson::ParseResult& result, const JSONStream& stream,
                       const JSONSource& source) {
  if (source.Err()) return source.Err();
  if (!stream.AtEnd() && stream.Peek() == '\0')
    return Errorf("invalid JSON at offset {}: unexpected NUL byte", stream.Tell());
  if (stream.AtEnd() && result.Code() != rapidjson::kParseErrorTermination)
    return Errorf("invalid JSON at offset {}: unexpected end of input", stream.Tell());
  return Errorf("invalid JSON at offset {}: {}", result.Offset(),
                rapidjson::GetParseError_En(result.Code()));
}

}  // namespace varndb::orvc::internal

namespace rapidjson {
template <>
struct StreamTraits<varndb::orvc::internal::JSONStream> {
  enum { copyOptimization = 1 };
};
}  // namespace rapidjson
