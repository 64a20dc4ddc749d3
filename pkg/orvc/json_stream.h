// Internal to pkg/orvc: successive JSON values read from an io::Reader, each
// parsed by RapidJSON's SAX reader from one contiguous buffer, for the typed
// answer decoder and the record-stream parser.
//
// A JSONValues is used by one thread at a time.
#pragma once

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/io/reader.h"

namespace varndb::orvc::internal {

// A RapidJSON input stream over a NUL-terminated text. The parser reaches the
// stream through a reference (no local copy), so a handler can ask where it
// stands while it is called.
struct BufferStream {
  using Ch = char;
  explicit BufferStream(const char* text) : begin(text), cur(text) {}

  Ch Peek() const { return *cur; }
  Ch Take() { return *cur++; }
  size_t Tell() const { return static_cast<size_t>(cur - begin); }
  // Output operations RapidJSON requires of a stream; only used in place,
  // which these decoders never do.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  const Ch* begin;
  const Ch* cur;
};

// The kinds of JSON value, and their names in error texts.
enum class JSONKind { Null, Bool, Number, String, Array, Object };

inline const char* KindName(JSONKind k) {
  switch (k) {
    case JSONKind::Null: return "null";
    case JSONKind::Bool: return "bool";
    case JSONKind::Number: return "number";
    case JSONKind::String: return "string";
    case JSONKind::Array: return "array";
    case JSONKind::Object: return "object";
  }
  return "value";
}

// Flags of every parse: numbers as their literal text, one value at a time,
// and no recursion, so that deep nesting cannot overflow the stack.
inline constexpr unsigned kJSONFlags = rapidjson::kParseNumbersAsStringsFlag |
                                       rapidjson::kParseStopWhenDoneFlag |
                                       rapidjson::kParseIterativeFlag;

// Reads one JSON value after another. The bytes of a value are parsed from
// one buffer: when a value runs past what has been read so far, more is read
// and the value is parsed again from its start, so a handler must accept
// being run again on the same value after Reset().
//
// RapidJSON refuses numbers whose exponent or size goes beyond the double
// range (1e400), although they are valid JSON. Such a number is handed to the
// handler as a text, and StringWasNumber() tells the handler so.
class JSONValues {
 public:
  enum class Status { Value, End, Stopped, Failed };

  explicit JSONValues(io::Reader& reader) : reader_(reader) { buf_.resize(kChunk + kPad); }

  // Parses the next value through the handler: Value when it was parsed, End
  // at the clean end of the stream (nothing but white space left; Err() is
  // the read error if reading failed), Stopped when the handler refused an
  // event, Failed with Err() holding the decoder's or the read error.
  template <class Handler>
  Status Next(Handler& handler) {
    if (!SkipSpace()) {
      err_ = read_err_;
      return read_err_ ? Status::Failed : Status::End;
    }
    value_offset_ = base_ + pos_;
    subs_.clear();
    bool from_copy = false;
    for (;;) {
      const char* text = from_copy ? copy_.c_str() : buf_.data() + pos_;
      const size_t avail = from_copy ? copy_.size() : len_ - pos_;
      next_sub_ = 0;
      handler.Reset();
      rapidjson::ParseResult pr;
      size_t consumed = 0;
      if (from_copy) {
        // The handler asks this stream where it stands (StringWasNumber).
        BufferStream stream(text);
        stream_ = &stream;
        pr = json_.Parse<kJSONFlags>(stream, handler);
        stream_ = nullptr;
        consumed = stream.Tell() - 2 * subs_.size();
      } else {
        // RapidJSON's fastest stream, with SIMD scanning where it is built
        // with it; the buffer's padding keeps its aligned loads inside.
        rapidjson::StringStream stream(text);
        pr = json_.Parse<kJSONFlags>(stream, handler);
        consumed = stream.Tell();
      }
      if (!pr.IsError()) {
        pos_ += consumed;
        return Status::Value;
      }
      if (pr.Code() == rapidjson::kParseErrorTermination) return Status::Stopped;
      const size_t off = pr.Offset();
      size_t number_end = 0;
      const bool big_number = pr.Code() == rapidjson::kParseErrorNumberTooBig &&
                              NumberEnd(text, off, &number_end);
      // An error near the end of what has been read may only mean that the
      // value goes on: read more and parse it again.
      if (!eof_ && (off + kLookback >= avail || (big_number && number_end >= avail))) {
        Grow();
        subs_.clear();
        from_copy = false;
        continue;
      }
      if (big_number) {
        if (!from_copy) copy_.assign(buf_.data() + pos_, avail);
        from_copy = true;
        copy_.insert(number_end, 1, '"');
        copy_.insert(off, 1, '"');
        subs_.push_back(number_end + 2);  // just after the closing quote
        continue;
      }
      err_ = ParseError(pr, text, avail);
      return Status::Failed;
    }
  }

  // For a handler's String(): true when that text was a number in the stream.
  bool StringWasNumber() {
    if (subs_.empty()) return false;
    if (next_sub_ < subs_.size() && stream_ && stream_->Tell() == subs_[next_sub_]) {
      ++next_sub_;
      return true;
    }
    return false;
  }

  // The offset in the stream of the value last parsed.
  size_t ValueOffset() const { return value_offset_; }
  const Error& Err() const { return err_; }

 private:
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr size_t kPad = 64;       // the terminating NUL and room for 16-byte loads past it
  static constexpr size_t kLookback = 32;  // how far before the end an error of a cut value is found

  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Skips white space, reading on as needed; false at the end of the stream.
  bool SkipSpace() {
    for (;;) {
      while (pos_ < len_ && IsSpace(buf_[pos_])) ++pos_;
      if (pos_ < len_) return true;
      if (eof_) return false;
      Grow();
    }
  }

  // Moves the unparsed bytes to the front and reads more after them: at
  // least as much again as is held, so that a long value is read in a few
  // rounds.
  void Grow() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      base_ += pos_;
      len_ -= pos_;
      pos_ = 0;
    }
    const size_t want = len_ + std::max(kChunk, len_);
    if (buf_.size() < want + kPad) buf_.resize(want + kPad);
    while (!eof_ && len_ < want) {
      auto [n, err] = reader_.Read(std::span<char>(buf_.data() + len_, want - len_));
      len_ += n;
      if (err) read_err_ = err;
      if (err || n == 0) eof_ = true;
    }
    buf_[len_] = '\0';
  }

  // The end of a JSON number that starts at off, or false when none does.
  static bool NumberEnd(const char* text, size_t off, size_t* end) {
    size_t i = off;
    if (text[i] == '-') ++i;
    if (!IsDigit(text[i])) return false;
    while (IsDigit(text[i])) ++i;
    if (text[i] == '.') {
      if (!IsDigit(text[++i])) return false;
      while (IsDigit(text[i])) ++i;
    }
    if (text[i] == 'e' || text[i] == 'E') {
      ++i;
      if (text[i] == '+' || text[i] == '-') ++i;
      if (!IsDigit(text[i])) return false;
      while (IsDigit(text[i])) ++i;
    }
    *end = i;
    return true;
  }

  Error ParseError(const rapidjson::ParseResult& pr, const char* text, size_t avail) const {
    if (read_err_) return read_err_;
    const size_t at = value_offset_ + pr.Offset();
    if (pr.Offset() < avail && text[pr.Offset()] == '\0')
      return Errorf("invalid JSON at offset {}: unexpected NUL byte", at);
    if (pr.Offset() >= avail) return Errorf("invalid JSON at offset {}: unexpected end of input", at);
    return Errorf("invalid JSON at offset {}: {}", at, rapidjson::GetParseError_En(pr.Code()));
  }

  io::Reader& reader_;
  rapidjson::Reader json_;
  std::vector<char> buf_;  // bytes read, [pos_, len_) not yet parsed, a NUL at len_
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t base_ = 0;  // stream offset of buf_[0]
  bool eof_ = false;
  Error read_err_;
  Error err_;
  size_t value_offset_ = 0;
  // A value with numbers too big for the decoder is parsed from a copy in
  // which they are quoted; subs_ holds where each quoted number ends.
  std::string copy_;
  std::vector<size_t> subs_;
  size_t next_sub_ = 0;
  const BufferStream* stream_ = nullptr;  // the stream of the parse under way
};

}  // namespace varndb::orvc::internal

namespace rapidjson {
template <>
struct StreamTraits<varndb::orvc::internal::BufferStream> {
  enum { copyOptimization = 0 };
};
}  // namespace rapidjson
