#include "pkg/orvc/data_type.h"

#include <bit>
#include <climits>
#include <cstring>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "pkg/orvc/numbers.h"
#include "pkg/utf8/utf8.h"

namespace varndb::orvc {
namespace {

using timeutil::Time;
using timeutil::Zone;

// ---- Date-time texts: the pieces both ways share ----------------------------

Error TimeError(std::string_view text, std::string_view why) {
  return Errorf("parsing time \"{}\": {}", text, why);
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return false;
    v = v * 10 + static_cast<int>(d);
  }
  out = v;
  return true;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

struct Clock {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, milli = 0;
};

// The seconds since 1970-01-01 00:00:00 of a checked date and clock read as
// UTC: the same as Time::Date, without its normalising of out-of-range parts.
std::int64_t UnixSeconds(const Clock& c) {
  return timeutil::DaysFromCivil(c.year, c.month, c.day) * timeutil::kSecondsPerDay +
         c.hour * 3600 + c.minute * 60 + c.second;
}

// ---- Well-formed date-times, the short way ---------------------------------
//
// Nearly every text is well formed. Its digits and separators are checked
// eight bytes at a time; a text that fails any check, of form or of range,
// goes the careful way below, which finds the error to report.

std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;  // byte i of the text in bits 8i..8i+7
}

constexpr std::uint64_t Bytes(unsigned char b) { return 0x0101010101010101ULL * b; }

// What eight bytes must hold: 'd' a digit, '?' anything (checked apart), any
// other character itself.
struct Form {
  std::uint64_t digits = 0;  // 0xFF at the digits
  std::uint64_t fixed = 0;   // 0xFF at the fixed characters
  std::uint64_t chars = 0;   // those characters
};

constexpr Form MakeForm(const char (&f)[9]) {
  Form form;
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t at = std::uint64_t{0xFF} << (8 * i);
    if (f[i] == 'd') {
      form.digits |= at;
    } else if (f[i] != '?') {
      form.fixed |= at;
      form.chars |= static_cast<std::uint64_t>(static_cast<unsigned char>(f[i])) << (8 * i);
    }
  }
  return form;
}

// True when the word is of the form. A digit is a byte 0x30-0x39: its high
// half is 3, and still 3 once 6 is added. A byte from 0xFA on carries into the
// next one, but its own high half is not 3, so it fails anyway.
bool Fits(std::uint64_t w, const Form& f) {
  const std::uint64_t high = Bytes(0xF0) & f.digits;
  const std::uint64_t three = Bytes(0x30) & f.digits;
  const std::uint64_t bad = ((w & high) ^ three) | (((w + (Bytes(0x06) & f.digits)) & high) ^ three) |
                            ((w ^ f.chars) & f.fixed);
  return bad == 0;
}

// The digits' values of a word of the form (no borrow: only digits lose "0").
std::uint64_t DigitValues(std::uint64_t w, const Form& f) { return w - (Bytes('0') & f.digits); }

// The number of the two digit values at bytes i and i+1.
int Two(std::uint64_t d, int i) {
  return static_cast<int>((d >> (8 * i)) & 0xFF) * 10 + static_cast<int>((d >> (8 * i + 8)) & 0xFF);
}

// YYYY-MM-DD at p, when well formed and a real date.
[[gnu::always_inline]] inline bool QuickDate(const char* p, Clock& c) {
  static constexpr Form kDate = MakeForm("dddd-dd-");
  const std::uint64_t w = Load8(p);
  const auto d8 = static_cast<unsigned>(static_cast<unsigned char>(p[8])) - '0';
  const auto d9 = static_cast<unsigned>(static_cast<unsigned char>(p[9])) - '0';
  if (!Fits(w, kDate) || d8 > 9 || d9 > 9) return false;
  const std::uint64_t d = DigitValues(w, kDate);
  c.year = Two(d, 0) * 100 + Two(d, 2);
  c.month = Two(d, 5);
  c.day = static_cast<int>(d8 * 10 + d9);
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && (c.day <= 28 || c.day <= DaysIn(c.year, c.month));
}

// hh:mm:ss at p, when well formed and in range.
[[gnu::always_inline]] inline bool QuickClock(const char* p, Clock& c) {
  static constexpr Form kClock = MakeForm("dd:dd:dd");
  const std::uint64_t w = Load8(p);
  if (!Fits(w, kClock)) return false;
  const std::uint64_t d = DigitValues(w, kClock);
  c.hour = Two(d, 0);
  c.minute = Two(d, 3);
  c.second = Two(d, 6);
  return c.hour <= 23 && c.minute <= 59 && c.second <= 59;
}

// YYYY-MM-DDThh:mm:ss.fff±hh:mm[:ss] (29 or 32 bytes), when well formed and in
// range: the clock read as UTC and the offset.
bool QuickDateTimeWithOffset(std::string_view text, Clock& c, int& offset) {
  static constexpr Form kTail = MakeForm(":dd?ddd?");  // bytes 16-23
  static constexpr Form kZone = MakeForm("dd?dd:dd");  // bytes 21-28
  const char* p = text.data();
  if (!QuickDate(p, c) || p[10] != 'T' || !QuickClock(p + 11, c)) return false;
  const std::uint64_t tail = Load8(p + 16);
  const std::uint64_t zone = Load8(p + 21);
  if (!Fits(tail, kTail) || !Fits(zone, kZone) || (p[19] != '.' && p[19] != ',') ||
      (p[23] != '+' && p[23] != '-'))
    return false;
  int os = 0;
  if (text.size() == 32) {
    const auto s1 = static_cast<unsigned>(static_cast<unsigned char>(p[30])) - '0';
    const auto s2 = static_cast<unsigned>(static_cast<unsigned char>(p[31])) - '0';
    if (p[29] != ':' || s1 > 9 || s2 > 9) return false;
    os = static_cast<int>(s1 * 10 + s2);
  }
  const std::uint64_t t = DigitValues(tail, kTail);
  c.milli = static_cast<int>((t >> 32) & 0xFF) * 100 + Two(t, 5);
  const std::uint64_t z = DigitValues(zone, kZone);
  const int oh = Two(z, 3);
  const int om = Two(z, 6);
  if (oh > 23 || om > 59 || os > 59) return false;
  offset = (p[23] == '-' ? -1 : 1) * (oh * 3600 + om * 60 + os);
  return true;
}

// ---- Date-time texts, the careful way --------------------------------------

Error ReadDateCarefully(std::string_view text, std::string_view form, Clock& c) {
  if (!Digits(text, 0, 4, c.year) || text[4] != '-' || !Digits(text, 5, 2, c.month) ||
      text[7] != '-' || !Digits(text, 8, 2, c.day))
    return TimeError(text, fmt::format("not in the form {}", form));
  if (c.month < 1 || c.month > 12) return TimeError(text, "month out of range");
  if (c.day < 1 || c.day > DaysIn(c.year, c.month)) return TimeError(text, "day out of range");
  return {};
}

Error ReadClockCarefully(std::string_view text, size_t pos, std::string_view form, Clock& c) {
  if (!Digits(text, pos, 2, c.hour) || text[pos + 2] != ':' || !Digits(text, pos + 3, 2, c.minute) ||
      text[pos + 5] != ':' || !Digits(text, pos + 6, 2, c.second))
    return TimeError(text, fmt::format("not in the form {}", form));
  if (c.hour > 23) return TimeError(text, "hour out of range");
  if (c.minute > 59) return TimeError(text, "minute out of range");
  if (c.second > 59) return TimeError(text, "second out of range");
  return {};
}

// Reads YYYY-MM-DD at the front of the text (which holds at least 10 bytes).
[[gnu::always_inline]] inline Error ReadDate(std::string_view text, std::string_view form, Clock& c) {
  if (QuickDate(text.data(), c)) return {};
  return ReadDateCarefully(text, form, c);
}

// Reads hh:mm:ss at pos (with 8 bytes from there on).
[[gnu::always_inline]] inline Error ReadClock(std::string_view text, size_t pos, std::string_view form,
                                              Clock& c) {
  if (QuickClock(text.data() + pos, c)) return {};
  return ReadClockCarefully(text, pos, form, c);
}

// The zone of a parsed offset. Records mostly carry one offset, so the last
// one is kept at hand.
Zone OffsetZone(int offset) {
  thread_local int last_offset = INT_MIN;
  thread_local Zone last_zone;
  if (offset != last_offset) {
    last_zone = Zone::Fixed("", offset);
    last_offset = offset;
  }
  return last_zone;
}

// The instant of a checked date and clock at the offset from UTC.
Time OffsetTime(const Clock& c, int offset) {
  return Time::FromUnix(UnixSeconds(c) - offset, c.milli * 1000000, OffsetZone(offset));
}

Result<Time> ParseDateTimeWithOffsetCarefully(std::string_view text) {
  Clock c;
  const std::string_view form = text.size() == 29 ? "YYYY-MM-DDThh:mm:ss.fff±hh:mm"
                                                  : "YYYY-MM-DDThh:mm:ss.fff±hh:mm:ss";
  if (Error err = ReadDate(text, form, c)) return {Time(), err};
  if (text[10] != 'T') return {Time(), TimeError(text, fmt::format("not in the form {}", form))};
  if (Error err = ReadClock(text, 11, form, c)) return {Time(), err};
  int oh = 0, om = 0, os = 0;
  if ((text[19] != '.' && text[19] != ',') || !Digits(text, 20, 3, c.milli) ||
      (text[23] != '+' && text[23] != '-') || !Digits(text, 24, 2, oh) || text[26] != ':' ||
      !Digits(text, 27, 2, om) ||
      (text.size() == 32 && (text[29] != ':' || !Digits(text, 30, 2, os))))
    return {Time(), TimeError(text, fmt::format("not in the form {}", form))};
  if (oh > 23 || om > 59 || os > 59) return {Time(), TimeError(text, "time zone offset out of range")};
  const int offset = (text[23] == '-' ? -1 : 1) * (oh * 3600 + om * 60 + os);
  return {OffsetTime(c, offset), {}};
}

// YYYY-MM-DDThh:mm:ss.fff±hh:mm (29 bytes) or ±hh:mm:ss (32 bytes).
[[gnu::always_inline]] inline Result<Time> ParseDateTimeWithOffset(std::string_view text) {
  Clock c;
  int offset = 0;
  if (QuickDateTimeWithOffset(text, c, offset)) return {OffsetTime(c, offset), {}};
  return ParseDateTimeWithOffsetCarefully(text);
}

// ---- The eight types ----------------------------------------------------------

class BooleanType final : public DataType {
 public:
  std::string_view Type() const override { return "boolean"; }
  Error ConvertInto(std::string_view text, const std::optional<Zone>&, FieldValue& out) const override {
    out.SetBool(text == "true");
    return {};
  }
};

class DateTimeType final : public DataType {
 public:
  std::string_view Type() const override { return "datetime"; }
  Error ConvertInto(std::string_view text, const std::optional<Zone>& zone, FieldValue& out) const override {
    if (text.empty()) {
      out.SetTime(Time());
      return {};
    }
    if (text.size() == 29 || text.size() == 32) {
      auto [parsed, err] = ParseDateTimeWithOffset(text);
      if (err) return err;
      Set(out, parsed, zone);
      return {};
    }
    if (text.size() == 10) {
      Clock c;
      if (Error err = ReadDate(text, "YYYY-MM-DD", c)) return err;
      Set(out, Time::FromUnix(UnixSeconds(c), 0, Zone::UTC()), zone);
      return {};
    }
    return Errorf("invalid date: {}", text);
  }

 private:
  static void Set(FieldValue& out, const Time& t, const std::optional<Zone>& zone) {
    out.SetTime(zone ? t.In(*zone) : t);
  }
};

class TimeType final : public DataType {
 public:
  std::string_view Type() const override { return "time"; }
  Error ConvertInto(std::string_view text, const std::optional<Zone>&, FieldValue& out) const override {
    if (text.empty()) {
      out.SetTime(Time());
      return {};
    }
    if (text.size() != 8) return Errorf("invalid time: {}", text);
    Clock c;
    if (Error err = ReadClock(text, 0, "hh:mm:ss", c)) return err;
    out.SetTime(Time::FromUnix(UnixSeconds(c), 0, Zone::UTC()));
    return {};
  }
};

class DoubleType final : public DataType {
 public:
  std::string_view Type() const override { return "double"; }
  Error ConvertInto(std::string_view text, const std::optional<Zone>&, FieldValue& out) const override {
    if (text.empty()) {
      out.SetDouble(0.0);
      return {};
    }
    auto [d, err] = internal::ParseDouble(text);
    if (err) return err;
    out.SetDouble(d);
    return {};
  }
};

// "integer" and "long": whole numbers of the range of T.
template <class T>
Error ConvertWhole(std::string_view text, FieldValue& out) {
  std::int64_t v = 0;
  if (!text.empty()) {
    Result<std::int64_t> parsed =
        internal::ParseInteger(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (parsed.err) return parsed.err;
    v = parsed.value;
  }
  if constexpr (sizeof(T) == 4) {
    out.SetInt32(static_cast<std::int32_t>(v));
  } else {
    out.SetInt64(v);
  }
  return {};
}

class IntegerType final : public DataType {
 public:
  std::string_view Type() const override { return "integer"; }
  Error ConvertInto(std::string_view text, const std::optional<Zone>&, FieldValue& out) const override {
    return ConvertWhole<std::int32_t>(text, out);
  }
};

class LongType final : public DataType {
 public:
  std::string_view Type() const override { return "long"; }
  Error ConvertInto(std::string_view text, const std::optional<Zone>&, FieldValue& out) const override {
    return ConvertWhole<std::int64_t>(text, out);
  }
};

// ---- Texts -----------------------------------------------------------------

// A "string" value keeps at most 255 bytes. A cut inside a multi-byte
// character would leave a text that is no longer UTF-8, which a utf8mb4
// column refuses, so the cut moves back to the last whole character. When the
// bytes before the cut are not UTF-8 to begin with, there is no character to
// keep whole and the cut stays at 255 bytes.
std::string_view cutString(std::string_view text) {
  constexpr size_t kMax = 255;
  if (text.size() <= kMax) return text;
  size_t pos = 0;
  while (pos < kMax) {
    char32_t c;
    const size_t n = utf8::Decode(text, pos, &c);
    if (n == 0) break;
    if (pos + n > kMax) return text.substr(0, pos);
    pos += n;
  }
  return text.substr(0, kMax);
}

class StringType final : public DataType {
 public:
  std::string_view Type() const override { return "string"; }
  Error ConvertInto(std::string_view text, const std::optional<Zone>&, FieldValue& out) const override {
    out.SetText(cutString(text));
    return {};
  }
};

class TextType final : public DataType {
 public:
  std::string_view Type() const override { return "text"; }
  Error ConvertInto(std::string_view text, const std::optional<Zone>&, FieldValue& out) const override {
    out.SetText(text);
    return {};
  }
};

const BooleanType booleanType;
const DateTimeType dateTimeType;
const TimeType timeType;
const DoubleType doubleType;
const IntegerType integerType;
const LongType longType;
const StringType stringType;
const TextType textType;

const std::map<std::string, const DataType*, std::less<>>& Registry() {
  static const auto* registry = [] {
    auto* m = new std::map<std::string, const DataType*, std::less<>>;
    for (const DataType* t : {static_cast<const DataType*>(&booleanType),
                              static_cast<const DataType*>(&dateTimeType),
                              static_cast<const DataType*>(&timeType),
                              static_cast<const DataType*>(&doubleType),
                              static_cast<const DataType*>(&integerType),
                              static_cast<const DataType*>(&longType),
                              static_cast<const DataType*>(&stringType),
                              static_cast<const DataType*>(&textType)})
      m->emplace(std::string(t->Type()), t);
    return m;
  }();
  return *registry;
}

}  // namespace

const DataType& DataTypeFor(std::string_view name) {
  const auto& r = Registry();
  const auto it = r.find(name);
  return it != r.end() ? *it->second : stringType;
}

}  // namespace varndb::orvc
