#include "pkg/orvc/numbers.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <string>

namespace varndb::orvc::internal {
namespace {

Error SyntaxError(std::string_view text) { return Errorf("parsing \"{}\": invalid syntax", text); }
Error RangeError(std::string_view text) { return Errorf("parsing \"{}\": value out of range", text); }

}  // namespace

Result<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == text.size()) return {0, SyntaxError(text)};
  if (text.size() - i <= 18) {
    // Too few digits to overflow 64 bits: no check on the way.
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
      const unsigned d = static_cast<unsigned char>(text[i]) - '0';
      if (d > 9) return {0, SyntaxError(text)};
      v = v * 10 + d;
    }
    const std::uint64_t limit = neg ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
    if (v > limit) return {0, RangeError(text)};
    return {neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v), {}};
  }
  // Accumulate the magnitude as unsigned so that the most negative value fits.
  const std::uint64_t limit = neg ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t v = 0;
  bool over = false;
  for (; i < text.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(text[i]) - '0';
    if (d > 9) return {0, SyntaxError(text)};
    if (!over) {
      if (d > limit || v > (limit - d) / 10) over = true;
      else v = v * 10 + d;
    }
  }
  if (over) return {0, RangeError(text)};
  const std::int64_t out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return {out, {}};
}

Result<double> ParseDouble(std::string_view text) {
  std::string_view body = text;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars takes no sign of its own here; a second sign is bad syntax.
  if (body.empty() || body[0] == '+' || body[0] == '-') return {0, SyntaxError(text)};
  // Most amounts are plain decimals of a few digits: their digits as a whole
  // number (exact below 2^53) divided by an exact power of ten are the nearest
  // double, as from_chars would give.
  {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::uint64_t digits = 0;
    size_t n = 0, i = 0, point = 0;
    for (; i < body.size() && n <= 15; ++i) {
      const unsigned d = static_cast<unsigned char>(body[i]) - '0';
      if (d <= 9) {
        digits = digits * 10 + d;
        ++n;
      } else if (body[i] == '.' && point == 0 && i > 0) {
        point = i;
      } else {
        break;
      }
    }
    if (i == body.size() && n <= 15 && (point == 0 || point + 1 < i)) {
      const double v = static_cast<double>(digits) / kPow10[point == 0 ? 0 : i - point - 1];
      return {neg ? -v : v, {}};
    }
  }
  double d = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ptr != body.data() + body.size() || ec == std::errc::invalid_argument)
    return {0, SyntaxError(text)};
  if (ec == std::errc::result_out_of_range) {
    // Out of range is overflow only; an underflow reads as the nearest
    // subnormal or zero.
    const std::string copy(body);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return {0, RangeError(text)};
  }
  return {neg ? -d : d, {}};
}

}  // namespace varndb::orvc::internal
