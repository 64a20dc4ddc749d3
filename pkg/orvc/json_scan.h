// Internal to pkg/orvc: the scan of plain records, which reads the common
// record of a stream without RapidJSON, and the readers of JSON tokens it is
// made of (also used by the vetting of the read buffer and the quoting of
// numbers). They keep no state; any thread may call them.
//
// Most values of a record stream are flat objects of plain members, and for
// them RapidJSON's general machinery (its state tables, and every string
// copied byte by byte onto its stack) costs more than all our handling of the
// record. ScanFlatObject reads such an object itself and gives the handler
// exactly the events RapidJSON would give for it, in the same order, with the
// texts pointing into `text` instead of a copy (so they are not followed by a
// NUL), or into `scratch` for a string with escapes. It takes only what it can
// judge at a glance:
//  - one object whose members' values are strings, numbers, true, false or
//    null, with JSON's four white-space bytes between tokens;
//  - strings without a byte below 0x20, their escapes decoded here;
//  - numbers of JSON's form with at most kMaxPlainDigits digits before the
//    point and at most two in the exponent (RapidJSON refuses numbers beyond
//    the double range, and these never are).
// For anything else (a nested value, a control byte, a number it cannot judge,
// a malformed or unfinished value, a handler that refuses an event) it
// returns 0, and the value is parsed by RapidJSON from its start, after the
// handler's Reset(): errors and their offsets stay RapidJSON's alone.
// Otherwise it returns the object's length. Both see the bytes as the read
// buffer has mended them (json_buffer.h).
//
// The text of every function here is NUL-terminated: the NUL ends every token
// (it is a byte below 0x20, no digit and no hexadecimal digit). StopByte's
// 16-byte loads and ScanFlatObject's comparisons of true, false and null read
// on past it, within kScanSlack bytes of any byte up to it; that much has to
// be readable there.
#pragma once

#include <rapidjson/reader.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace varndb::orvc::internal {

inline constexpr size_t kScanSlack = 16;
inline constexpr size_t kMaxPlainDigits = 200;

namespace scan {

inline const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
  return p;
}

// The first quote, backslash or byte below 0x20 (the text's NUL included)
// from p on.
inline const char* StopByte(const char* p) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  for (;; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, below), v));
    if (const int mask = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#else
  for (;; ++p) {
    const auto u = static_cast<unsigned char>(*p);
    if (u == '"' || u == '\\' || u < 0x20) return p;
  }
#endif
}

// The value of the four hexadecimal digits at p, or -1; a NUL among them
// stops the reading.
int Hex4(const char* p);

// The rest of a string whose text starts at p and holds an escape at stop
// (StopByte's answer there), decoded into `scratch`, to which `text` then
// points; the byte after the closing quote, or nullptr for a string this scan
// leaves to RapidJSON.
const char* ReadEscapedString(const char* p, const char* stop, std::string_view& text, std::string& scratch);

// Reads the string whose text starts at p (just after its opening quote):
// its text goes to `text`, a view into the input or, when the string holds
// escapes, into `scratch`. Returns the byte after the closing quote, or
// nullptr for a string this scan leaves to RapidJSON.
inline const char* ReadString(const char* p, std::string_view& text, std::string& scratch) {
  const char* stop = StopByte(p);
  if (*stop == '"') [[likely]] {
    text = std::string_view(p, static_cast<size_t>(stop - p));
    return stop + 1;
  }
  return ReadEscapedString(p, stop, text, scratch);
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON number (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?) that starts
// at p: where it ends (nullptr when none does), and the number of digits of
// its integer part and of its exponent. The text's NUL ends any number.
struct Number {
  const char* end;
  size_t intDigits;
  size_t expDigits;
};

inline Number ReadNumber(const char* p) {
  Number n{nullptr, 0, 0};
  if (*p == '-') ++p;
  const char* digits = p;
  if (*p == '0') {
    ++p;
  } else {
    if (!IsDigit(*p)) return n;
    while (IsDigit(*p)) ++p;
  }
  n.intDigits = static_cast<size_t>(p - digits);
  if (*p == '.') {
    ++p;
    if (!IsDigit(*p)) return n;
    while (IsDigit(*p)) ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!IsDigit(*p)) return n;
    digits = p;
    while (IsDigit(*p)) ++p;
    n.expDigits = static_cast<size_t>(p - digits);
  }
  n.end = p;
  return n;
}

inline rapidjson::SizeType Length(std::string_view s) { return static_cast<rapidjson::SizeType>(s.size()); }

}  // namespace scan

// `text` is NUL-terminated, with kScanSlack readable bytes past any byte up
// to its NUL.
template <class Handler>
size_t ScanFlatObject(const char* text, Handler& handler, std::string& scratch) {
  using namespace scan;
  const char* p = text;
  if (*p != '{' || !handler.StartObject()) return 0;
  p = SkipBlanks(p + 1);
  rapidjson::SizeType members = 0;
  std::string_view str;
  if (*p != '}') {
    for (;;) {
      if (*p != '"') return 0;
      p = ReadString(p + 1, str, scratch);
      if (p == nullptr || !handler.Key(str.data(), Length(str), true)) return 0;
      p = SkipBlanks(p);
      if (*p != ':') return 0;
      p = SkipBlanks(p + 1);
      bool ok;
      switch (*p) {
        case '"':
          p = ReadString(p + 1, str, scratch);
          if (p == nullptr) return 0;
          ok = handler.String(str.data(), Length(str), true);
          break;
        case 't':
          if (std::memcmp(p, "true", 4) != 0) return 0;
          ok = handler.Bool(true);
          p += 4;
          break;
        case 'f':
          if (std::memcmp(p, "false", 5) != 0) return 0;
          ok = handler.Bool(false);
          p += 5;
          break;
        case 'n':
          if (std::memcmp(p, "null", 4) != 0) return 0;
          ok = handler.Null();
          p += 4;
          break;
        default: {
          // Two exponent digits never leave the double range, which RapidJSON
          // refuses.
          const Number number = ReadNumber(p);
          const char* end = number.end;
          if (end == nullptr || number.intDigits > kMaxPlainDigits || number.expDigits > 2) return 0;
          ok = handler.RawNumber(p, static_cast<rapidjson::SizeType>(end - p), true);
          p = end;
        }
      }
      if (!ok) return 0;
      ++members;
      p = SkipBlanks(p);
      if (*p == '}') break;
      if (*p != ',') return 0;
      p = SkipBlanks(p + 1);
    }
  }
  if (!handler.EndObject(members)) return 0;
  return static_cast<size_t>(p + 1 - text);
}

}  // namespace varndb::orvc::internal
