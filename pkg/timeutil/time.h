// Time, Zone and Duration: instants with their time zone, calendar arithmetic
// and the text forms the tool prints.
//
// A Zone is a small handle to a zone that lives for the whole process: "UTC",
// "Local", a named zone of the system's zone database, or a fixed offset.
// Time and Zone are immutable values; any thread may copy and read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace varndb::timeutil {

/// A span of time in nanoseconds (about ±292 years).
using Duration = std::chrono::nanoseconds;

/// The text form of a span: 0s, 950ms, 1.5µs, 45s, 5m0s, 1h0m3s, 2m3.456s, -2s.
std::string FormatDuration(Duration d);

/// Seconds since 1970-01-01 00:00:00 UTC, any year.
using SysSeconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

class Zone {
 public:
  /// What a zone says about one instant.
  struct Info {
    int offset = 0;      // seconds east of UTC
    std::string abbrev;  // may be empty for a fixed zone without a name
  };

  /// UTC.
  Zone();
  static Zone UTC();
  /// The local zone as the platform defines it: with TZ unset the zone of
  /// /etc/localtime (UTC without it), with TZ empty UTC, otherwise the zone
  /// or rule that TZ names. Read once, when it is first used.
  static Zone Local();
  /// A zone with a fixed offset in seconds east of UTC; the name is also its
  /// abbreviation and may be empty.
  static Zone Fixed(std::string_view name, int offset_seconds);

  /// The name the zone was loaded by: "UTC", "Local", "Europe/Amsterdam", or a
  /// fixed zone's name.
  const std::string& Name() const;

  /// The offset and abbreviation in force at an instant.
  Info At(SysSeconds t) const;
  /// Only the offset of At, without copying the abbreviation.
  int OffsetAt(SysSeconds t) const;

  /// The instant at which the zone's clock shows the given local time, given as
  /// seconds since 1970-01-01 00:00:00 of that clock. A clock time skipped by a
  /// transition is read with the offset before it; a repeated one takes the
  /// earlier instant.
  SysSeconds FromLocal(std::int64_t local_seconds) const;

  friend bool operator==(const Zone& a, const Zone& b) { return a.impl_ == b.impl_; }

  struct Impl;

 private:
  explicit Zone(const Impl* impl) : impl_(impl) {}
  friend Result<Zone> LoadZone(std::string_view name);
  const Impl* impl_;
};

/// The zone of that name: "" and "UTC" give UTC, "Local" the local zone, any
/// other name the system's zone database. An unknown name fails with
/// "unknown time zone NAME".
Result<Zone> LoadZone(std::string_view name);

/// The calendar date and clock of an instant in some zone.
struct Civil {
  std::int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

class Time {
 public:
  /// The zero time: 0001-01-01 00:00:00 UTC.
  Time();

  static Time Now();

  /// The instant whose clock in the zone shows the given date and time. Values
  /// out of their usual range are normalised (month 13 is January of the next
  /// year, day 0 the last day of the month before, and so on).
  static Time Date(std::int64_t year, int month, int day, int hour, int minute, int second,
                   int nanosecond, Zone zone);

  /// The instant of seconds and nanoseconds since 1970-01-01 00:00:00 UTC, in a zone.
  static Time FromUnix(std::int64_t seconds, std::int64_t nanoseconds, Zone zone);

  /// The same instant in another zone.
  Time In(Zone zone) const;
  Time UTC() const { return In(Zone::UTC()); }
  Zone Location() const { return zone_; }

  std::int64_t Unix() const { return sec_; }
  int Nanosecond() const { return nsec_; }
  bool IsZero() const;

  /// Date and clock in the time's own zone.
  Civil Clock() const;
  /// Offset (seconds east of UTC) and abbreviation in the time's own zone.
  Zone::Info ZoneInfo() const;
  /// Only the offset of ZoneInfo.
  int Offset() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;
  /// Adds years, months and days to the date, keeping the clock, then
  /// normalises as Date does (2024-01-31 plus one month is 2024-03-02).
  Time AddDate(int years, int months, int days) const;

  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  /// YYYY-MM-DD in the own zone.
  std::string FormatDate() const;
  /// YYYY/MM/DD hh:mm:ss in the own zone.
  std::string FormatLogStamp() const;
  /// YYYY-MM-DD_hh-mm-ss in the own zone (file names).
  std::string FormatFileStamp() const;
  /// hh:mm:ss in the own zone.
  std::string FormatClock() const;
  /// The same eight characters, written to out.
  void WriteClock(char* out) const;
  /// RFC 3339 with the fraction of a second when not zero: 2024-03-05T10:00:00.5+01:00 (Z for UTC).
  std::string FormatRFC3339() const;
  /// The default text form: "2006-01-02 15:04:05.999999999 -0700 MST", the
  /// fraction only when not zero and without trailing zeros; the offset again in
  /// place of the abbreviation when the zone has none.
  std::string String() const;

 private:
  Time(std::int64_t sec, int nsec, Zone zone) : sec_(sec), nsec_(nsec), zone_(zone) {}
  std::int64_t sec_;  // since 1970-01-01 00:00:00 UTC
  int nsec_;          // 0..999999999
  Zone zone_;
};

/// The days from 1970-01-01 to a date of the proleptic Gregorian calendar
/// (month 1..12), any year. Linear in the day, which may lie outside 1..31:
/// day 0 is the last day of the month before, day 32 a day of the month
/// after. Inline: parsers call it per value.
inline std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  // The day of the year (from March) of the month's first day, 0..337.
  const int firstOfMonth = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  std::int64_t days;
  if (y >= 0 && y < 1000000) {
    // The years of every date text, in cheaper unsigned arithmetic.
    const auto uy = static_cast<std::uint32_t>(y);
    const std::uint32_t era = uy / 400;
    const std::uint32_t yoe = uy - era * 400;
    const std::uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + static_cast<std::uint32_t>(firstOfMonth);
    days = static_cast<std::int64_t>(era) * 146097 + doe;
  } else {
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + firstOfMonth;
  }
  return days + (d - 1) - 719468;
}

/// The seconds of a calendar day (no leap seconds).
inline constexpr std::int64_t kSecondsPerDay = 86400;

/// Splits a count of seconds since 1970-01-01 00:00:00 of some clock into
/// the day since then (floored) and the second within that day, 0..86399;
/// without days * kSecondsPerDay, which leaves the 64-bit range at its ends.
inline void SplitDays(std::int64_t seconds, std::int64_t& days, std::int64_t& second) {
  days = seconds / kSecondsPerDay;
  second = seconds % kSecondsPerDay;
  if (second < 0) {
    second += kSecondsPerDay;
    --days;
  }
}

/// Parses YYYY-MM-DD as midnight of that date in the zone. Errors name the text.
Result<Time> ParseDate(std::string_view text, Zone zone);

/// Parses an RFC 3339 date-time (YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)); a
/// "Z" gives UTC, an offset a fixed zone without a name.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace varndb::timeutil
