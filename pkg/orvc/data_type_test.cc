/*
 * Checks the field data types from the outside: lookup by exact name, then a table of conversions
 * for every type, each run once through convert and again through ConvertInto written over earlier
 * values of every kind, which must agree on value and error. Random plain decimals are compared
 * with strtod for the nearest double, and one datetime with an offset is checked to keep its
 * instant when moved into UTC. In the table a kind of Null marks a case that must fail, and want
 * then holds the exact error text instead of the value's text form.
 */
#include "pkg/orvc/data_type.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace varndb::orvc {
namespace {

using sqldb::ValueKind;

// Any name that is not one of the eight, whether it differs by case or a trailing space, is empty,
// or is "date", falls back to the "string" type rather than failing.
TEST(DataTypeTest, RegistryByExactName) {
  // Each registered type reports the same name it is registered under, so a lookup by that name
  // finds it again.
  for (const char* name : {"boolean", "datetime", "time", "double", "integer", "long", "string", "text"})
    EXPECT_EQ(DataTypeFor(name).Type(), name);
  for (const char* name : {"date", "", "Boolean", "TEXT", "long "})
    EXPECT_EQ(DataTypeFor(name).Type(), "string") << name;
}

// One table drives all conversion cases, so a new case needs only a row; the loop below checks
// both entry points for it.
TEST(DataTypeTest, Conversions) {
  // Unnamed fixed zones print their offset as the zone name, which is why the expected texts read
  // like "+0100 +0100".
  const timeutil::Zone plus1 = timeutil::Zone::Fixed("", 3600);
  const timeutil::Zone minus5 = timeutil::Zone::Fixed("", -5 * 3600);
  // 300 bytes is past the 255-byte limit, so "string" cuts it to 255 x's while "text" keeps all of
  // it.
  const std::string long_text(300, 'x');
  // "é" is two bytes, "€" three and "😀" four; a cut after byte 255 falls
  // inside the last character of each, and goes back to before it.
  const std::string accents = std::string(254, 'a') + "\xC3\xA9" + "b";
  // 253 ASCII bytes plus the three-byte euro sign make 256, so the cut at 255 falls inside it and
  // goes back to 253.
  const std::string euro = std::string(253, 'a') + "\xE2\x82\xAC" + "b";
  // 252 bytes plus four make 256 again, so only the 252 a's remain.
  const std::string emoji = std::string(252, 'a') + "\xF0\x9F\x98\x80" + "b";
  // 251 plus four is exactly 255: the character ends at the limit, so it is kept whole and only
  // the trailing "b" is dropped.
  const std::string emojiEnds = std::string(251, 'a') + "\xF0\x9F\x98\x80" + "b";
  // Not UTF-8 before the cut (a stray continuation byte, a lone surrogate's
  // bytes): cut at 255 bytes as they come.
  const std::string stray = "\x80" + std::string(253, 'a') + "\xC3\xA9";
  // The decoder stops at the first byte here, so no whole character is found and the cut stays at
  // 255 bytes as they come.
  const std::string surrogate = "\xED\xB0\x80" + std::string(251, 'a') + "\xC3\xA9";
  // For a failing case the kind is Null and the value is not examined; the zone is the configured
  // zone handed to the conversion, often left empty.
  const struct {
    const char* type;
    std::string text;
    std::optional<timeutil::Zone> zone;
    ValueKind kind;
    std::string want;  // the value's text form, or the error's text
  } cases[] = {
      {"boolean", "true", {}, ValueKind::Bool, "true"},
      {"boolean", "True", {}, ValueKind::Bool, "false"},
      {"boolean", "1", {}, ValueKind::Bool, "false"},
      {"boolean", "yes", {}, ValueKind::Bool, "false"},
      {"boolean", "", {}, ValueKind::Bool, "false"},
      {"integer", "2147483647", {}, ValueKind::Int32, "2147483647"},
      {"integer", "-2147483648", {}, ValueKind::Int32, "-2147483648"},
      {"integer", "2147483648", {}, ValueKind::Null, "parsing \"2147483648\": value out of range"},
      {"integer", "-2147483649", {}, ValueKind::Null, "parsing \"-2147483649\": value out of range"},
      {"integer", "-0", {}, ValueKind::Int32, "0"},
      {"integer", "+5", {}, ValueKind::Int32, "5"},
      {"integer", "", {}, ValueKind::Int32, "0"},
      {"integer", "1.0", {}, ValueKind::Null, "parsing \"1.0\": invalid syntax"},
      {"integer", " 1", {}, ValueKind::Null, "parsing \" 1\": invalid syntax"},
      {"integer", "+", {}, ValueKind::Null, "parsing \"+\": invalid syntax"},
      {"integer", "+-5", {}, ValueKind::Null, "parsing \"+-5\": invalid syntax"},
      {"long", "9007199254740993", {}, ValueKind::Int64, "9007199254740993"},
      {"long", "-9223372036854775808", {}, ValueKind::Int64, "-9223372036854775808"},
      {"long", "9223372036854775808", {}, ValueKind::Null, "parsing \"9223372036854775808\": value out of range"},
      {"long", "99999999999999999999999", {}, ValueKind::Null, "parsing \"99999999999999999999999\": value out of range"},
      {"long", "1e3", {}, ValueKind::Null, "parsing \"1e3\": invalid syntax"},
      {"long", "999999999999999999", {}, ValueKind::Int64, "999999999999999999"},
      {"long", "-9223372036854775809", {}, ValueKind::Null, "parsing \"-9223372036854775809\": value out of range"},
      {"long", "12345678901234567x", {}, ValueKind::Null, "parsing \"12345678901234567x\": invalid syntax"},
      {"long", "", {}, ValueKind::Int64, "0"},
      {"double", "1.50", {}, ValueKind::Double, "1.5"},
      {"double", "+2.5e3", {}, ValueKind::Double, "2500"},
      {"double", "-0", {}, ValueKind::Double, "-0"},
      {"double", "1e-400", {}, ValueKind::Double, "0"},
      {"double", "", {}, ValueKind::Double, "0"},
      {"double", "1e400", {}, ValueKind::Null, "parsing \"1e400\": value out of range"},
      {"double", "-1e400", {}, ValueKind::Null, "parsing \"-1e400\": value out of range"},
      {"double", "1.5x", {}, ValueKind::Null, "parsing \"1.5x\": invalid syntax"},
      {"double", "--1", {}, ValueKind::Null, "parsing \"--1\": invalid syntax"},
      {"double", "1.2.3", {}, ValueKind::Null, "parsing \"1.2.3\": invalid syntax"},
      {"double", "-.", {}, ValueKind::Null, "parsing \"-.\": invalid syntax"},
      {"double", "-0.0", {}, ValueKind::Double, "-0"},
      {"string", long_text, {}, ValueKind::Text, std::string(255, 'x')},
      {"string", accents, {}, ValueKind::Text, std::string(254, 'a')},
      {"string", euro, {}, ValueKind::Text, std::string(253, 'a')},
      {"string", emoji, {}, ValueKind::Text, std::string(252, 'a')},
      {"string", emojiEnds, {}, ValueKind::Text, emojiEnds.substr(0, 255)},
      {"string", std::string(255, 'a') + "\xC3\xA9", {}, ValueKind::Text, std::string(255, 'a')},
      {"string", stray, {}, ValueKind::Text, stray.substr(0, 255)},
      {"string", surrogate, {}, ValueKind::Text, surrogate.substr(0, 255)},
      {"string", "1.50", {}, ValueKind::Text, "1.50"},
      {"text", long_text, {}, ValueKind::Text, long_text},
      {"datetime", "2024-01-31", {}, ValueKind::Time, "2024-01-31 00:00:00 +0000 UTC"},
      {"datetime", "2024-01-31", plus1, ValueKind::Time, "2024-01-31 01:00:00 +0100 +0100"},
      {"datetime", "2024-01-31", minus5, ValueKind::Time, "2024-01-30 19:00:00 -0500 -0500"},
      {"datetime", "2024-01-31T13:05:09.123+00:00", plus1, ValueKind::Time,
       "2024-01-31 14:05:09.123 +0100 +0100"},
      {"datetime", "2024-01-31T13:05:09.123+02:00", {}, ValueKind::Time,
       "2024-01-31 13:05:09.123 +0200 +0200"},
      {"datetime", "2024-01-31T13:05:09,120-02:30:00", {}, ValueKind::Time,
       "2024-01-31 13:05:09.12 -0230 -0230"},
      {"datetime", "", plus1, ValueKind::Time, "0001-01-01 00:00:00 +0000 UTC"},
      {"datetime", "2024-01-31T13:05:09.123Z", {}, ValueKind::Null,
       "invalid date: 2024-01-31T13:05:09.123Z"},
      {"datetime", "31-01-2024 10:00", {}, ValueKind::Null, "invalid date: 31-01-2024 10:00"},
      {"datetime", "2024-02-30", {}, ValueKind::Null, "parsing time \"2024-02-30\": day out of range"},
      {"datetime", "2024-13-01", {}, ValueKind::Null, "parsing time \"2024-13-01\": month out of range"},
      {"datetime", "2024/01/31", {}, ValueKind::Null,
       "parsing time \"2024/01/31\": not in the form YYYY-MM-DD"},
      {"datetime", "2024-01-31T24:05:09.123+00:00", {}, ValueKind::Null,
       "parsing time \"2024-01-31T24:05:09.123+00:00\": hour out of range"},
      {"datetime", "2024-01-31 13:05:09.123+00:00", {}, ValueKind::Null,
       "parsing time \"2024-01-31 13:05:09.123+00:00\": not in the form YYYY-MM-DDThh:mm:ss.fff±hh:mm"},
      {"datetime", "2024-01-31T13:05:09.123 00:00", {}, ValueKind::Null,
       "parsing time \"2024-01-31T13:05:09.123 00:00\": not in the form YYYY-MM-DDThh:mm:ss.fff±hh:mm"},
      // Leap days, the edges of each part, and bytes that only look close to
      // a digit or a separator.
      {"datetime", "2024-02-29", {}, ValueKind::Time, "2024-02-29 00:00:00 +0000 UTC"},
      {"datetime", "2000-02-29T23:59:59.999+00:00", {}, ValueKind::Time,
       "2000-02-29 23:59:59.999 +0000 +0000"},
      {"datetime", "0000-01-01T00:00:00.000-23:59:59", {}, ValueKind::Time,
       "0000-01-01 00:00:00 -2359 -2359"},
      {"datetime", "9999-12-31T23:59:59.999+23:59", {}, ValueKind::Time,
       "9999-12-31 23:59:59.999 +2359 +2359"},
      {"datetime", "1900-02-29", {}, ValueKind::Null, "parsing time \"1900-02-29\": day out of range"},
      {"datetime", "2023-02-29T00:00:00.000+00:00", {}, ValueKind::Null,
       "parsing time \"2023-02-29T00:00:00.000+00:00\": day out of range"},
      {"datetime", "2024-04-31", {}, ValueKind::Null, "parsing time \"2024-04-31\": day out of range"},
      {"datetime", "2024-00-10", {}, ValueKind::Null, "parsing time \"2024-00-10\": month out of range"},
      {"datetime", "2024-01-00", {}, ValueKind::Null, "parsing time \"2024-01-00\": day out of range"},
      {"datetime", "2024-01-3\xFF", {}, ValueKind::Null,
       "parsing time \"2024-01-3\xFF\": not in the form YYYY-MM-DD"},
      {"datetime", "2024-01-3:", {}, ValueKind::Null, "parsing time \"2024-01-3:\": not in the form YYYY-MM-DD"},
      {"datetime", "2024/01-31", {}, ValueKind::Null, "parsing time \"2024/01-31\": not in the form YYYY-MM-DD"},
      {"datetime", "2024-01-31T13:05:60.123+01:00", {}, ValueKind::Null,
       "parsing time \"2024-01-31T13:05:60.123+01:00\": second out of range"},
      {"datetime", "2024-01-31T13:60:09.123+01:00", {}, ValueKind::Null,
       "parsing time \"2024-01-31T13:60:09.123+01:00\": minute out of range"},
      {"datetime", "2024-01-31T13:05:09.123+24:00", {}, ValueKind::Null,
       "parsing time \"2024-01-31T13:05:09.123+24:00\": time zone offset out of range"},
      {"datetime", "2024-01-31T13:05:09.123+01:60", {}, ValueKind::Null,
       "parsing time \"2024-01-31T13:05:09.123+01:60\": time zone offset out of range"},
      {"datetime", "2024-01-31T13:05:09.123+01:00:60", {}, ValueKind::Null,
       "parsing time \"2024-01-31T13:05:09.123+01:00:60\": time zone offset out of range"},
      {"datetime", "2024-01-31T13:05:09.1\xFA" "3+01:00", {}, ValueKind::Null,
       "parsing time \"2024-01-31T13:05:09.1\xFA" "3+01:00\": not in the form YYYY-MM-DDThh:mm:ss.fff±hh:mm"},
      {"datetime", "2024-01-31T13:05:09.123+01:0/", {}, ValueKind::Null,
       "parsing time \"2024-01-31T13:05:09.123+01:0/\": not in the form YYYY-MM-DDThh:mm:ss.fff±hh:mm"},
      {"datetime", "2024-01-31T13:05:09.123+01;00", {}, ValueKind::Null,
       "parsing time \"2024-01-31T13:05:09.123+01;00\": not in the form YYYY-MM-DDThh:mm:ss.fff±hh:mm"},
      {"datetime", "2024-01-31T13:05:09.123+01:00;00", {}, ValueKind::Null,
       "parsing time \"2024-01-31T13:05:09.123+01:00;00\": not in the form YYYY-MM-DDThh:mm:ss.fff±hh:mm:ss"},
      {"datetime", "2024-01-31T13:05:09.123+01:00:0a", {}, ValueKind::Null,
       "parsing time \"2024-01-31T13:05:09.123+01:00:0a\": not in the form YYYY-MM-DDThh:mm:ss.fff±hh:mm:ss"},
      {"datetime", "2024-13-31T13:05:09.123+01:0x", {}, ValueKind::Null,
       "parsing time \"2024-13-31T13:05:09.123+01:0x\": month out of range"},
      {"datetime", "2024-01-31T25:05:09.123+01:0x", {}, ValueKind::Null,
       "parsing time \"2024-01-31T25:05:09.123+01:0x\": hour out of range"},
      {"time", "23:59:59", {}, ValueKind::Time, "0000-01-01 23:59:59 +0000 UTC"},
      {"time", "1\xFA:00:00", {}, ValueKind::Null, "parsing time \"1\xFA:00:00\": not in the form hh:mm:ss"},
      {"time", "12:00:6/", {}, ValueKind::Null, "parsing time \"12:00:6/\": not in the form hh:mm:ss"},
      {"time", "12:00:60", {}, ValueKind::Null, "parsing time \"12:00:60\": second out of range"},
      {"time", "13:05:09", plus1, ValueKind::Time, "0000-01-01 13:05:09 +0000 UTC"},
      {"time", "", {}, ValueKind::Time, "0001-01-01 00:00:00 +0000 UTC"},
      {"time", "9:05:09", {}, ValueKind::Null, "invalid time: 9:05:09"},
      {"time", "24:00:00", {}, ValueKind::Null, "parsing time \"24:00:00\": hour out of range"},
      {"time", "12:60:00", {}, ValueKind::Null, "parsing time \"12:60:00\": minute out of range"},
      {"time", "12-00-00", {}, ValueKind::Null, "parsing time \"12-00-00\": not in the form hh:mm:ss"},
      {"date", "2024-01-31", {}, ValueKind::Text, "2024-01-31"},
  };
  // A conversion written over a value of any kind, a text with more or less
  // room than the new one among them, gives the same value or error.
  const FieldValue earlier[] = {FieldValue(),
                                FieldValue(true),
                                FieldValue(timeutil::Time::FromUnix(86400, 5, plus1)),
                                FieldValue(2.5),
                                FieldValue(std::int32_t{7}),
                                FieldValue(std::int64_t{-9}),
                                FieldValue("short"),
                                FieldValue(std::string(300, 'y')),
                                FieldValue(std::string(100000, 'z'))};
  // Every case is first converted once through convert, whose value and error become the reference
  // for the ConvertInto runs.
  for (const auto& c : cases) {
    auto [v, err] = DataTypeFor(c.type).convert(c.text, c.zone);
    // Only the first 40 bytes of the text go into the label, so the 300-byte inputs do not flood a
    // failure message.
    const std::string label = std::string(c.type) + " " + c.text.substr(0, 40);
    // Each earlier value, including texts shorter and far longer than the result, must leave no
    // trace in what ConvertInto writes.
    for (const FieldValue& before : earlier) {
      // A fresh copy for every run, so one conversion's leftovers never reach the next earlier
      // value.
      FieldValue out = before;
      const Error into = DataTypeFor(c.type).ConvertInto(c.text, c.zone, out);
      const std::string over = label + " over " + sqldb::String(before).substr(0, 10);
      // Errors must match exactly, an empty text on both sides meaning success on both.
      EXPECT_EQ(into.Text(), err.Text()) << over;
      // On an error out holds no meaningful value, so the value is compared only when the
      // conversion succeeded.
      if (!into) {
        EXPECT_EQ(out, v) << over << ": " << sqldb::String(out).substr(0, 40);
      }
    }
    // For expected failures only the error text is checked; the value has no meaning then.
    if (c.kind == ValueKind::Null) {
      EXPECT_EQ(err.Text(), c.want) << label;
      continue;
    }
    // ASSERT returns from the whole test at the first unexpected error, skipping the rows after
    // it.
    ASSERT_FALSE(err) << label << ": " << err.Text();
    EXPECT_EQ(v.Kind(), c.kind) << label;
    // The value is compared through its text form; for example "1.50" as a double prints as "1.5".
    EXPECT_EQ(sqldb::String(v), c.want) << label;
  }
}

// Plain decimals take a shorter way than other numbers; both give the
// nearest double.
TEST(DataTypeTest, DoublesAreTheNearestValue) {
  // Every text here is a plain decimal with an optional minus sign, never an exponent.
  const DataType& type = DataTypeFor("double");
  // A fixed seed gives the same 20000 texts on every run, so a failure can be reproduced.
  std::mt19937_64 rng(14);
  for (int i = 0; i < 20000; ++i) {
    // One to 18 digits; the digit count is drawn first, then the sign, then where the point goes.
    const int digits = 1 + static_cast<int>(rng() % 18);
    std::string text = rng() % 2 ? "-" : "";
    // The point goes before digit number point; when point is 0 or equals digits it is never
    // written, so no text starts or ends with a dot, e.g. digits 3 and point 1 give "d.dd".
    const int point = static_cast<int>(rng() % static_cast<std::uint64_t>(digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    auto [v, err] = type.convert(text, {});
    ASSERT_FALSE(err) << text << ": " << err.Text();
    // strtod serves as the reference for the nearest double, and the values must match exactly,
    // not just come close.
    EXPECT_EQ(v.AsDouble(), std::strtod(text.c_str(), nullptr)) << text;
  }
}

// The configured zone must change only how the instant is shown, never the instant itself.
TEST(DataTypeTest, DateTimeKeepsTheInstant) {
  auto [v, err] = DataTypeFor("datetime").convert("2024-01-31T13:05:09.123+01:00",
                                                  timeutil::Zone::UTC());
  ASSERT_FALSE(err);
  // 13:05:09 at +01:00 is 12:05:09 UTC; 2024-01-31 is day 19753 since 1970, so 19753 * 86400 +
  // 43509 = 1706702709.
  EXPECT_EQ(v.AsTime().Unix(), 1706702709);
  // The three fraction digits are milliseconds, scaled by 1000000: 123 becomes 123000000
  // nanoseconds.
  EXPECT_EQ(v.AsTime().Nanosecond(), 123000000);
  // With a configured zone the parsed offset no longer serves as the zone; the value is moved into
  // UTC.
  EXPECT_EQ(v.AsTime().Location(), timeutil::Zone::UTC());
}

}  // namespace
}  // namespace varndb::orvc
