// The field data types: the first byte of the input chooses the type name
// (its value modulo 10, in the order of kTypes) and the zone (its value
// divided by 10, modulo 3: none, a fixed UTC+01:00, Europe/Amsterdam); the
// rest is the text to convert. Each conversion is checked against what the
// type accepts and gives, worked out here on its own:
//   boolean   true exactly for "true", never an error
//   datetime  the instant that the date, clock and offset name, in the zone
//   time      the clock on 0000-01-01 UTC, never moved into the zone
//   double    the nearest double to a plain decimal number; overflow fails
//   integer   [+-]digits in the 32-bit range, long in the 64-bit range
//   string    (and names it does not know) at most 255 bytes, a prefix; text whole
// Only "datetime" may depend on the zone.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "pkg/orvc/data_type.h"
#include "pkg/sqldb/value.h"
#include "pkg/timeutil/time.h"
#include "testing/fuzz/fuzz.h"

namespace varndb::fuzz {
namespace {

constexpr std::string_view kTypes[] = {"boolean", "datetime", "time",  "double", "integer",
                                       "long",    "string",   "text",  "date",   "Integer"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number of the digits at text[pos, pos+n), or -1 when one is no digit.
int digits(std::string_view text, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

bool leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
int daysIn(std::int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A date-time text read by its fixed layout: the instant in seconds since
// 1970 and its milliseconds, and the offset; none when the layout does not
// fit or names a date or clock that does not exist.
struct Expected {
  std::int64_t unix = 0;
  int millis = 0;
  std::optional<int> offset;  // seconds east of UTC; none for a date alone
};

std::optional<Expected> readDate(std::string_view t) {
  if (t[4] != '-' || t[7] != '-') return std::nullopt;
  const int y = digits(t, 0, 4), m = digits(t, 5, 2), d = digits(t, 8, 2);
  if (y < 0 || m < 1 || m > 12 || d < 1 || d > daysIn(y, m)) return std::nullopt;
  return Expected{daysFromCivil(y, m, d) * 86400, 0, std::nullopt};
}

// Whether the layout fits at all (digits and separators where they belong),
// whatever the ranges; and the reading when every part is also in range.
std::optional<Expected> readDateTime(std::string_view t, bool* layout) {
  *layout = false;
  const bool seconds = t.size() == 32;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (t[19] != '.' && t[19] != ',') return std::nullopt;
  if (t[23] != '+' && t[23] != '-') return std::nullopt;
  if (t[26] != ':' || (seconds && t[29] != ':')) return std::nullopt;
  const int y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
  const int h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
  const int ms = digits(t, 20, 3);
  const int oh = digits(t, 24, 2), om = digits(t, 27, 2), os = seconds ? digits(t, 30, 2) : 0;
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || ms < 0 || oh < 0 || om < 0 || os < 0) {
    return std::nullopt;
  }
  *layout = true;
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
  if (oh > 23 || om > 59 || os > 59) return std::nullopt;  // beyond these, either answer will do
  const int offset = (t[23] == '-' ? -1 : 1) * (oh * 3600 + om * 60 + os);
  const std::int64_t local = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return Expected{local - offset, ms, offset};
}

// [+-]digits read in the range, or none: *syntax says whether the form fits.
std::optional<std::int64_t> readInteger(std::string_view t, std::int64_t min, std::int64_t max, bool* syntax) {
  size_t i = t.empty() || (t[0] != '+' && t[0] != '-') ? 0 : 1;
  const bool neg = i == 1 && t[0] == '-';
  *syntax = i < t.size();
  for (size_t j = i; j < t.size(); ++j) *syntax = *syntax && isDigit(t[j]);
  if (!*syntax) return std::nullopt;
  __extension__ typedef __int128 int128;  // wide enough for any 64-bit bound and its sign
  int128 v = 0;
  for (size_t j = i; j < t.size(); ++j) {
    v = v * 10 + (t[j] - '0');
    if (v > (static_cast<int128>(1) << 64)) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < min || v > max) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// A plain decimal number: [+-] digits [. digits] [e [+-] digits], with at
// least one digit before the exponent.
bool plainDecimal(std::string_view t) {
  size_t i = 0, mantissa = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  for (; i < t.size() && isDigit(t[i]); ++i) ++mantissa;
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && isDigit(t[i]); ++i) ++mantissa;
  }
  if (mantissa == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp = 0;
    for (; i < t.size() && isDigit(t[i]); ++i) ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

std::string show(std::string_view type, std::string_view text) {
  return std::string(type) + " of \"" + std::string(text) + "\"";
}

void checkDateTime(std::string_view text, const std::optional<timeutil::Zone>& zone,
                   const Result<orvc::FieldValue>& got) {
  const std::string what = show("datetime", text);
  if (text.empty()) {
    FUZZ_CHECK(!got.err && got.value.Kind() == sqldb::ValueKind::Time && got.value.AsTime().IsZero(),
               what + ": not the zero time");
    return;
  }
  if (text.size() != 10 && text.size() != 29 && text.size() != 32) {
    FUZZ_CHECK(got.err && got.err.Text() == "invalid date: " + std::string(text), what + ": " + got.err.Text());
    return;
  }
  bool layout = true;
  const std::optional<Expected> want = text.size() == 10 ? readDate(text) : readDateTime(text, &layout);
  if (!layout) FUZZ_CHECK(got.err, what + ": accepted a text that does not fit the layout");
  if (!want) return;  // a range the check leaves to the parser
  FUZZ_CHECK(!got.err, what + ": refused: " + got.err.Text());
  const timeutil::Time& t = got.value.AsTime();
  FUZZ_CHECK(t.Unix() == want->unix && t.Nanosecond() == want->millis * 1000000, what + ": another instant " + t.String());
  if (zone) {
    FUZZ_CHECK(t.Location() == *zone, what + ": not in the configured zone");
  } else if (want->offset) {
    FUZZ_CHECK(t.ZoneInfo().offset == *want->offset, what + ": another offset " + t.String());
  } else {
    FUZZ_CHECK(t.Location() == timeutil::Zone::UTC(), what + ": not in UTC");
  }
}

void checkOne(std::string_view type, std::string_view text, const std::optional<timeutil::Zone>& zone,
              const Result<orvc::FieldValue>& got) {
  const std::string what = show(type, text);
  if (!got.err && type != "datetime" && type != "time") {
    FUZZ_CHECK(got.value.Kind() != sqldb::ValueKind::Time && !got.value.IsNull(), what + ": wrong kind");
  }
  if (type == "boolean") {
    FUZZ_CHECK(!got.err && got.value.Kind() == sqldb::ValueKind::Bool && got.value.AsBool() == (text == "true"),
               what);
  } else if (type == "datetime") {
    checkDateTime(text, zone, got);
  } else if (type == "time") {
    if (text.empty()) {
      FUZZ_CHECK(!got.err && got.value.AsTime().IsZero(), what + ": not the zero time");
    } else if (text.size() != 8) {
      FUZZ_CHECK(got.err && got.err.Text() == "invalid time: " + std::string(text), what + ": " + got.err.Text());
    } else {
      const int h = digits(text, 0, 2), m = digits(text, 3, 2), s = digits(text, 6, 2);
      const bool ok = text[2] == ':' && text[5] == ':' && h >= 0 && m >= 0 && s >= 0 && h <= 23 && m <= 59 && s <= 59;
      FUZZ_CHECK(ok == !got.err, what + (ok ? ": refused: " + got.err.Text() : ": accepted"));
      if (ok) {
        const timeutil::Time want = timeutil::Time::Date(0, 1, 1, h, m, s, 0, timeutil::Zone::UTC());
        FUZZ_CHECK(got.value.AsTime().Equal(want) && got.value.AsTime().Location() == timeutil::Zone::UTC(),
                   what + ": gave " + got.value.AsTime().String());
      }
    }
  } else if (type == "double") {
    if (text.empty()) {
      FUZZ_CHECK(!got.err && got.value.AsDouble() == 0, what + ": not 0");
    } else if (plainDecimal(text)) {
      const std::string copy(text);
      const double want = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(want)) {
        FUZZ_CHECK(got.err, what + ": accepted beyond the range");
      } else {
        FUZZ_CHECK(!got.err, what + ": refused: " + got.err.Text());
        const double v = got.value.AsDouble();
        FUZZ_CHECK(std::memcmp(&v, &want, sizeof v) == 0, what + ": gave " + sqldb::String(got.value));
      }
    }
  } else if (type == "integer" || type == "long") {
    const bool wide = type == "long";
    bool syntax = false;
    const std::optional<std::int64_t> want =
        text.empty() ? std::optional<std::int64_t>(0)
                     : readInteger(text, wide ? INT64_MIN : INT32_MIN, wide ? INT64_MAX : INT32_MAX, &syntax);
    FUZZ_CHECK(want.has_value() == !got.err, what + (want ? ": refused: " + got.err.Text() : ": accepted"));
    if (want) {
      const std::int64_t v = wide ? got.value.AsInt64() : got.value.AsInt32();
      FUZZ_CHECK(v == *want, what + ": gave " + std::to_string(v));
    }
  } else {
    // "string", and every name that is not one of the eight: cut at 255
    // bytes, or up to three bytes before where that would split a character.
    // "text" is never cut.
    FUZZ_CHECK(!got.err && got.value.Kind() == sqldb::ValueKind::Text, what);
    const std::string& v = got.value.AsText();
    if (type == "text" || text.size() <= 255) {
      FUZZ_CHECK(v == text, what + ": changed");
    } else {
      FUZZ_CHECK(v.size() <= 255 && v.size() >= 252 && text.starts_with(v), what + ": cut to " + std::to_string(v.size()));
    }
  }
}

}  // namespace
}  // namespace varndb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varndb;
  if (size == 0) return 0;
  const std::string_view type = fuzz::kTypes[data[0] % 10];
  std::optional<timeutil::Zone> zone;
  if (data[0] / 10 % 3 == 1) zone = timeutil::Zone::Fixed("", 3600);
  if (data[0] / 10 % 3 == 2) zone = timeutil::LoadZone("Europe/Amsterdam").value;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);

  const orvc::DataType& dt = orvc::DataTypeFor(type);
  const Result<orvc::FieldValue> got = dt.convert(text, zone);
  fuzz::checkOne(type, text, zone, got);
  if (type != "datetime") {
    const Result<orvc::FieldValue> plain = dt.convert(text, std::nullopt);
    FUZZ_CHECK(static_cast<bool>(plain.err) == static_cast<bool>(got.err) && plain.err.Text() == got.err.Text() &&
                   (got.err || sqldb::String(plain.value) == sqldb::String(got.value)),
               fuzz::show(type, text) + ": depends on the zone");
  }
  return 0;
}
