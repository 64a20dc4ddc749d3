// Inflater: decodes a gzip body of one or more members as its bytes arrive.
//
// The body is whole only when it ends just where a member ends (after its
// trailer, whose CRC and length are checked): a body cut off anywhere else,
// even where the connection ended cleanly, is short.
//
// The results are zlib's: the bytes of a whole or a short body, and every
// error's text. A member with the ordinary header is inflated by ISA-L, which
// is more than twice as fast; on anything else, and on any failure of ISA-L,
// the member is inflated once more from its start by zlib, which then carries
// on to the body's end. Only deflate data that zlib refuses but ISA-L decodes
// (an incomplete code set, for one) can come out otherwise: the bytes ISA-L
// made of it may come before zlib's error, or, when the member's CRC and
// length match, the member is taken as ISA-L decoded it. Either way no byte
// that zlib would deliver goes missing or changes before that point.
//
// Thread safety: used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

struct inflate_state;
struct z_stream_s;

namespace varndb::http {

class Inflater {
 public:
  /// `maxKept`: see kMaxKept; tests make it small.
  explicit Inflater(size_t maxKept = kMaxKept);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  /// Inflates from the front of `in` into `out`; consumes from `in` and
  /// returns the bytes produced, or zlib's complaint about corrupt data.
  /// `last` says that no bytes follow those in `in`.
  Result<size_t> Run(std::string_view& in, std::span<char> out, bool last);

  /// True when the input so far ends just after a member's trailer.
  bool AtEnd() const { return atEnd_; }

  /// The compressed bytes of one member that are kept for zlib to go over
  /// again; a longer member goes on in zlib from there.
  static constexpr size_t kMaxKept = size_t{32} << 20;

 private:
  size_t RunFast(std::string_view& in, std::span<char> out, bool last);
  Result<size_t> RunZlib(std::string_view& in, std::span<char> out);
  Result<size_t> Zlib(std::string_view& in, std::span<char> out);
  void FallBack();

  const size_t maxKept_;

  // ISA-L's state while it has the body; null once zlib has it.
  std::unique_ptr<inflate_state> fast_;
  std::string member_;      // the current member's bytes that ISA-L consumed
  size_t memberOut_ = 0;    // the bytes of it that ISA-L delivered
  bool memberOpen_ = false;  // a member has begun and not ended

  // zlib's state, once it has the body: it goes over `replay_` first, and
  // throws away the first `skip_` bytes it makes, which ISA-L delivered.
  std::unique_ptr<z_stream_s> zs_;
  std::string replay_;
  size_t replayPos_ = 0;
  size_t skip_ = 0;
  std::unique_ptr<char[]> scratch_;  // where skipped bytes go

  bool atEnd_ = false;
  bool heldBack_ = false;  // the last call filled `out`; it may hold more
};

}  // namespace varndb::http
