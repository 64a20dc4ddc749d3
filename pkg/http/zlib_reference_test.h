// What zlib alone makes of a gzip body handed over whole: the reference that
// the inflater's results are held against.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace varndb::http {

struct Inflated {
  std::string bytes;
  std::string error;   // "gzip: " and zlib's complaint; empty for none
  bool atEnd = false;  // the body ends just after a member's trailer
};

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

}  // namespace varndb::http
