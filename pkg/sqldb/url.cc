/*
 * Decodes the percent-escapes of connection strings. Unescape does the work for both the query
 * form, where "+" is a blank, and the path form, where it stays. ParseQuery splits on "&" and the
 * first "=" and decodes each key and value through QueryUnescape. The first bad escape ends
 * decoding, and the error names only what was being decoded.
 */
#include "pkg/sqldb/url.h"

namespace varndb::sqldb {

namespace {
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_blank, const char* what) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two more bytes, so "%4" at the end (i=0, size 2, 2>=2) fails like "%zz".
      if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0)
        return {{}, Errorf("invalid URL escape in {}", what)};
      // "%41" gives 4*16+1, the byte 65; any byte may come out, NUL included.
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return {std::move(out), {}};
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, true, "connection parameter");
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false, "file name"); }

Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // "a=1&&b=2" yields an empty part between the ampersands, which adds no pair.
    if (part.empty()) continue;
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c".
    const auto eq = part.find('=');
    auto [key, kerr] = QueryUnescape(part.substr(0, eq));
    if (kerr) return {{}, kerr};
    auto [value, verr] =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (verr) return {{}, verr};
    out.emplace_back(std::move(key), std::move(value));
  }
  return {std::move(out), {}};
}

}  // namespace varndb::sqldb
