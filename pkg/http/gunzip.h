// Inflater: decodes a gzip body of one or more members as its bytes arrive.
//
// The body is whole only when it ends just where a member ends (after its
// trailer, whose CRC and length are checked): a body cut off anywhere else,
// even where the connection ended cleanly, is short.
//
// One decoder reads each member from its header to its trailer, chosen by
// the member's first four bytes, and the compressed bytes go straight from
// the caller's input to it: they are neither copied nor decoded twice. ISA-L,
// several times as fast, takes every member that it reads right, which is
// all but those with a header CRC (ISA-L 2.30 gets that CRC wrong when the
// header comes in pieces) and those that no reader may take (another magic,
// another method, reserved flags, which ISA-L would read on past). zlib
// takes the rest, and refuses what it must in its own words.
//
// A member whose CRC and length match is what its sender compressed. Where
// the deflate data is corrupt, ISA-L may see it earlier or later than zlib
// would, or let by what the CRC then catches, and names it in words of its
// own; either way the bytes delivered before the error are those that the
// data gives up to there.
// At a cut, ISA-L may keep back the last two bytes before it: literals that
// it decodes in one look with the symbol after them, whose bits are not all
// there.
//
// Thread safety: used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "pkg/errors/error.h"

struct inflate_state;
struct z_stream_s;

namespace varndb::http {

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  /// Inflates from the front of `in` into `out`; consumes from `in` and
  /// returns the bytes produced and the fault found in the body, if any (the
  /// bytes come before it); once there is one, every later call returns it
  /// again. `last` says that no bytes follow those in `in`.
  Result<size_t> Run(std::string_view& in, std::span<char> out, bool last);

  /// True when the input so far ends just after a member's trailer.
  bool AtEnd() const { return at_ == At::kMemberEnd && !err_; }

 private:
  // Where the input consumed so far ends, and who has the member under way.
  enum class At { kBodyStart, kIsalMember, kZlibMember, kMemberEnd };

  void StartMember(std::string_view first);
  Result<size_t> RunIsal(std::string_view& in, std::span<char> out);
  Result<size_t> RunZlib(std::string_view& in, std::span<char> out);

  At at_ = At::kBodyStart;
  std::unique_ptr<inflate_state> isal_;
  std::unique_ptr<z_stream_s> zlib_;  // made for the first member it takes
  Error err_;                         // the fault found, if any
};

}  // namespace varndb::http
