#include "pkg/orvc/numbers.h"

#include <charconv>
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
