#include "pkg/sqldb/sqlite3_driver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "pkg/sqldb/db.h"
#include "pkg/sqldb/test_env.h"

// The child process is given a copy of this process's environment plus a marker, so it needs the
// whole environment.
extern char** environ;

namespace varndb::sqldb {
namespace {

using timeutil::Time;
using timeutil::Zone;

// EXPECT rather than ASSERT because the helper returns a value; a failed load is recorded and the
// zone is returned anyway.
Zone Amsterdam() {
  auto [z, err] = timeutil::LoadZone("Europe/Amsterdam");
  EXPECT_FALSE(err);
  return z;
}

// Trace of the second case: 120000000 ns is written as ".120", and the trailing zero is dropped,
// giving ".12". A fixed zone of -12600 seconds gives "-03:30". Time() is year 1, so the year is
// "0001".
TEST(SQLiteTimeTextTest, OwnZoneAndFractionWithoutTrailingZeros) {
  const struct {
    Time t;
    const char* want;
  } cases[] = {
      {Time::Date(2024, 3, 5, 10, 4, 5, 0, Zone::UTC()), "2024-03-05 10:04:05+00:00"},
      {Time::Date(2024, 3, 5, 10, 4, 5, 120000000, Zone::UTC()), "2024-03-05 10:04:05.12+00:00"},
      {Time::Date(2024, 3, 5, 10, 4, 5, 1, Zone::UTC()), "2024-03-05 10:04:05.000000001+00:00"},
      {Time::Date(2024, 7, 1, 23, 0, 0, 0, Amsterdam()), "2024-07-01 23:00:00+02:00"},
      {Time::Date(2024, 1, 1, 0, 0, 0, 0, Zone::Fixed("", -(3 * 3600 + 30 * 60))),
       "2024-01-01 00:00:00-03:30"},
      {Time(), "0001-01-01 00:00:00+00:00"},
      {Time::Date(0, 1, 1, 13, 5, 9, 0, Zone::UTC()), "0000-01-01 13:05:09+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(SQLiteTimeText(c.t), c.want);
}

// The text as fmt wrote it before FormatSQLiteTime: the reference that the
// formatter must match byte for byte.
std::string FmtSQLiteTimeText(const Time& t) {
  // The civil fields in the value's own zone, the same fields FormatSQLiteTime reads through
  // Clock().
  const timeutil::Civil c = t.Clock();
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                              c.hour, c.minute, c.second);
  // "{:09}" gives all nine digits before the zeros are stripped. For example, 1000 ns gives
  // "000001000" and then "000001", so leading zeros stay.
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  // Offset seconds are dropped by the integer division. 1050 s gives 0 hours and 17 minutes,
  // "+00:17". -59 s keeps its '-' sign but shows "00:00".
  int off = t.ZoneInfo().offset;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  s += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  return s;
}

TEST(SQLiteTimeTextTest, SameTextAsFmtAtTheEdges) {
  // The fixed zones reach the widest offsets in use and two shapes that only a fixed zone gives: a
  // sub-minute part and more than 99 hours.
  const Zone plus14 = Zone::Fixed("", 14 * 3600);
  const Zone minus1230 = Zone::Fixed("", -(12 * 3600 + 30 * 60));
  const Zone odd = Zone::Fixed("LMT", 17 * 60 + 30);  // seconds of offset are dropped
  // 123 hours takes PutTwo's path for values over 99, giving "+123:00".
  const Zone far = Zone::Fixed("", 123 * 3600);  // more than two digits of hours
  // Each value covers one path of PutDate or PutClockAndOffset: years 1, 0, -1 and far negative,
  // years of one to four digits, years above 9999, each length of fraction, and both signs of
  // offset.
  const Time cases[] = {
      Time(),                                                   // year 1
      Time::Date(1, 1, 1, 0, 0, 0, 999999999, Zone::UTC()),
      Time::Date(0, 1, 1, 0, 0, 0, 0, Zone::UTC()),              // year 0
      Time::Date(0, 1, 1, 0, 0, 0, 0, plus14).UTC(),             // year -1
      Time::Date(-10, 6, 15, 12, 0, 0, 0, Zone::UTC()),
      Time::Date(-12345, 6, 15, 12, 0, 0, 0, Zone::UTC()),
      Time::Date(9, 9, 9, 9, 9, 9, 9, Zone::UTC()),
      Time::Date(999, 12, 31, 23, 59, 59, 0, Zone::UTC()),
      Time::Date(9999, 12, 31, 23, 59, 59, 999000000, plus14),
      Time::Date(10000, 1, 1, 0, 0, 0, 0, Zone::UTC()),
      Time::Date(123456789, 1, 1, 0, 0, 0, 0, Zone::UTC()),
      Time::Date(2024, 2, 29, 13, 5, 9, 123000000, minus1230),
      Time::Date(2024, 2, 29, 13, 5, 9, 100000000, Zone::UTC()),
      Time::Date(2024, 2, 29, 13, 5, 9, 1000, Zone::UTC()),
      Time::Date(2024, 2, 29, 13, 5, 9, 10, Zone::UTC()),
      Time::Date(2024, 2, 29, 13, 5, 9, 120000000, odd),
      Time::Date(2024, 2, 29, 13, 5, 9, 0, far),
      Time::Date(2024, 7, 1, 23, 0, 0, 500, Amsterdam()),
      Time::Date(2024, 1, 1, 0, 0, 0, 0, Zone::Fixed("", -59)),  // minus less than a minute
      Time::FromUnix(0, 0, Zone::UTC()),
      Time::FromUnix(-1, 999999999, Zone::UTC()),
  };
  for (const Time& t : cases) {
    SCOPED_TRACE(FmtSQLiteTimeText(t));
    EXPECT_EQ(SQLiteTimeText(t), FmtSQLiteTimeText(t));
    // The buffer form is checked as well as the string form, since SQLiteTimeText only wraps it.
    char buf[kSQLiteTimeTextMax];
    const std::size_t n = FormatSQLiteTime(t, buf);
    EXPECT_EQ(std::string(buf, n), FmtSQLiteTimeText(t));
  }
  // Every fraction length, and a run of seconds across days and years.
  for (int digits = 0, nsec = 1; digits < 9; ++digits, nsec *= 10) {
    // nsec*7 runs from 7 to 700000000. The fraction runs from ".000000007" with nine digits down
    // to ".7", covering each count of trailing zeros.
    const Time t = Time::Date(2024, 12, 31, 23, 59, 59, nsec * 7, Zone::UTC());
    EXPECT_EQ(SQLiteTimeText(t), FmtSQLiteTimeText(t));
  }
  for (std::int64_t s = -200000; s < 200000; s += 997) {
    // s*86400 + s steps through about ±200000 days with a changing clock. Together with a +14:00
    // zone, local dates often differ from UTC dates.
    const Time t = Time::FromUnix(s * 86400 + s, s * 1000 % 1000000000, plus14);
    EXPECT_EQ(SQLiteTimeText(t), FmtSQLiteTimeText(t));
  }
}

// One stored row as the engine reports it, its storage class and its SQL literal.
struct Stored {
  std::string type;  // typeof() in SQLite
  std::string text;
};

// Inserts through one prepared statement in a transaction, so date-times take the statement's own
// text room, not the engine's copy. quote() shows texts with single quotes doubled.
std::vector<Stored> RoundTrip(DB& db, const std::vector<Value>& values) {
  EXPECT_FALSE(db.Exec("CREATE TABLE rt(i INTEGER PRIMARY KEY, v)").err);
  auto [tx, err] = db.Begin();
  EXPECT_FALSE(err);
  auto [stmt, perr] = tx.Prepare("INSERT INTO rt(v) VALUES (?)");
  EXPECT_FALSE(perr) << perr.Text();
  // Each value is passed as a one-element span.
  for (const Value& v : values) EXPECT_FALSE(stmt.Exec({&v, 1}).err);
  EXPECT_FALSE(tx.Commit());
  std::vector<Stored> out;
  auto [rows, qerr] = db.Query("SELECT typeof(v), quote(v) FROM rt ORDER BY i");
  EXPECT_FALSE(qerr) << qerr.Text();
  while (rows.Next()) out.push_back({rows.Text(0).value, rows.Text(1).value});
  EXPECT_FALSE(rows.Err());
  return out;
}

TEST(SQLiteDriverTest, EveryValueKindRoundTrips) {
  testenv::TempDir dir;
  auto [db, err] = DB::Open("sqlite3", dir.path() + "/rt.db");
  ASSERT_FALSE(err);
  const std::string s255(255, 'x');
  // 3 MiB of text, compared only by size because its quoted literal is the text plus two quote
  // characters.
  const std::string big(3 << 20, 'y');
  const std::vector<Value> values{
      Value(),
      Value(true),
      Value(false),
      Value(Time::Date(2024, 7, 1, 23, 0, 0, 500000000, Amsterdam())),
      Value(Time()),
      Value(Time::Date(0, 1, 1, 13, 5, 9, 0, Zone::UTC())),
      Value(Time::Date(1753, 1, 1, 0, 0, 0, 0, Zone::UTC())),
      Value(1.5),
      Value(std::int32_t{-2147483647 - 1}),
      Value(std::int64_t{9007199254740993}),
      Value("it's ünïcode ✓ 😀"),
      Value(s255),
      Value(big),
  };
  // Expectations are listed for all values but the last; the large text is checked separately
  // below.
  const auto got = RoundTrip(db, values);
  ASSERT_EQ(got.size(), values.size());
  const std::vector<Stored> want{
      {"null", "NULL"},
      {"integer", "1"},
      {"integer", "0"},
      {"text", "'2024-07-01 23:00:00.5+02:00'"},
      {"text", "'0001-01-01 00:00:00+00:00'"},
      {"text", "'0000-01-01 13:05:09+00:00'"},
      {"text", "'1753-01-01 00:00:00+00:00'"},
      {"real", "1.5"},
      {"integer", "-2147483648"},
      {"integer", "9007199254740993"},
      {"text", "'it''s ünïcode ✓ 😀'"},
      {"text", "'" + s255 + "'"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].text, want[i].text) << i;
  }
  EXPECT_EQ(got.back().type, "text");
  EXPECT_EQ(got.back().text.size(), big.size() + 2);

  // Read back through the layer, the values keep their storage kinds.
  auto [rows, qerr] = db.Query("SELECT v FROM rt WHERE i IN (1, 8, 10, 13) ORDER BY i");
  ASSERT_FALSE(qerr);
  std::vector<Value> back;
  while (rows.Next()) back.push_back(rows.Get(0));
  ASSERT_EQ(back.size(), 4u);
  EXPECT_TRUE(back[0].IsNull());
  EXPECT_EQ(back[1], Value(1.5));
  EXPECT_EQ(back[2], Value(std::int64_t{9007199254740993}));
  EXPECT_EQ(back[3].AsText(), big);
}

TEST(SQLiteDriverTest, DateTimesOfOneStatementKeepTheirOwnText) {
  // A prepared statement writes its date-times' texts into room of its own,
  // one place per parameter, used again by the next execution.
  testenv::TempDir dir;
  auto [db, err] = DB::Open("sqlite3", dir.path() + "/two.db");
  ASSERT_FALSE(err);
  ASSERT_FALSE(db.Exec("CREATE TABLE two(i INTEGER PRIMARY KEY, a, b, c)").err);
  auto [tx, terr] = db.Begin();
  ASSERT_FALSE(terr);
  auto [stmt, perr] = tx.Prepare("INSERT INTO two(a, b, c) VALUES (?, ?, ?)");
  ASSERT_FALSE(perr) << perr.Text();
  const Time t1 = Time::Date(2024, 1, 2, 3, 4, 5, 0, Zone::UTC());
  const Time t2 = Time::Date(1999, 12, 31, 23, 59, 59, 250000000, Amsterdam());
  // The second execution puts a date-time where "x" was and swaps the others. If places were
  // shared, c would repeat a's text.
  const std::vector<Value> first{Value(t1), Value("x"), Value(t2)};
  const std::vector<Value> second{Value(t2), Value(t1), Value(t1)};
  ASSERT_FALSE(stmt.Exec(first).err);
  ASSERT_FALSE(stmt.Exec(second).err);
  ASSERT_FALSE(tx.Commit());
  auto [rows, qerr] = db.Query("SELECT a || '|' || b || '|' || c FROM two ORDER BY i");
  ASSERT_FALSE(qerr);
  std::vector<std::string> got;
  while (rows.Next()) got.push_back(rows.Text(0).value);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2024-01-02 03:04:05+00:00|x|1999-12-31 23:59:59.25+01:00",
                     "1999-12-31 23:59:59.25+01:00|2024-01-02 03:04:05+00:00|2024-01-02 03:04:05+00:00"}));
}

TEST(SQLiteDriverTest, DateTimesInTurnOnOneStatementEachGetTheirWholeText) {
  // The values one place of the statement takes in turn: the same local day
  // again (in another zone, across a change of offset), the next day, a day
  // that is another one in UTC, dates of other lengths, and values beyond the
  // calendar. Each row must hold its value's own text, whatever came before.
  const Zone plus14 = Zone::Fixed("", 14 * 3600);
  const Zone minus1230 = Zone::Fixed("", -(12 * 3600 + 30 * 60));
  const Zone plus1 = Zone::Fixed("", 3600);
  // Values beyond ±2^60 seconds are written in full and clear the kept day. The last entry returns
  // to an ordinary day after them, so a stale date would show.
  const std::vector<Time> seq{
      Time::Date(2024, 1, 1, 0, 0, 0, 0, Zone::UTC()),  // midnight
      Time::Date(2024, 1, 1, 23, 59, 59, 0, Zone::UTC()),
      Time::Date(2024, 1, 1, 23, 59, 59, 999999999, plus1),
      Time::Date(2024, 1, 1, 12, 30, 0, 500000000, minus1230),
      Time::Date(2024, 1, 1, 12, 30, 0, 0, plus14).UTC(),  // 2023-12-31 in UTC
      Time::Date(2024, 1, 1, 12, 30, 0, 0, plus14),
      Time::Date(2024, 1, 2, 0, 0, 0, 1, Zone::UTC()),
      Time::Date(2024, 3, 31, 1, 59, 59, 0, Amsterdam()),  // +01:00
      Time::Date(2024, 3, 31, 3, 0, 0, 0, Amsterdam()),    // +02:00, the same day
      Time::Date(9999, 12, 31, 23, 59, 59, 123000000, Zone::UTC()),
      Time::Date(10000, 1, 1, 0, 0, 0, 0, Zone::UTC()),  // a longer date
      Time::Date(9999, 12, 31, 0, 0, 0, 0, Zone::UTC()),
      Time::Date(1, 1, 1, 0, 0, 0, 0, Zone::UTC()),
      Time::Date(0, 12, 31, 23, 59, 59, 0, Zone::UTC()),
      Time::Date(0, 1, 1, 0, 0, 0, 0, plus14).UTC(),  // year -1
      Time::Date(-12345, 6, 15, 12, 0, 0, 0, Zone::UTC()),
      Time::FromUnix(-1, 999999999, Zone::UTC()),
      Time::FromUnix(0, 0, Zone::UTC()),
      Time::FromUnix(std::int64_t{1} << 61, 5, plus1),
      Time::FromUnix((std::int64_t{1} << 61) + 60, 0, plus1),
      Time::FromUnix(-(std::int64_t{1} << 61), 0, minus1230),
      Time::FromUnix(std::numeric_limits<std::int64_t>::max(), 999999999, plus14),
      Time::FromUnix(std::numeric_limits<std::int64_t>::min(), 0, minus1230),
      Time::Date(2024, 1, 1, 8, 0, 0, 0, Zone::UTC()),
  };
  testenv::TempDir dir;
  auto [db, err] = DB::Open("sqlite3", dir.path() + "/turns.db");
  ASSERT_FALSE(err);
  ASSERT_FALSE(db.Exec("CREATE TABLE turns(i INTEGER PRIMARY KEY, a DATETIME, b DATETIME)").err);
  auto [tx, terr] = db.Begin();
  ASSERT_FALSE(terr);
  auto [stmt, perr] = tx.Prepare("INSERT INTO turns(a, b) VALUES (?, ?)");
  ASSERT_FALSE(perr) << perr.Text();
  // Twice through, the second column in the other order.
  std::vector<std::string> want;
  // With n = 24, k = 0 binds seq[0] and seq[23]. Column b walks the list backwards, so each place
  // follows different predecessors.
  for (std::size_t k = 0; k < 2 * seq.size(); ++k) {
    const Time& a = seq[k % seq.size()];
    const Time& b = seq[seq.size() - 1 - k % seq.size()];
    const std::vector<Value> args{Value(a), Value(b)};
    ASSERT_FALSE(stmt.Exec(args).err);
    want.push_back(FmtSQLiteTimeText(a) + "|" + FmtSQLiteTimeText(b));
  }
  ASSERT_FALSE(tx.Commit());
  auto [rows, qerr] = db.Query("SELECT a || '|' || b FROM turns ORDER BY i");
  ASSERT_FALSE(qerr);
  std::vector<std::string> got;
  while (rows.Next()) got.push_back(rows.Text(0).value);
  EXPECT_EQ(got, want);
}

// The program turns the statistics off before anything starts the engine.
// That needs a process in which nothing has started it yet: this test
// program once more, running only the child's part below.
constexpr char kStatisticsChild[] = "VARNDB_SQLITE_STATISTICS_CHILD";

TEST(SQLiteDriverTest, MemoryStatisticsOffBeforeTheEngineStarts) {
  // The child reports through its exit code: 10 to 15 name the step that failed. _Exit skips
  // destructors and the test framework's own exit handling.
  if (std::getenv(kStatisticsChild)) {
    // Keeping them would lock one mutex of the whole process around every
    // allocation of the engine, on every connection's thread.
    if (!DisableSQLiteMemoryStatistics()) std::_Exit(10);
    testenv::TempDir dir;
    auto [db, err] = DB::Open("sqlite3", dir.path() + "/stats.db");
    if (err || db.Exec("CREATE TABLE s(i INTEGER PRIMARY KEY, v TEXT)").err) std::_Exit(11);
    const Value v(std::string(1000, 'x'));
    for (int i = 0; i < 100; ++i) {
      if (db.Exec("INSERT INTO s(v) VALUES (?)", {&v, 1}).err) std::_Exit(12);
    }
    // With statistics off, the engine reports zero used and zero highest memory even after 100
    // inserts of 1000-byte texts.
    sqlite3_int64 used = -1, highest = -1;
    if (sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0) != SQLITE_OK) std::_Exit(13);
    if (used != 0 || highest != 0) std::_Exit(14);
    // Once the engine runs, the setting can no longer change, and says so.
    if (DisableSQLiteMemoryStatistics()) std::_Exit(15);
    std::_Exit(0);
  }
  // Runs this same binary again through /proc/self/exe, a Linux path, limited by the filter to
  // this one test.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SQLiteDriverTest.MemoryStatisticsOffBeforeTheEngineStarts";
  std::string marker = std::string(kStatisticsChild) + "=1";
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(marker.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number rather than setting errno, so it is compared with 0.
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A crash or signal in the child fails here, before its exit code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Reads one pragma's value on a fresh connection of the DB.
std::string Pragma(DB& db, const std::string& name) {
  auto [rows, err] = db.Query("PRAGMA " + name);
  EXPECT_FALSE(err) << err.Text();
  if (!rows.Next()) return "<none>";
  return rows.Text(0).value;
}

TEST(SQLiteDriverTest, UnderscoreParametersBecomePragmas) {
  testenv::TempDir dir;
  const struct {
    std::string params;
    std::string pragma;
    std::string want;
  } cases[] = {
      {"", "busy_timeout", "5000"},
      {"?_busy_timeout=250", "busy_timeout", "250"},
      {"?_timeout=7", "busy_timeout", "7"},
      {"?_journal_mode=WAL", "journal_mode", "wal"},
      {"?_journal=truncate", "journal_mode", "truncate"},
      {"?_sync=OFF", "synchronous", "0"},
      {"?_synchronous=FULL", "synchronous", "2"},
      {"?_foreign_keys=1", "foreign_keys", "1"},
      {"?_fk=true", "foreign_keys", "1"},
      {"?_cache_size=-4000", "cache_size", "-4000"},
      {"?_locking_mode=EXCLUSIVE", "locking_mode", "exclusive"},
      {"?cache=shared&other=1&_unknown=2", "busy_timeout", "5000"},
  };
  // n numbers the files p0 to p11. The last case's file, p11.db, is checked afterwards to be the
  // name before its "?".
  int n = 0;
  for (const auto& c : cases) {
    // The engine reports values its own way, so "WAL" reads back "wal", "OFF" reads "0", and
    // "FULL" reads "2". OneOf uppercases what is given, so "truncate" is accepted.
    auto [db, err] = DB::Open("sqlite3", dir.path() + "/p" + std::to_string(n++) + ".db" + c.params);
    ASSERT_FALSE(err) << c.params << ": " << err.Text();
    EXPECT_EQ(Pragma(db, c.pragma), c.want) << c.params;
    db.Close();
  }
  // The file is the name before "?".
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/p11.db"));
}

// Each string fails while parsing, before any file is opened. "1%3B" unescapes to "1;", and
// from_chars stops before the ';', so the value is invalid.
TEST(SQLiteDriverTest, PragmaValuesAreCheckedSinceTheyBecomeSQL) {
  for (const char* dsn : {"x.db?_journal_mode=WAL;DROP TABLE t", "x.db?_busy_timeout=soon",
                          "x.db?_fk=maybe", "x.db?_cache_size=1%3B"}) {
    auto [db, err] = DB::Open("sqlite3", dsn);
    EXPECT_TRUE(err) << dsn;
  }
}

TEST(SQLiteDriverTest, FileURIPassesItsParametersToTheEngine) {
  testenv::TempDir dir;
  const std::string path = dir.path() + "/u.db";
  {
    // The table exists before the read-only open below; this DB closes at the end of the block.
    auto [db, err] = DB::Open("sqlite3", path);
    ASSERT_FALSE(err);
    ASSERT_FALSE(db.Exec("CREATE TABLE t(a)").err);
  }
  // mode=ro reaches the engine only in the URI form.
  auto [ro, err] = DB::Open("sqlite3", "file:" + path + "?mode=ro&_busy_timeout=10");
  ASSERT_FALSE(err);
  EXPECT_EQ(Pragma(ro, "busy_timeout"), "10");
  const Value v(std::int64_t{1});
  Error werr = ro.Exec("INSERT INTO t VALUES (?)", {&v, 1}).err;
  ASSERT_TRUE(werr);
  EXPECT_NE(werr.Text().find("readonly"), std::string::npos) << werr.Text();

  // Without "file:", mode=ro does not start with "_", so it is ignored and the connection can
  // write.
  auto [rw, err2] = DB::Open("sqlite3", path + "?mode=ro");
  ASSERT_FALSE(err2);
  EXPECT_FALSE(rw.Exec("INSERT INTO t VALUES (?)", {&v, 1}).err);
}

// "%" escapes a byte of the file name, so that a name may hold "?"; the
// parameters start at the first "?" that is not escaped.
TEST(SQLiteDriverTest, FileNameEscapes) {
  testenv::TempDir dir;
  // "%3F" becomes "?", "%25" becomes "%", and "+" stays a plus sign in the file name.
  auto [db, err] = DB::Open("sqlite3", dir.path() + "/a%3Fb%25c+d.db?_busy_timeout=10");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(db.Ping());
  EXPECT_EQ(Pragma(db, "busy_timeout"), "10");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/a?b%c+d.db"));
  // A non-hex escape, a cut-off escape and a bare "%" before "?" all fail with the same text.
  for (const char* name : {"/x%zz.db", "/x%4.db", "/x%.db?cache=shared"}) {
    auto [bad, berr] = DB::Open("sqlite3", dir.path() + name);
    EXPECT_EQ(berr.Text(), "invalid URL escape in file name") << name;
  }
}

TEST(SQLiteDriverTest, EngineErrorsPassThrough) {
  testenv::TempDir dir;
  auto [db, err] = DB::Open("sqlite3", dir.path() + "/missing/dir/x.db");
  // The first connection is made on the first use, so the failure surfaces at Ping.
  ASSERT_FALSE(err);  // nothing is opened before the first use
  Error perr = db.Ping();
  ASSERT_TRUE(perr);
  EXPECT_EQ(perr.Text(), "unable to open database file");

  auto [db2, err2] = DB::Open("sqlite3", dir.path() + "/x.db");
  ASSERT_FALSE(err2);
  // Syntax errors come back with the engine's own message text, unchanged.
  EXPECT_EQ(db2.Exec("CREATE TABEL t(a)").err.Text(), "near \"TABEL\": syntax error");
}

}  // namespace
}  // namespace varndb::sqldb
