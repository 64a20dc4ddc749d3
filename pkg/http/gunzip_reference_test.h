// For tests: what zlib alone makes of a gzip body handed over whole, the
// reference that the inflater's results are held against, and how far they
// may differ from it; the inflater fed a body in pieces, the way the client
// feeds it; and texts and bodies to feed.
#pragma once

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/gunzip.h"

namespace varndb::http {

struct Inflated {
  std::string bytes;
  std::string error;   // "gzip: " and zlib's complaint; empty for none
  bool atEnd = false;  // the body ends just after a member's trailer
  size_t taken = 0;    // the body's bytes the inflater consumed (FeedInflater)
};

// NDJSON records of at least `size` bytes that compress poorly, so that their
// gzip form runs to megabytes.
inline std::string PoorlyCompressingRecords(size_t size) {
  std::string text;
  std::uint64_t x = 88172645463325252u;
  for (int i = 0; text.size() < size; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    text += fmt::format("{{\"id\":{},\"n\":\"{:x}\"}}\n", i, x);
  }
  return text;
}

// The bytes with one bit changed, the byte counted from the end.
inline std::string Flipped(std::string s, size_t fromEnd, int bit = 0) {
  s[s.size() - fromEnd] ^= static_cast<char>(1 << bit);
  return s;
}

inline Inflated ZlibReference(std::string_view body) {
  Inflated r;
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  char buf[1 << 16];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    r.bytes.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      r.atEnd = zs.avail_in == 0;
      if (r.atEnd) break;
      inflateReset(&zs);  // another member follows
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      r.error = std::string("gzip: ") + (zs.msg ? zs.msg : "corrupt data");
      break;
    }
    if (rc == Z_BUF_ERROR || (zs.avail_in == 0 && zs.avail_out > 0)) break;
  }
  inflateEnd(&zs);
  return r;
}

// The most bytes that the inflater may keep back at a cut: two literals that
// ISA-L decodes in one look with a third symbol.
constexpr size_t kMostKeptBackAtACut = 2;

// How the inflater's result differs from zlib's for the same body where it
// must not; empty where it agrees. A whole body and a refused header give
// just what zlib gives. A cut body is never whole, and gives what zlib gives
// but for the last byte or two, or the error of a fault that ISA-L sees in
// what zlib cannot judge before the cut (a code set with no codes, for one).
// In corrupt deflate data each decoder finds the fault in its own place and
// words, if at all (when the CRC and length then match, the member is what
// was sent). Either way the bytes of the two agree as far as both go.
inline std::string Disagreement(const Inflated& got, const Inflated& zlib) {
  const bool whole = zlib.error.empty() && zlib.atEnd, cut = zlib.error.empty() && !zlib.atEnd;
  const bool refused = zlib.error == "gzip: incorrect header check" ||
                       zlib.error == "gzip: unknown compression method" ||
                       zlib.error == "gzip: unknown header flags set";
  const size_t common = std::min(got.bytes.size(), zlib.bytes.size());
  if (got.bytes.compare(0, common, zlib.bytes, 0, common) != 0)
    return fmt::format("the bytes differ from zlib's within the first {}", common);
  auto end = [](const Inflated& r) {
    return fmt::format("\"{}\" {}", r.error, r.atEnd ? "at an end" : "not at an end");
  };
  if ((whole || refused) &&
      (got.bytes.size() != zlib.bytes.size() || got.error != zlib.error || got.atEnd != zlib.atEnd))
    return fmt::format("{} bytes and {} against zlib's {} and {}", got.bytes.size(), end(got),
                       zlib.bytes.size(), end(zlib));
  if (cut && (got.atEnd || got.bytes.size() > zlib.bytes.size() ||
              (got.error.empty() && zlib.bytes.size() - got.bytes.size() > kMostKeptBackAtACut)))
    return fmt::format("{} bytes and {} at a cut where zlib makes {}", got.bytes.size(), end(got),
                       zlib.bytes.size());
  return "";
}

// Feeds a body to an inflater the way the client does: each piece arrives
// once the one before is used up, and is read out in reads of `readSize`
// bytes. A piece ends at each of the offsets in `ends`; the last piece is
// marked as the last.
inline Inflated FeedInflater(std::string_view body, std::vector<size_t> ends, size_t readSize) {
  ends.push_back(body.size());
  std::sort(ends.begin(), ends.end());
  Inflater inf;
  Inflated r;
  std::string buf(readSize, '\0');
  size_t used = 0;
  for (size_t end : ends) {
    if (end < used || end > body.size()) continue;
    const bool last = end == body.size();
    for (;;) {
      std::string_view in = body.substr(used, end - used);
      auto [n, err] = inf.Run(in, buf, last);
      const size_t before = used;
      used = end - in.size();
      r.bytes.append(buf, 0, n);
      if (err) {
        r.error = err.Text();
        break;
      }
      if (n == 0 && used == before) break;
    }
    if (!r.error.empty()) break;
  }
  r.atEnd = inf.AtEnd();
  r.taken = used;
  return r;
}

}  // namespace varndb::http
