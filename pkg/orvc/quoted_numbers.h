// Internal to pkg/orvc: a value with every number in it quoted, for the JSON
// values RapidJSON refuses only for a number beyond the double range (1e400).
// The value is parsed again from the copy, where such a number is a string;
// WasNumber tells which strings were numbers in the stream, and OffsetInText
// takes an offset of the copy back to the text it was made from.
//
// A QuotedNumbers is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace varndb::orvc::internal {

class QuotedNumbers {
 public:
  // Copies the value at the front of text (avail bytes, then a NUL) with
  // every number in it quoted, in one pass. Where the parser is bound to fail
  // (a number where a key belongs, a malformed number) the rest is copied as
  // it is, for the parser to judge.
  void Quote(const char* text, size_t avail);

  // Forgets the copy: no string is a number any more.
  void Clear() { subs_.clear(); }

  // The copy, NUL-terminated.
  const std::string& Copy() const { return copy_; }

  // Starts a parse of the copy from its front.
  void Rewind() { next_sub_ = 0; }

  // For the parser's handler, given the offset in the copy just after a
  // string: true when that string was a quoted number. The strings of a parse
  // come in the order of the copy, each asked about once.
  bool WasNumber(size_t after) {
    if (next_sub_ < subs_.size() && subs_[next_sub_].after == after) {
      ++next_sub_;
      return true;
    }
    return false;
  }

  // Whether the copy holds no quoted number (always so after Clear()).
  bool Empty() const { return subs_.empty(); }

  // The offset in the text of an offset in the copy.
  size_t OffsetInText(size_t in_copy) const;

 private:
  // A quoted number of the copy: where its opening quote stands and the
  // offset just after its closing one.
  struct Quoted {
    size_t open;
    size_t after;
  };

  std::string copy_;
  std::string open_;  // the objects and lists open in the pass
  std::vector<Quoted> subs_;
  size_t next_sub_ = 0;  // the next quoted number a parse of the copy reaches
};

}  // namespace varndb::orvc::internal
