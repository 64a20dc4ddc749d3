// Internal to pkg/orvc: successive JSON values read from an io::Reader, each
// parsed by RapidJSON's SAX reader from one contiguous buffer, for the typed
// answer decoder and the record-stream parser.
//
// The parts, each in files of its own: the read buffer, which vets and mends
// the bytes for RapidJSON (json_buffer.h); the scan of plain records, which
// takes the common record without RapidJSON (json_scan.h), and when to try it
// (scan_pause.h); the copy of a value with its numbers quoted, for numbers
// beyond the double range (quoted_numbers.h).
//
// A JSONValues is used by one thread at a time.
#pragma once

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cassert>
#include <cstddef>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/io/reader.h"
#include "pkg/orvc/json_buffer.h"
#include "pkg/orvc/json_scan.h"
#include "pkg/orvc/quoted_numbers.h"
#include "pkg/orvc/scan_pause.h"

namespace varndb::orvc::internal {

// A RapidJSON input stream over a NUL-terminated text, read byte by byte and
// never past the NUL. The parser reaches the stream through a reference (no
// local copy), so a handler can ask where it stands while it is called.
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
// being run again on the same value after Reset(). Whatever the reads, a
// stream gives the same values and the same error.
//
// RapidJSON refuses numbers whose exponent or size goes beyond the double
// range (1e400); a value holding one is parsed from a copy in which its
// numbers are quoted, and StringWasNumber() tells the handler which texts
// those are.
class JSONValues {
 public:
  enum class Status { Value, End, Stopped, Failed };

  explicit JSONValues(io::Reader& reader) : buffer_(reader) {}

  // Parses the next value through the handler: Value when it was parsed, End
  // at the clean end of the stream (nothing but white space left), Stopped
  // when the handler refused an event, Failed with Err() holding the
  // decoder's or the read error.
  template <class Handler>
  Status Next(Handler& handler) {
    if (!buffer_.SkipSpace()) {
      err_ = buffer_.ReadErr();
      return err_ ? Status::Failed : Status::End;
    }
    value_offset_ = buffer_.Offset();
    for (;;) {
      const char* text = buffer_.Front();
      const size_t avail = buffer_.Ready();
      quoted_.Clear();
      Outcome out = Parse(handler, text, avail, buffer_.Bytewise());
      if (out.code == rapidjson::kParseErrorNumberTooBig) {
        quoted_.Quote(text, avail);
        out = Parse(handler, quoted_.Copy().c_str(), quoted_.Copy().size(), true);
        out.offset = quoted_.OffsetInText(out.offset);
      }
      if (out.code == rapidjson::kParseErrorNone) {
        buffer_.Consume(out.offset);
        return Status::Value;
      }
      // An error or a refused event near the end of what has been read may
      // only mean that the value goes on (a number cut short reaches the
      // handler whole): read more and parse it again.
      if (!buffer_.Ended() && out.offset + kLookback >= avail) {
        buffer_.Grow();
        continue;
      }
      if (out.code == rapidjson::kParseErrorTermination) return Status::Stopped;
      err_ = ParseError(out.code, out.offset, avail);
      return Status::Failed;
    }
  }

  // For a handler's String(): true when that text was a number in the stream.
  bool StringWasNumber() {
    if (quoted_.Empty()) return false;
    assert(stream_ != nullptr);  // the copy is parsed byte by byte
    return quoted_.WasNumber(stream_->Tell());
  }

  // The offset in the stream of the value last parsed.
  size_t ValueOffset() const { return value_offset_; }
  const Error& Err() const { return err_; }

 private:
  static constexpr size_t kLookback = 32;  // how far before the end an error of a cut value is found

  // What one parse of a text gave: the error code (none, or termination for
  // a refused event) and the offset of the error, or the length parsed.
  struct Outcome {
    rapidjson::ParseErrorCode code;
    size_t offset;
  };

  // Parses one value at the front of text (avail bytes, then a NUL): byte by
  // byte, or else by ScanFlatObject when it takes the value, or else with
  // SIMD scanning. The last two read past the NUL, within the slack of the
  // buffer's front.
  template <class Handler>
  Outcome Parse(Handler& handler, const char* text, [[maybe_unused]] size_t avail, bool bytewise) {
    assert(text[avail] == '\0');
    handler.Reset();
    quoted_.Rewind();
    rapidjson::ParseResult pr;
    size_t consumed = 0;
    if (bytewise) {
      // The handler asks this stream where it stands (StringWasNumber).
      BufferStream stream(text);
      stream_ = &stream;
      pr = json_.Parse<kJSONFlags>(stream, handler);
      stream_ = nullptr;
      consumed = stream.Tell();
    } else if (pause_.ScanNow() && (consumed = ScanFlatObject(text, handler, scratch_)) != 0) {
      return {rapidjson::kParseErrorNone, consumed};
    } else {
      pause_.ToRapidJSON();
      // RapidJSON's fastest stream, with SIMD scanning where it is built
      // with it.
      handler.Reset();
      rapidjson::StringStream stream(text);
      pr = json_.Parse<kJSONFlags>(stream, handler);
      consumed = stream.Tell();
    }
    if (!pr.IsError()) return {rapidjson::kParseErrorNone, consumed};
    return {pr.Code(), pr.Offset()};
  }

  Error ParseError(rapidjson::ParseErrorCode code, size_t off, size_t avail) const {
    // A read error ends the stream; an error close to where it ended may come
    // from the cut, so the read error is the one to report.
    if (buffer_.ReadErr() && off + kLookback >= avail) return buffer_.ReadErr();
    const size_t at = value_offset_ + off;
    if (off < avail && buffer_.Front()[off] == '\0')
      return Errorf("invalid JSON at offset {}: unexpected NUL byte", at);
    if (off >= avail) return Errorf("invalid JSON at offset {}: unexpected end of input", at);
    return Errorf("invalid JSON at offset {}: {}", at, rapidjson::GetParseError_En(code));
  }

  JSONBuffer buffer_;
  rapidjson::Reader json_;
  Error err_;
  size_t value_offset_ = 0;
  QuotedNumbers quoted_;
  std::string scratch_;  // ScanFlatObject's strings with escapes
  ScanPause pause_;
  const BufferStream* stream_ = nullptr;  // the stream of the byte-by-byte parse under way
};

}  // namespace varndb::orvc::internal

namespace rapidjson {
template <>
struct StreamTraits<varndb::orvc::internal::BufferStream> {
  enum { copyOptimization = 0 };
};
}  // namespace rapidjson
