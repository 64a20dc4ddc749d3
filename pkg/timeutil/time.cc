#include "pkg/timeutil/time.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace varndb::timeutil {

// ---- Zones ---------------------------------------------------------------

// A zone lives for the whole process, so a Zone is a plain pointer to it.
struct Zone::Impl {
  std::string name;
  const date::time_zone* tz = nullptr;  // null: a fixed offset, or the platform's
  int offset = 0;
  std::string abbrev;
  // The local time as the C library has it: TZ unset means /etc/localtime,
  // TZ empty UTC, and any other TZ the zone (or rule) it names. The logger's
  // stamps and every other local time of the process come from here, so they
  // always agree.
  bool platform = false;
};

namespace {

const Zone::Impl* UTCImpl() {
  static const Zone::Impl* impl = new Zone::Impl{"UTC", nullptr, 0, "UTC"};
  return impl;
}

// Registry of every zone made so far; entries are never removed.
struct Registry {
  std::mutex mu;  // guards the two maps
  std::map<std::string, const Zone::Impl*, std::less<>> named;
  std::map<std::pair<std::string, int>, const Zone::Impl*> fixed;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Sums and products that stop at the ends of the 64-bit range instead of
// wrapping round: a far date (9999-12-31, or year 1) then stays far. They
// are worked out in 128 bits, which both compilers offer.
__extension__ typedef __int128 Int128;

std::int64_t Saturate(Int128 v) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  return v < lo ? lo : v > hi ? hi : static_cast<std::int64_t>(v);
}

std::int64_t AddSat(std::int64_t a, std::int64_t b) {
  return Saturate(static_cast<Int128>(a) + b);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Seconds of the zone's clock since its 1970-01-01 00:00:00 for a civil date and
// time, normalising out-of-range fields.
std::int64_t LocalSeconds(std::int64_t year, std::int64_t month, std::int64_t day,
                          std::int64_t hour, std::int64_t minute, std::int64_t second) {
  std::int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // Years beyond any calendar in use would overflow the day count; they stop
  // at a bound that still lies far beyond every other time.
  constexpr std::int64_t kYearBound = 100'000'000'000;
  year = std::clamp<std::int64_t>(year, -kYearBound, kYearBound);
  const Int128 days = static_cast<Int128>(DaysFromCivil(year, static_cast<int>(m0 + 1), 1)) +
                        (static_cast<Int128>(day) - 1);
  return Saturate(days * kSecondsPerDay + static_cast<Int128>(hour) * 3600 +
                  static_cast<Int128>(minute) * 60 + second);
}

std::string FormatOffset(int offset, bool colon) {
  const char sign = offset < 0 ? '-' : '+';
  const int a = offset < 0 ? -offset : offset;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
}

std::string FormatYear(std::int64_t y) {
  return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
}

}  // namespace

Zone::Zone() : impl_(UTCImpl()) {}

Zone Zone::UTC() { return Zone(UTCImpl()); }

Zone Zone::Local() {
  static const Impl* impl = new Impl{"Local", nullptr, 0, "", /*platform=*/true};
  return Zone(impl);
}

Zone Zone::Fixed(std::string_view name, int offset_seconds) {
  // Parsing makes fixed zones for many values; a small per-thread cache keeps
  // the shared registry's lock off that path.
  thread_local std::map<std::pair<std::string, int>, const Impl*> cache;
  auto key = std::make_pair(std::string(name), offset_seconds);
  if (auto it = cache.find(key); it != cache.end()) return Zone(it->second);
  Registry& r = registry();
  const Impl* impl;
  {
    std::lock_guard lock(r.mu);
    auto [it, inserted] = r.fixed.try_emplace(key, nullptr);
    if (inserted) it->second = new Impl{key.first, nullptr, offset_seconds, key.first};
    impl = it->second;
  }
  cache.emplace(std::move(key), impl);
  return Zone(impl);
}

const std::string& Zone::Name() const { return impl_->name; }

namespace {
// The zone database's calendar ends at the year 32767; far times are read
// with the rules in force near its ends, which hold from there on anyway.
constexpr std::int64_t kZoneRange = 900'000'000'000;
std::int64_t InZoneRange(std::int64_t s) { return std::clamp(s, -kZoneRange, kZoneRange); }
}  // namespace

namespace {
Zone::Info PlatformAt(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(InZoneRange(t));
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return {0, "UTC"};
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

// The instant of a clock time of the platform's local zone, chosen as the
// zone database does it (see FromLocal). Zones change their offset at most
// every few days, so the offsets two days either side are those in force
// before and after any change near the clock time.
std::int64_t PlatformFromLocal(std::int64_t local) {
  constexpr std::int64_t kTwoDays = 2 * kSecondsPerDay;
  const int before = PlatformAt(AddSat(local, -kTwoDays)).offset;
  const int after = PlatformAt(AddSat(local, kTwoDays)).offset;
  const std::int64_t early = AddSat(local, -before), late = AddSat(local, -after);
  const bool earlyFits = PlatformAt(early).offset == before;
  const bool lateFits = PlatformAt(late).offset == after;
  // Repeated clock times take the earlier instant, skipped ones the offset
  // before the change.
  return earlyFits || !lateFits ? early : late;
}
}  // namespace

Zone::Info Zone::At(SysSeconds t) const {
  if (impl_->platform) return PlatformAt(t.time_since_epoch().count());
  if (impl_->tz == nullptr) return {impl_->offset, impl_->abbrev};
  const date::sys_info info =
      impl_->tz->get_info(SysSeconds(std::chrono::seconds(InZoneRange(t.time_since_epoch().count()))));
  return {static_cast<int>(info.offset.count()), info.abbrev};
}

int Zone::OffsetAt(SysSeconds t) const {
  if (impl_->tz == nullptr && !impl_->platform) return impl_->offset;
  return At(t).offset;
}

SysSeconds Zone::FromLocal(std::int64_t local_seconds) const {
  if (impl_->platform) return SysSeconds(std::chrono::seconds(PlatformFromLocal(local_seconds)));
  if (impl_->tz == nullptr) return SysSeconds(std::chrono::seconds(AddSat(local_seconds, -impl_->offset)));
  const date::local_seconds local{std::chrono::seconds(InZoneRange(local_seconds))};
  const date::local_info info = impl_->tz->get_info(local);
  // Skipped and repeated clock times both take the offset in force before the
  // transition.
  return SysSeconds(std::chrono::seconds(AddSat(local_seconds, -info.first.offset.count())));
}

Result<Zone> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return {Zone::UTC(), {}};
  if (name == "Local") return {Zone::Local(), {}};
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.named.find(name); it != r.named.end()) return {Zone(it->second), {}};
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(name);
  } catch (const std::exception&) {
    return {Zone::UTC(), Errorf("unknown time zone {}", name)};
  }
  auto* impl = new Zone::Impl{std::string(name), tz, 0, ""};
  r.named.emplace(std::string(name), impl);
  return {Zone(impl), {}};
}

// ---- Time ----------------------------------------------------------------

namespace {
// 0001-01-01 00:00:00 UTC in seconds since 1970.
const std::int64_t kZeroSeconds = DaysFromCivil(1, 1, 1) * kSecondsPerDay;
}  // namespace

Time::Time() : sec_(kZeroSeconds), nsec_(0), zone_(Zone::UTC()) {}

Time Time::Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return FromUnix(0, ns, Zone::Local());
}

Time Time::Date(std::int64_t year, int month, int day, int hour, int minute, int second,
                int nanosecond, Zone zone) {
  const std::int64_t carry = FloorDiv(nanosecond, 1000000000);
  const int nsec = static_cast<int>(nanosecond - carry * 1000000000);
  const std::int64_t local = LocalSeconds(year, month, day, hour, minute, AddSat(second, carry));
  return Time(zone.FromLocal(local).time_since_epoch().count(), nsec, zone);
}

namespace {
// The seconds and nanoseconds as a time, the first or last instant there is
// when the seconds lie beyond the range.
Time Clamped(Int128 seconds, std::int64_t nanoseconds, Zone zone) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  const std::int64_t carry = FloorDiv(nanoseconds, 1000000000);
  seconds += carry;
  nanoseconds -= carry * 1000000000;
  if (seconds > hi) return Time::FromUnix(hi, 999999999, zone);
  if (seconds < lo) return Time::FromUnix(lo, 0, zone);
  return Time::FromUnix(static_cast<std::int64_t>(seconds), nanoseconds, zone);
}
}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanoseconds, Zone zone) {
  const std::int64_t carry = FloorDiv(nanoseconds, 1000000000);
  const int nsec = static_cast<int>(nanoseconds - carry * 1000000000);
  if (carry > 0 && seconds > std::numeric_limits<std::int64_t>::max() - carry) {
    return Time(std::numeric_limits<std::int64_t>::max(), 999999999, zone);
  }
  if (carry < 0 && seconds < std::numeric_limits<std::int64_t>::min() - carry) {
    return Time(std::numeric_limits<std::int64_t>::min(), 0, zone);
  }
  return Time(seconds + carry, nsec, zone);
}

Time Time::In(Zone zone) const { return Time(sec_, nsec_, zone); }

bool Time::IsZero() const { return sec_ == kZeroSeconds && nsec_ == 0; }

Zone::Info Time::ZoneInfo() const { return zone_.At(SysSeconds(std::chrono::seconds(sec_))); }

int Time::Offset() const { return zone_.OffsetAt(SysSeconds(std::chrono::seconds(sec_))); }

Civil Time::Clock() const {
  std::int64_t days, rem;
  SplitDays(AddSat(sec_, Offset()), days, rem);
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

Time Time::Add(Duration d) const {
  const std::int64_t secs = d.count() / 1000000000;
  return Clamped(static_cast<Int128>(sec_) + secs, nsec_ + (d.count() - secs * 1000000000), zone_);
}

// A span of more than about 292 years is the longest (or shortest) span
// there is, never a wrapped one.
Duration Time::Sub(const Time& earlier) const {
  return Duration(Saturate((static_cast<Int128>(sec_) - earlier.sec_) * 1000000000 +
                           (nsec_ - earlier.nsec_)));
}

Time Time::AddDate(int years, int months, int days) const {
  const Civil c = Clock();
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second,
              c.nanosecond, zone_);
}

std::string Time::FormatDate() const {
  const Civil c = Clock();
  return fmt::format("{}-{:02}-{:02}", FormatYear(c.year), c.month, c.day);
}

std::string Time::FormatLogStamp() const {
  const Civil c = Clock();
  return fmt::format("{}/{:02}/{:02} {:02}:{:02}:{:02}", FormatYear(c.year), c.month, c.day,
                     c.hour, c.minute, c.second);
}

std::string Time::FormatFileStamp() const {
  const Civil c = Clock();
  return fmt::format("{}-{:02}-{:02}_{:02}-{:02}-{:02}", FormatYear(c.year), c.month, c.day,
                     c.hour, c.minute, c.second);
}

std::string Time::FormatClock() const {
  char text[8];
  WriteClock(text);
  return std::string(text, sizeof text);
}

void Time::WriteClock(char* out) const {
  // By hand: the SQLite and MySQL targets store every "time" value of every
  // record in this form.
  std::int64_t days, second;
  SplitDays(AddSat(sec_, Offset()), days, second);
  const int s = static_cast<int>(second);
  const int h = s / 3600, m = s / 60 % 60, sec = s % 60;
  out[0] = static_cast<char>('0' + h / 10);
  out[1] = static_cast<char>('0' + h % 10);
  out[2] = ':';
  out[3] = static_cast<char>('0' + m / 10);
  out[4] = static_cast<char>('0' + m % 10);
  out[5] = ':';
  out[6] = static_cast<char>('0' + sec / 10);
  out[7] = static_cast<char>('0' + sec % 10);
}

namespace {
// ".fraction" without trailing zeros, or nothing for a whole second.
std::string Fraction(int nsec) {
  if (nsec == 0) return {};
  std::string s = fmt::format(".{:09}", nsec);
  while (s.back() == '0') s.pop_back();
  return s;
}
}  // namespace

std::string Time::FormatRFC3339() const {
  const Civil c = Clock();
  const Zone::Info info = ZoneInfo();
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", FormatYear(c.year), c.month, c.day,
                     c.hour, c.minute, c.second, Fraction(c.nanosecond),
                     info.offset == 0 && zone_ == Zone::UTC() ? "Z" : FormatOffset(info.offset, true));
}

std::string Time::String() const {
  const Civil c = Clock();
  const Zone::Info info = ZoneInfo();
  const std::string offset = FormatOffset(info.offset, false);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", FormatYear(c.year), c.month,
                     c.day, c.hour, c.minute, c.second, Fraction(c.nanosecond), offset,
                     info.abbrev.empty() ? offset : info.abbrev);
}

// ---- Parsing -------------------------------------------------------------

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int DaysIn(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

Error BadTime(std::string_view layout, std::string_view text, std::string_view why) {
  return Errorf("parsing time \"{}\" as \"{}\": {}", text, layout, why);
}

// Reads YYYY-MM-DD at the front of text into y, m, d.
Error ReadDate(std::string_view text, std::string_view layout, int& y, int& m, int& d) {
  if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, m) ||
      text[7] != '-' || !Digits(text, 8, 2, d))
    return BadTime(layout, text, "does not match the layout");
  if (m < 1 || m > 12) return BadTime(layout, text, "month out of range");
  if (d < 1 || d > DaysIn(y, m)) return BadTime(layout, text, "day out of range");
  return {};
}

}  // namespace

Result<Time> ParseDate(std::string_view text, Zone zone) {
  constexpr std::string_view kLayout = "YYYY-MM-DD";
  int y, m, d;
  if (text.size() != 10) return {Time(), BadTime(kLayout, text, "does not match the layout")};
  if (Error err = ReadDate(text, kLayout, y, m, d)) return {Time(), err};
  return {Time::Date(y, m, d, 0, 0, 0, 0, zone), {}};
}

Result<Time> ParseRFC3339(std::string_view text) {
  constexpr std::string_view kLayout = "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)";
  auto fail = [&](std::string_view why) { return Result<Time>{Time(), BadTime(kLayout, text, why)}; };
  int y, mo, d, h, mi, s;
  if (Error err = ReadDate(text, kLayout, y, mo, d)) return {Time(), err};
  if (text.size() < 19 || text[10] != 'T' || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s))
    return fail("does not match the layout");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (s > 59) return fail("second out of range");
  size_t pos = 19;
  int nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t digits = 0;
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nsec = nsec * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail("does not match the layout");
    for (size_t i = digits; i < 9; ++i) nsec *= 10;
  }
  std::string_view zone = text.substr(pos);
  if (zone == "Z") return {Time::Date(y, mo, d, h, mi, s, nsec, Zone::UTC()), {}};
  int oh, om;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) ||
      zone[3] != ':' || !Digits(zone, 4, 2, om))
    return fail("does not match the layout");
  if (oh > 23 || om > 59) return fail("time zone offset out of range");
  const int offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  return {Time::Date(y, mo, d, h, mi, s, nsec, Zone::Fixed("", offset)), {}};
}

// ---- Durations -----------------------------------------------------------

std::string FormatDuration(Duration d) {
  const std::int64_t v = d.count();
  if (v == 0) return "0s";
  const bool neg = v < 0;
  // Work on the magnitude as unsigned so that the most negative span is fine.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  std::string out;
  // Writes value / 10^prec with prec decimals, trailing zeros (and the point) dropped.
  auto fraction = [](std::uint64_t value, int prec) {
    std::string digits;
    bool printed = false;
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(value % 10);
      printed = printed || digit != 0;
      if (printed) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    std::string head = std::to_string(value);
    return printed ? head + "." + digits : head;
  };
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    out = fraction(u % 60000000000ULL, 9) + "s";
    u /= 60000000000ULL;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace varndb::timeutil
