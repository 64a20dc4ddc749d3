/*
 * Tests Database::Validate for the mysql, sqlite3 and mssql targets: the field count check, the
 * rewriting of time-of-day values, and the replacement of dates before the SQL Server bound.
 * Validate changes the object's Values in place and returns its errors, so each test builds an
 * orvc::Object by hand, calls Validate, then compares both the error texts and the values left
 * behind. The SQLite test also binds the rewritten values to one prepared INSERT and reads back
 * what SQLite stored, with its storage class.
 */
#include <gtest/gtest.h>

#include "cmd/varndb/database.h"
#include "pkg/sqldb/db.h"
#include "pkg/sqldb/test_env.h"

namespace varndb {
namespace {

using orvc::FieldValue;
using timeutil::Time;
using timeutil::Zone;

// Builds a UTC instant with zero nanoseconds; the tests pass year 0 for time-of-day inputs.
Time UTC(std::int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return Time::Date(y, mo, d, h, mi, s, 0, Zone::UTC());
}

// Reduces errors to their texts so whole lists compare with EXPECT_EQ and print readably on
// failure.
std::vector<std::string> Texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Text());
  return out;
}

// The resource is always named "person", which is why every expected message says "person object"
// or "(person ...)".
orvc::Resource Resource(std::vector<orvc::Field> fields) {
  orvc::Resource r;
  r.Name = "person";
  r.Fields = std::move(fields);
  return r;
}

// The object has 2 values for 3 fields; each target reports the mismatch in its own wording, MSSQL
// capitalised and ending with a full stop.
TEST(ValidateTest, FieldCountIsCheckedFirstAndNothingChanges) {
  const auto r = Resource({{"id", "long"}, {"at", "time"}, {"x", "string"}});
  const Time clock = UTC(0, 1, 1, 13, 5, 9);
  const struct {
    const Database& db;
    const char* want;
  } cases[] = {
      {mysql(), "validation error for person object. Expected 3 fields, but was 2"},
      {sqlite3(), "validation error for person object. Expected 3 fields, but was 2"},
      {mssql(), "Validation error for person object. Expected 3 fields, but was 2."},
  };
  for (const auto& c : cases) {
    orvc::Object o{{FieldValue(std::int64_t{1}), FieldValue(clock)}, {}};
    EXPECT_EQ(Texts(c.db.Validate(r, o)), std::vector<std::string>{c.want});
    // The time at index 1 comes out unchanged, so the count check ends Validate before any value
    // is converted.
    EXPECT_EQ(o.Values[1], FieldValue(clock));
  }
}

TEST(ValidateTest, MySQLAndSQLiteWriteTimesOfDayAsText) {
  const auto r = Resource({{"at", "time"}, {"when", "datetime"}, {"t2", "time"}, {"n", "integer"}});
  const Time early = UTC(1700, 3, 1);
  for (const Database* db : {static_cast<const Database*>(new mysql()), static_cast<const Database*>(new sqlite3())}) {
    // A fraction of .999 seconds and a +01:00 zone: the expected "13:05:09" shows the fraction is
    // dropped, not rounded, and the zone's own wall clock is kept rather than converted to UTC.
    orvc::Object o{{FieldValue(Time::Date(0, 1, 1, 13, 5, 9, 999000000, Zone::Fixed("", 3600))), FieldValue(early),
                    FieldValue(), FieldValue(std::int32_t{5})},
                   {}};
    EXPECT_TRUE(db->Validate(r, o).empty());
    EXPECT_EQ(o.Values[0], FieldValue("13:05:09"));
    // The year 1700 is no problem for these targets: only MSSQL has a lower bound.
    EXPECT_EQ(o.Values[1], FieldValue(early));  // a datetime is never changed
    EXPECT_TRUE(o.Values[2].IsNull());
    EXPECT_EQ(o.Values[3], FieldValue(std::int32_t{5}));
    delete db;
  }
}

TEST(ValidateTest, SQLiteStoresEachTimeOfDayAsItsClock) {
  // One statement and one record used again and again, as a job uses them:
  // each row must hold its own clock, whatever the record held before.
  const auto r = Resource({{"t", "time"}, {"when", "datetime"}, {"s", "string"}});
  // A failed zone load records a test failure, but the lambda still returns z and the test goes
  // on.
  const Zone amsterdam = [] {
    auto [z, err] = timeutil::LoadZone("Europe/Amsterdam");
    EXPECT_FALSE(err);
    return z;
  }();
  const struct {
    FieldValue in;
    const char* want;
  } cases[] = {
      {FieldValue(UTC(0, 1, 1)), "00:00:00"},  // midnight
      {FieldValue(UTC(0, 1, 1, 23, 59, 59)), "23:59:59"},
      {FieldValue(Time::Date(0, 1, 1, 23, 59, 59, 999999999, Zone::UTC())), "23:59:59"},
      {FieldValue(Time::Date(0, 1, 1, 0, 0, 0, 1, Zone::UTC())), "00:00:00"},
      {FieldValue(Time()), "00:00:00"},  // year 1
      {FieldValue(UTC(9999, 12, 31, 12, 34, 56)), "12:34:56"},
      {FieldValue(UTC(1969, 12, 31, 23, 59, 58)), "23:59:58"},
      {FieldValue(Time::Date(0, 1, 1, 8, 0, 0, 0, Zone::Fixed("", 14 * 3600))), "08:00:00"},
      {FieldValue(Time::Date(0, 1, 1, 8, 0, 0, 0, Zone::Fixed("", -(12 * 3600 + 30 * 60)))), "08:00:00"},
      {FieldValue(Time::Date(0, 1, 1, 8, 0, 0, 0, Zone::Fixed("", 14 * 3600)).UTC()), "18:00:00"},
      {FieldValue(Time::Date(2024, 3, 31, 3, 0, 0, 0, amsterdam)), "03:00:00"},
      {FieldValue(), ""},  // null stays null
      {FieldValue("08:00"), "08:00"},  // a text stays as it is
  };
  sqldb::testenv::TempDir dir;
  auto [db, err] = sqldb::DB::Open("sqlite3", dir.path() + "/clock.db");
  ASSERT_FALSE(err);
  // Columns declared TIME, DATETIME and TEXT; typeof later shows how SQLite actually kept each
  // value.
  ASSERT_FALSE(db.Exec("CREATE TABLE clock(i INTEGER PRIMARY KEY, t TIME, w DATETIME, s TEXT)").err);
  auto [tx, terr] = db.Begin();
  ASSERT_FALSE(terr);
  auto [stmt, perr] = tx.Prepare("INSERT INTO clock(t, w, s) VALUES (?, ?, ?)");
  ASSERT_FALSE(perr);
  orvc::Object o;
  for (const auto& c : cases) {
    // All three slots are overwritten each round, so rows differ only by the input time and any
    // leftover from the previous case would have to come from Validate itself.
    o.Values.resize(3);
    o.Values[0] = c.in;
    o.Values[1] = FieldValue(UTC(2024, 5, 6, 7, 8, 9));
    o.Values[2].SetText(std::string(300, 's'));
    EXPECT_TRUE(sqlite3().Validate(r, o).empty());
    EXPECT_EQ(o.Values[1], FieldValue(UTC(2024, 5, 6, 7, 8, 9)));  // a datetime is never changed
    ASSERT_FALSE(stmt.Exec(o.Values).err);
  }
  ASSERT_FALSE(tx.Commit());
  // coalesce turns a stored null into '' so its row reads "|null"; every other row must read
  // "|text", including the untouched "08:00".
  auto [rows, qerr] = db.Query("SELECT coalesce(t, '') || '|' || typeof(t) FROM clock ORDER BY i");
  ASSERT_FALSE(qerr);
  std::vector<std::string> got, want;
  while (rows.Next()) got.push_back(rows.Text(0).value);
  for (const auto& c : cases) want.push_back(std::string(c.want) + (c.in.IsNull() ? "|null" : "|text"));
  EXPECT_EQ(got, want);
}

// The bound is 1753-01-01 00:00 UTC: the bound itself passes, one second earlier is reported, and
// 00:30 at +01:00 is 23:30 UTC the day before, so it is reported while the message shows the value
// in its own zone.
TEST(ValidateTest, MSSQLReplacesDatesBeforeTheBound) {
  const auto r = Resource({{"id", "long"}, {"born", "datetime"}, {"d", "date"}, {"s", "datetime"}});
  const Time epoch = UTC(1970, 1, 1);
  const Zone east = Zone::Fixed("CET", 3600);
  const struct {
    FieldValue born;
    bool reported;
    std::string shown;
  } cases[] = {
      {FieldValue(UTC(1700, 3, 1)), true, "1700-03-01 00:00:00 +0000 UTC"},
      {FieldValue(UTC(1753, 1, 1)), false, ""},
      {FieldValue(UTC(1753, 1, 1).Add(-std::chrono::seconds(1))), true, "1752-12-31 23:59:59 +0000 UTC"},
      {FieldValue(Time::Date(1753, 1, 1, 0, 30, 0, 0, east)), true, "1753-01-01 00:30:00 +0100 CET"},
      {FieldValue(Time()), true, "0001-01-01 00:00:00 +0000 UTC"},
      {FieldValue(), false, ""},
      {FieldValue("1600-01-01"), false, ""},
  };
  for (const auto& c : cases) {
    // The first field, id 42, supplies the "(person id 42)" label that ends each message.
    orvc::Object o{{FieldValue(std::int64_t{42}), c.born, FieldValue("1600-01-01"), FieldValue(UTC(2024, 1, 1))}, {}};
    const auto errs = Texts(mssql().Validate(r, o));
    if (c.reported) {
      EXPECT_EQ(errs, std::vector<std::string>{"invalid born value (" + c.shown +
                                               "), dates before 1753 are not supported by MSSQL (person id 42)"});
      // A reported value is replaced by the Unix epoch, 1970-01-01 UTC.
      EXPECT_EQ(o.Values[1], FieldValue(epoch));
    } else {
      // The streamed errs[0] is evaluated only when the expectation fails, that is, when errs
      // holds an element.
      EXPECT_TRUE(errs.empty()) << errs[0];
      EXPECT_EQ(o.Values[1], c.born);
    }
    EXPECT_EQ(o.Values[2], FieldValue("1600-01-01"));  // date fields carry text
  }
}

// The second message is labelled with a 1970-01-01 value: the label is built from the values as
// they stand after the first replacement.
TEST(ValidateTest, MSSQLTwoEarlyDatesShowTheReplacedFirstValue) {
  const auto r = Resource({{"a", "datetime"}, {"b", "date"}, {"t", "time"}});
  orvc::Object o{{FieldValue(UTC(1600, 1, 1)), FieldValue(UTC(1500, 6, 1)), FieldValue(Time())}, {}};
  EXPECT_EQ(Texts(mssql().Validate(r, o)),
            (std::vector<std::string>{
                "invalid a value (1600-01-01 00:00:00 +0000 UTC), dates before 1753 are not supported by MSSQL "
                "(person a 1600-01-01 00:00:00 +0000 UTC)",
                "invalid b value (1500-06-01 00:00:00 +0000 UTC), dates before 1753 are not supported by MSSQL "
                "(person a 1970-01-01 00:00:00 +0000 UTC)"}));
  // A zero Time() in a time field is moved to 2000-01-01 without an error, unlike the same value
  // in a datetime field.
  EXPECT_EQ(o.Values[2], FieldValue(UTC(2000, 1, 1)));  // the zero time of day, without an error
}

// MSSQL keeps the wall clock of a time of day and sets the date to 2000-01-01: 08:00 at +02:00
// becomes 08:00 UTC, and 13:05:09.9 becomes 13:05:09; nulls and texts pass unchanged.
TEST(ValidateTest, MSSQLMovesTimesOfDayTo2000) {
  const auto r = Resource({{"t", "time"}});
  const struct {
    FieldValue in, want;
  } cases[] = {
      {FieldValue(UTC(0, 1, 1, 23, 59, 59)), FieldValue(UTC(2000, 1, 1, 23, 59, 59))},
      {FieldValue(UTC(0, 1, 1, 13, 5, 9).Add(std::chrono::milliseconds(900))), FieldValue(UTC(2000, 1, 1, 13, 5, 9))},
      {FieldValue(Time::Date(0, 1, 1, 8, 0, 0, 0, Zone::Fixed("X", 7200))), FieldValue(UTC(2000, 1, 1, 8))},
      {FieldValue(), FieldValue()},
      {FieldValue("08:00"), FieldValue("08:00")},
  };
  for (const auto& c : cases) {
    orvc::Object o{{c.in}, {}};
    EXPECT_TRUE(mssql().Validate(r, o).empty());
    EXPECT_EQ(o.Values[0], c.want);
  }
}

TEST(ValidateTest, TheBoundIsMadeOnce) {
  // Comparing addresses checks that every call returns a reference to the same object.
  EXPECT_EQ(&SQLServerDateBound(), &SQLServerDateBound());
  EXPECT_EQ(SQLServerDateBound().String(), "1753-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace varndb
