/*
 * Unicode helpers for the configuration reader: trimming Unicode white space, lowering letters and
 * comparing with simple case folding, all over UTF-8 strings. Each function walks the string with
 * utf8::Decode and treats a zero length as a byte that starts no valid sequence, keeping or
 * comparing such bytes one at a time instead of failing. Lowering outside ASCII uses the C
 * library's tables through a locale created once; folding uses a sorted table searched by binary
 * search.
 */
#include "pkg/conf/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "pkg/utf8/utf8.h"

namespace varndb::conf {
namespace {

// The C library's case tables for all of Unicode, independent of the
// process's own locale; null when the C.UTF-8 locale is missing, and then only
// ASCII letters are lowered.
locale_t UnicodeLocale() {
  // A function-local static is initialised exactly once, even with several threads, and is never
  // freed.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

char32_t Lower(char32_t c) {
  // ASCII is lowered without the locale, so it works even when C.UTF-8 is missing.
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const locale_t loc = UnicodeLocale();
  if (loc == locale_t(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

struct folding {
  char32_t from, to;
};

// Sorted by code point.
constexpr folding kSimpleFolding[] = {
#include "pkg/conf/case_folding.inc"
};

}  // namespace

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const auto* end = std::end(kSimpleFolding);
  // The binary search needs the table sorted by from; a code point not in the table folds to
  // itself.
  const auto* it = std::lower_bound(std::begin(kSimpleFolding), end, c,
                                    [](const folding& f, char32_t x) { return f.from < x; });
  return it != end && it->from == c ? it->to : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x, y;
    const size_t n = utf8::Decode(a, i, &x), m = utf8::Decode(b, j, &y);
    if (n == 0 || m == 0) {
      // An invalid byte matches only the same invalid byte at the same point, and the walk then
      // advances one byte on each side.
      if (n != m || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (x != y && SimpleFold(x) != SimpleFold(y)) return false;
    i += n, j += m;
  }
  // Both strings must be used up, so "ab" and "a" are not equal.
  return i == a.size() && j == b.size();
}

bool IsSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Also covers the run 0x2000 to 0x200A, besides the single code points above.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    const size_t n = utf8::Decode(s, begin, &c);
    // Stops at the first invalid byte or non-space code point.
    if (n == 0 || !IsSpace(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the first byte of the last sequence (at most 4 bytes).
    size_t start = end - 1;
    // Steps back over at most three continuation bytes to find where the last sequence starts. For
    // "x\xA0" it steps back to "x", which decodes to one byte rather than two, so the loop stops
    // and the lone continuation byte stays.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    char32_t c;
    const size_t n = utf8::Decode(s, start, &c);
    // A sequence that does not end exactly at end, or that is not white space, ends the trim.
    if (n != end - start || !IsSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    const size_t n = utf8::Decode(s, pos, &c);
    if (n == 0) {
      // An invalid byte is copied unchanged, so the output stays as long as the input.
      out += s[pos++];
      continue;
    }
    utf8::Append(Lower(c), out);
    pos += n;
  }
  return out;
}

}  // namespace varndb::conf
