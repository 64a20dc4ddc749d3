/*
 * Tests of the time package: the text form of durations, saturating arithmetic at the ends of the
 * range, loading zones and their offsets, day counts from civil dates, the text forms of times and
 * clocks, calendar normalisation, and parsing of dates and RFC 3339 stamps. Each test builds times
 * with Time::Date or Time::FromUnix in a named or fixed zone. It then checks their text forms, or
 * the order and differences of the results.
 */
#include "pkg/timeutil/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace varndb::timeutil {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// As the cases show, spans under a second keep their unit and add a decimal fraction. Spans of a
// minute or more print every smaller unit down to seconds, even when it is zero. The most negative
// count prints in full instead of wrapping.
TEST(DurationTest, TextForms) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(950), "950ms"},
      {nanoseconds(1234567), "1.234567ms"},
      {seconds(1), "1s"},
      {seconds(45), "45s"},
      {minutes(5), "5m0s"},
      {hours(1) + seconds(3), "1h0m3s"},
      {minutes(2) + milliseconds(3456), "2m3.456s"},
      {hours(30), "30h0m0s"},
      {-seconds(2), "-2s"},
      {-milliseconds(5), "-5ms"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // Streaming want names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// Spans beyond about 292 years, and times beyond any calendar, stop at the
// ends of their range instead of wrapping round to the other side.
TEST(TimeTest, ArithmeticSaturates) {
  const Time now = Time::Date(2026, 6, 1, 12, 0, 0, 0, Zone::UTC());
  const Time last = Time::Date(9999, 12, 31, 23, 59, 59, 0, Zone::UTC());
  // The span from 2026 to 9999 is far more than a Duration can hold, so it clamps to
  // Duration::max, and the reverse difference clamps to Duration::min.
  EXPECT_EQ(last.Sub(now), Duration::max());
  EXPECT_EQ(now.Sub(last), Duration::min());
  EXPECT_EQ(Time().Sub(now), Duration::min()) << "the zero time, year 1";
  // A span well within range still comes back exactly.
  EXPECT_EQ(now.Sub(now.Add(-hours(24))), hours(24));

  // Adding the largest span must move forward, not wrap into the past, and subtracting the start
  // from that sum gives the largest span again.
  EXPECT_TRUE(now.Add(Duration::max()).After(now));
  EXPECT_TRUE(now.Add(Duration::min()).Before(now));
  EXPECT_EQ(now.Add(Duration::max()).Sub(now), Duration::max());

  // far is the last whole second of the seconds range plus a fraction, so adding to it must not
  // carry into negative seconds.
  const Time far = Time::FromUnix(INT64_MAX, 999'999'999, Zone::UTC());
  EXPECT_FALSE(far.Add(seconds(5)).Before(far));
  // Two seconds given as nanoseconds on top of the last second must normalise without wrapping
  // below far.
  EXPECT_FALSE(Time::FromUnix(INT64_MAX, 2'000'000'000, Zone::UTC()).Before(far));
  EXPECT_TRUE(Time::FromUnix(INT64_MIN, -1, Zone::UTC()).Before(now));

  // Years near half the 64-bit range, in a zone with rules, must still order after year 9999 and
  // before the zero time.
  auto [ams, err] = LoadZone("Europe/Amsterdam");
  ASSERT_FALSE(err);
  const Time huge = Time::Date(INT64_MAX / 2, 1, 1, 0, 0, 0, 0, ams);
  EXPECT_TRUE(huge.After(last));
  EXPECT_TRUE(Time::Date(-(INT64_MAX / 2), 1, 1, 0, 0, 0, 0, ams).Before(Time()));
  EXPECT_GT(huge.Clock().year, 9999);
  // far seen in Amsterdam keeps a year beyond 9999 after the offset is applied.
  EXPECT_TRUE(far.In(ams).Clock().year > 9999);
}

TEST(ZoneTest, LoadsNamedZonesAndRejectsUnknown) {
  auto [ams, err] = LoadZone("Europe/Amsterdam");
  ASSERT_FALSE(err);
  EXPECT_EQ(ams.Name(), "Europe/Amsterdam");
  const Time winter = Time::Date(2024, 1, 15, 12, 0, 0, 0, ams);
  // Amsterdam's winter offset is one hour ahead, so noon there is 11:00 UTC.
  EXPECT_EQ(winter.String(), "2024-01-15 12:00:00 +0100 CET");
  EXPECT_EQ(winter.UTC().String(), "2024-01-15 11:00:00 +0000 UTC");
  EXPECT_EQ(Time::Date(2024, 7, 1, 0, 0, 0, 0, ams).String(), "2024-07-01 00:00:00 +0200 CEST");
  // 02:30 does not exist on the spring-forward day; it is read with the winter offset.
  EXPECT_EQ(Time::Date(2024, 3, 31, 2, 30, 0, 0, ams).String(), "2024-03-31 03:30:00 +0200 CEST");

  // An unknown name fails with the name in the message; the empty name and "UTC" both give the UTC
  // zone itself, and "Local" keeps its name.
  auto [none, err2] = LoadZone("Mars/Olympus");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Text(), "unknown time zone Mars/Olympus");
  EXPECT_EQ(LoadZone("").value, Zone::UTC());
  EXPECT_EQ(LoadZone("UTC").value, Zone::UTC());
  EXPECT_EQ(LoadZone("Local").value.Name(), "Local");
}

// The zero Time is the start of year 1 in UTC. Year 0 prints with four digits, and stepping back a
// day from 1753-01-01 gives 1752-12-31.
TEST(TimeTest, ZeroAndExtremeYears) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Time::Date(0, 1, 1, 13, 5, 9, 0, Zone::UTC()).String(), "0000-01-01 13:05:09 +0000 UTC");
  EXPECT_EQ(Time::Date(1753, 1, 1, 0, 0, 0, 0, Zone::UTC()).AddDate(0, 0, -1).FormatDate(), "1752-12-31");
}

// Day after day, across the years that take the short way (0 to 999999 once
// January and February count to the year before) and those around them.
TEST(TimeTest, DaysFromCivilCountsEveryDay) {
  // Fixed points: the Unix epoch is day 0, 2000-03-01 is day 11017, and 0000-03-01 is day -719468.
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(0, 3, 1), -719468);
  // Days outside the month count on from its first day, both in the years of
  // the short way and beyond them.
  struct {
    std::int64_t y;
    int m, d;
    std::int64_t want;
  } beyond[] = {
      {2000, 3, 0, 11016},
      {2000, 1, 0, 10956},
      {2000, 3, -30, 10986},
      {2000, 2, 30, 11017},
      {1970, 12, 32, 365},
      {0, 3, 0, -719469},
      {0, 1, 0, -719529},
      {-1, 3, 0, -719835},
      {999999, 12, 32, 364522972},
      {1000000, 1, 0, 364522971},
      {1000000, 3, 0, 364523031},
  };
  // Day 0 is the last day of the month before, and day 32 of December is 1 January of the next
  // year. So 2000-03-00 is 2000-02-29, one day before 11017, and 1970-12-32 is day 365.
  for (const auto& c : beyond) {
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
  }
  // Month lengths under the Gregorian leap rule, worked out apart from the code under test.
  auto days_in = [](std::int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
  };
  // Each run covers 1604 years, more than four 400-year cycles, so every leap pattern comes up.
  // The starts put runs across year 0, across the 1600 and 1700 century rules, and across 999999
  // into 1000000. Each date must be exactly one more than the one before.
  for (const std::int64_t from : {std::int64_t{-802}, std::int64_t{1599}, std::int64_t{999198}}) {
    std::int64_t want = DaysFromCivil(from, 1, 1);
    for (std::int64_t y = from; y < from + 1604; ++y) {
      for (int m = 1; m <= 12; ++m) {
        for (int d = 1; d <= days_in(y, m); ++d) {
          ASSERT_EQ(DaysFromCivil(y, m, d), want) << y << "-" << m << "-" << d;
          ++want;
        }
      }
    }
  }
}

// A fixed zone with an empty name prints its offset where the name goes, and fractions of a second
// print without trailing zeros.
TEST(TimeTest, DefaultTextForm) {
  const Zone plus1 = Zone::Fixed("", 3600);
  EXPECT_EQ(Time::Date(2024, 3, 5, 0, 30, 0, 0, plus1).String(), "2024-03-05 00:30:00 +0100 +0100");
  EXPECT_EQ(Time::Date(2024, 3, 5, 0, 30, 0, 120000000, Zone::Fixed("XYZ", -5 * 3600 - 1800)).String(),
            "2024-03-05 00:30:00.12 -0530 XYZ");
  const Time t = Time::Date(2024, 3, 5, 0, 30, 0, 0, plus1);
  EXPECT_EQ(t.FormatDate(), "2024-03-05");
  // 00:30 at +01:00 is 23:30 the day before in UTC, so the date moves back.
  EXPECT_EQ(t.UTC().FormatDate(), "2024-03-04");
  EXPECT_EQ(t.FormatLogStamp(), "2024/03/05 00:30:00");
  EXPECT_EQ(t.FormatFileStamp(), "2024-03-05_00-30-00");
  EXPECT_EQ(t.FormatRFC3339(), "2024-03-05T00:30:00+01:00");
  // In UTC the RFC 3339 offset is written as Z.
  EXPECT_EQ(t.UTC().FormatRFC3339(), "2024-03-04T23:30:00Z");
}

// 31 January plus one month is 31 February, which normalises to 2 March in the leap year 2024.
// Month 13, day 0 becomes 31 December in the same way.
TEST(TimeTest, CalendarArithmeticNormalises) {
  const Zone utc = Zone::UTC();
  EXPECT_EQ(Time::Date(2024, 1, 31, 0, 0, 0, 0, utc).AddDate(0, 1, 0).FormatDate(), "2024-03-02");
  EXPECT_EQ(Time::Date(2023, 12, 31, 0, 0, 0, 0, utc).AddDate(0, 0, 1).FormatDate(), "2024-01-01");
  EXPECT_EQ(Time::Date(2024, 13, 0, 0, 0, 0, 0, utc).FormatDate(), "2024-12-31");
  EXPECT_EQ(Time::Date(2024, 3, 1, 0, 0, 0, 0, utc).AddDate(0, 0, -1).FormatDate(), "2024-02-29");
  const Time a = Time::Date(2024, 1, 1, 0, 0, 0, 0, utc);
  const Time b = a.Add(seconds(90) + nanoseconds(5));
  EXPECT_EQ(b.Sub(a), seconds(90) + nanoseconds(5));
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  // Equal compares instants, so the same moment seen in another zone is equal.
  EXPECT_TRUE(a.Equal(a.In(Zone::Fixed("", 7200))));
}

TEST(TimeTest, ClockTextInTheOwnZone) {
  const Zone minus = Zone::Fixed("", -(9 * 3600 + 30 * 60 + 15));
  const Zone plus14 = Zone::Fixed("", 14 * 3600);
  // Midnight UTC in a zone 9h30m15s behind reads 14:29:45 on the day before. 10:00 UTC at +14
  // reads midnight of the next day, and Unix second -1 reads 23:59:59.
  const struct {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "00:00:00"},
      {Time::Date(0, 1, 1, 13, 5, 9, 0, Zone::UTC()), "13:05:09"},
      {Time::Date(2024, 1, 1, 23, 59, 59, 999999999, Zone::UTC()), "23:59:59"},
      {Time::Date(2024, 1, 1, 0, 0, 0, 0, Zone::UTC()).In(minus), "14:29:45"},
      {Time::Date(2024, 1, 1, 10, 0, 0, 0, Zone::UTC()).In(plus14), "00:00:00"},
      {Time::FromUnix(-1, 0, Zone::UTC()), "23:59:59"},
      {Time::Date(-50, 6, 1, 7, 8, 9, 0, minus), "07:08:09"},
      // The ends of the range of seconds, where a day's count of seconds
      // leaves the 64-bit range (the sanitizer build catches that).
      {Time::FromUnix(INT64_MIN, 0, Zone::UTC()), "08:29:52"},
      {Time::FromUnix(INT64_MAX, 0, Zone::UTC()), "15:30:07"},
      {Time::FromUnix(INT64_MIN, 0, Zone::Fixed("", 3600)), "09:29:52"},
      {Time::FromUnix(INT64_MAX, 0, plus14), "15:30:07"},  // the local clock saturates
  };
  // FormatClock and Clock are checked against one want so they cannot drift apart.
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatClock(), c.want) << c.want;
    const Civil civil = c.t.Clock();
    EXPECT_EQ(fmt::format("{:02}:{:02}:{:02}", civil.hour, civil.minute, civil.second), c.want);
  }
}

// ParseDate needs exactly YYYY-MM-DD on a real calendar day. ParseRFC3339 needs the T, an hour
// below 24, and an offset given as Z or with a colon.
TEST(ParseTest, DatesAndRFC3339) {
  auto [d, err] = ParseDate("2024-02-29", Zone::UTC());
  ASSERT_FALSE(err);
  EXPECT_EQ(d.String(), "2024-02-29 00:00:00 +0000 UTC");
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "20240101", ""}) {
    EXPECT_TRUE(ParseDate(bad, Zone::UTC()).err) << bad;
  }
  auto [t, err2] = ParseRFC3339("2024-03-05T23:30:00.5-02:00");
  ASSERT_FALSE(err2);
  EXPECT_EQ(t.String(), "2024-03-05 23:30:00.5 -0200 -0200");
  // 23:30 at -02:00 is 01:30 on the next day in UTC.
  EXPECT_EQ(t.UTC().FormatDate(), "2024-03-06");
  EXPECT_EQ(ParseRFC3339("2024-03-05T10:00:00Z").value.String(), "2024-03-05 10:00:00 +0000 UTC");
  for (const char* bad : {"2024-03-05", "2024-03-05T10:00:00", "2024-03-05 10:00:00Z",
                          "2024-03-05T24:00:00Z", "2024-03-05T10:00:00+0100"}) {
    EXPECT_TRUE(ParseRFC3339(bad).err) << bad;
  }
}

}  // namespace
}  // namespace varndb::timeutil
