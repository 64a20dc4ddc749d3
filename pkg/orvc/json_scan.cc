#include "pkg/orvc/json_scan.h"

#include "pkg/utf8/utf8.h"

namespace varndb::orvc::internal::scan {
namespace {

// Decodes the \u escape whose digits start at p into UTF-8 the way RapidJSON
// does (a high surrogate half needs its low half next; a low half alone is
// written as it is) and returns the byte after it, or nullptr where RapidJSON
// would fail.
const char* ReadUnicodeEscape(const char* p, std::string& out) {
  int cp = Hex4(p);
  if (cp < 0) return nullptr;
  p += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (p[0] != '\\' || p[1] != 'u') return nullptr;
    const int low = Hex4(p + 2);
    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
    cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    p += 6;
  }
  utf8::Append(static_cast<char32_t>(cp), out);
  return p;
}

}  // namespace

int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

const char* ReadEscapedString(const char* p, const char* stop, std::string_view& text, std::string& scratch) {
  scratch.assign(p, stop);
  while (*stop == '\\') {
    p = stop + 2;
    switch (stop[1]) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u':
        p = ReadUnicodeEscape(p, scratch);
        if (p == nullptr) return nullptr;
        break;
      default: return nullptr;  // an escape RapidJSON refuses (the text's NUL too)
    }
    stop = StopByte(p);
    scratch.append(p, stop);
  }
  if (*stop != '"') return nullptr;
  text = scratch;
  return stop + 1;
}

}  // namespace varndb::orvc::internal::scan
