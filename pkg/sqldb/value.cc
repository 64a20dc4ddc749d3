/*
 * Value equality and default text forms. Equality needs the same variant alternative before
 * comparing contents. FormatFloat takes the shortest round-trip digits in exponent form and
 * switches to fixed form by that exponent.
 */
#include "pkg/sqldb/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace varndb::sqldb {

bool operator==(const Value& a, const Value& b) {
  // Kinds must match first, so Int32 1 and Int64 1 are unequal.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.Kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return a.AsBool() == b.AsBool();
    case ValueKind::Time:
      // Besides Equal, the two times must also carry the same Location.
      return a.AsTime().Equal(b.AsTime()) && a.AsTime().Location() == b.AsTime().Location();
    // Plain double comparison: NaN never equals NaN, and 0 equals -0.
    case ValueKind::Double: return a.AsDouble() == b.AsDouble();
    case ValueKind::Int32: return a.AsInt32() == b.AsInt32();
    case ValueKind::Int64: return a.AsInt64() == b.AsInt64();
    case ValueKind::Text: return a.AsText() == b.AsText();
  }
  return false;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Zero is handled apart to keep its sign as "-0".
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest digits that read back to the same double, in exponent form
  // (with at least two exponent digits, as in 1e+06) or else in fixed form.
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  *sci.ptr = 0;
  const std::string_view e(buf, sci.ptr - buf);
  // The exponent follows the "e": 1.5e-05 gives -5, so exponent form; 123.45 gives "1.2345e+02",
  // exponent 2, so fixed form "123.45".
  const int exp = std::atoi(e.data() + e.find('e') + 1);
  if (exp < -4 || exp >= 6) return std::string(e);
  const auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

std::string String(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::Null: return "<nil>";
    case ValueKind::Bool: return v.AsBool() ? "true" : "false";
    case ValueKind::Time: return v.AsTime().String();
    case ValueKind::Double: return FormatFloat(v.AsDouble());
    case ValueKind::Int32: return std::to_string(v.AsInt32());
    case ValueKind::Int64: return std::to_string(v.AsInt64());
    case ValueKind::Text: return v.AsText();
  }
  return {};
}

}  // namespace varndb::sqldb
