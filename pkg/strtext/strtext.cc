#include "pkg/strtext/strtext.h"

#include <cmath>
#include <cstdio>

namespace varndb::strtext {
namespace {

// "%.2f UNIT" of n times 2^-shift; printf rounds the exact binary value,
// an exact half to the even digit.
std::string Scaled(std::int64_t n, int shift, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", std::ldexp(static_cast<double>(n), -shift), unit);
  return buf;
}

}  // namespace

std::string Bytes(std::int64_t n) {
  if (n >= (std::int64_t{1} << 30)) return Scaled(n, 30, "GB");
  if (n >= (std::int64_t{1} << 20)) return Scaled(n, 20, "MB");
  if (n < 1024) return std::to_string(n) + " B";
  return Scaled(n, 10, "KB");
}

std::string Pluralize(std::int64_t n, std::string_view singular, std::string_view plural) {
  return std::string(n == 1 ? singular : plural);
}

}  // namespace varndb::strtext
