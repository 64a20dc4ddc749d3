// Internal to pkg/orvc: the bytes of a JSON stream read so far, vetted and
// mended for RapidJSON, for JSONValues to parse from the front.
//
// Where RapidJSON departs from JSON, the bytes are mended before it sees them:
//  - a UTF-16 surrogate escape without its other half (\ud800 alone, \udc00
//    alone) is valid JSON, but RapidJSON refuses a lone high half and writes a
//    lone low half out as bytes that are not UTF-8; both are rewritten in
//    place to \ufffd (the same length, so offsets stay);
//  - its SIMD string scan lets the control bytes 0x1A-0x1F through where its
//    byte-by-byte scan refuses them, so once such a byte has been read the
//    front is to be parsed byte by byte (Bytewise()); no value is parsed
//    past it.
//
// The bytes held, by offset in the buffer:
//   [0, pos_)       parsed, gone at the next read;
//   [pos_, ready_)  vetted: the front, which the parser sees;
//   ready_          a NUL in place of the byte read there (kept in held_),
//                   so that the front is a NUL-terminated text;
//   [ready_, len_)  read, not vetted yet: ready_ stops only at the backslash
//                   of an escape whose deciding bytes are not read yet, or at
//                   len_ (always so once the stream has ended);
//   len_            a NUL, then slack: kPad bytes in all from len_ on can be
//                   read, so that the 16-byte loads of the scans past the
//                   front's NUL stay inside.
// Grow and the constructor establish these; the parser relies on them.
//
// A JSONBuffer is used by one thread at a time.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>

#include "pkg/errors/error.h"
#include "pkg/io/reader.h"
#include "pkg/orvc/json_scan.h"

namespace varndb::orvc::internal {

class JSONBuffer {
 public:
  explicit JSONBuffer(io::Reader& reader);
  ~JSONBuffer();
  JSONBuffer(const JSONBuffer&) = delete;
  JSONBuffer& operator=(const JSONBuffer&) = delete;

  // Skips white space at the front, reading on as needed; false at the end
  // of the stream (or at a read error, ReadErr()).
  bool SkipSpace() {
    for (;;) {
      while (pos_ < ready_ && IsSpace(buf_[pos_])) ++pos_;
      if (pos_ < len_) return true;
      if (eof_) return false;
      Grow();
    }
  }

  // The front: Ready() vetted bytes and the NUL after them; kScanSlack bytes
  // from any byte up to the NUL can be read.
  const char* Front() const {
    assert(buf_[ready_] == '\0');
    assert(ready_ <= len_ && len_ + kPad <= cap_);  // and kPad > kScanSlack
    return buf_.get() + pos_;
  }
  size_t Ready() const { return ready_ - pos_; }

  // Drops n parsed bytes from the front.
  void Consume(size_t n) {
    assert(n <= ready_ - pos_);
    pos_ += n;
  }

  // The offset in the stream of the front.
  size_t Offset() const { return base_ + pos_; }

  // Whether the front is to be parsed byte by byte (see the class comment).
  bool Bytewise() const { return ctl_ != kNone; }

  // Whether the whole stream has been read: Front() holds all that is left.
  bool Ended() const {
    assert(!eof_ || ready_ == len_);
    return eof_;
  }
  const Error& ReadErr() const { return read_err_; }

  // Moves the front to the start of the buffer and reads more after it: at
  // least as much again as is held, so that a long value is read in a few
  // rounds. Call only before the stream has ended.
  void Grow();

 private:
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr size_t kPad = 64;  // the NUL at len_ and the slack after it
  static_assert(kPad > kScanSlack);
  static constexpr size_t kFirstSize = kChunk + kPad;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  void Vet();
  size_t VetEscape(char* b, size_t i) const;

  io::Reader& reader_;
  // cap_ bytes, not zeroed, perhaps a buffer's given up before on this
  // thread: only the bytes this buffer wrote are read.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;
  size_t ready_ = 0;
  size_t len_ = 0;
  char held_ = '\0';     // the byte read at ready_
  size_t ctl_ = kNone;   // where the first byte 0x1A-0x1F stands, if any
  size_t base_ = 0;      // stream offset of buf_[0]
  bool eof_ = false;
  Error read_err_;
};

}  // namespace varndb::orvc::internal
