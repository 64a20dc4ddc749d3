// For tests: what zlib alone makes of a gzip body handed over whole, the
// reference that the inflater's results are held against; the inflater fed a
// body in pieces, the way the client feeds it; and texts and bodies to feed.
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

// Feeds a body to an inflater the way the client does: each piece arrives
// once the one before is used up, and is read out in reads of `readSize`
// bytes. A piece ends at each of the offsets in `ends`; the last piece is
// marked as the last.
inline Inflated FeedInflater(std::string_view body, std::vector<size_t> ends, size_t readSize,
                             size_t maxKept = Inflater::kMaxKept) {
  ends.push_back(body.size());
  std::sort(ends.begin(), ends.end());
  Inflater inf(maxKept);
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
