// The "odbc" driver through two real ODBC drivers: the SQLite ODBC driver on a
// file and the MariaDB ODBC connector on the server of scripts/test.sh.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/sqldb/db.h"
#include "pkg/sqldb/test_env.h"

namespace varndb::sqldb {
namespace {

using timeutil::Time;
using timeutil::Zone;

// One data source under test: a label, the connection string, and the column list that creates the
// table.
struct Target {
  std::string name;
  std::string dsn;
  std::string create;  // the table's columns, for b, t, d, n, l, s, x
};

// Writes every value kind, reads it back as text (NULL as "<NULL>").
std::vector<std::vector<std::string>> RoundTrip(const Target& target,
                                                const std::vector<std::vector<Value>>& records) {
  std::vector<std::vector<std::string>> out;
  auto [db, err] = DB::Open("odbc", target.dsn);
  EXPECT_FALSE(err);
  Error perr = db.Ping();
  EXPECT_FALSE(perr) << perr.Text();
  if (perr) return out;
  // Removes a table left by an earlier run; the error when there is none is ignored.
  db.Exec("DROP TABLE odbc_rt");
  Error cerr = db.Exec("CREATE TABLE odbc_rt(" + target.create + ")").err;
  EXPECT_FALSE(cerr) << cerr.Text();
  {
    auto [tx, berr] = db.Begin();
    EXPECT_FALSE(berr) << berr.Text();
    auto [stmt, serr] = tx.Prepare("INSERT INTO odbc_rt(k, b, t, d, n, l, s, x) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    EXPECT_FALSE(serr) << serr.Text();
    if (serr) return out;
    // The key plus seven value columns give eight markers.
    EXPECT_EQ(stmt.NumInput(), 8);
    std::int32_t k = 0;
    for (const auto& r : records) {
      // Each record is prefixed with its key 0, 1, 2 and so on, which orders the rows read back.
      std::vector<Value> args{Value(k++)};
      args.insert(args.end(), r.begin(), r.end());
      auto [res, xerr] = stmt.Exec(args);
      EXPECT_FALSE(xerr) << xerr.Text();
    }
    // Passing a record without its key gives 7 values for 8 markers and must fail on the count.
    EXPECT_EQ(stmt.Exec(records[0]).err.Text(), "expected 8 arguments, got 7");
    EXPECT_FALSE(tx.Commit());
  }
  // Rolled back work leaves nothing.
  {
    auto [tx, berr] = db.Begin();
    EXPECT_FALSE(berr);
    const Value k(std::int32_t{99});
    // Key 99 is inserted inside a transaction that is then rolled back, so it must not appear in
    // the rows read below.
    EXPECT_FALSE(tx.Exec("INSERT INTO odbc_rt(k) VALUES (?)", {&k, 1}).err);
    EXPECT_FALSE(tx.Rollback());
  }
  auto [rows, qerr] = db.Query("SELECT b, t, d, n, l, s, x FROM odbc_rt ORDER BY k");
  EXPECT_FALSE(qerr) << qerr.Text();
  while (rows.Next()) {
    out.emplace_back();
    // Each value is rendered by String, so the expectations compare each driver's own text
    // formatting.
    for (int c = 0; c < rows.Columns(); ++c) out.back().push_back(rows.Get(c).IsNull() ? "<NULL>" : String(rows.Get(c)));
  }
  EXPECT_FALSE(rows.Err()) << rows.Err().Text();
  EXPECT_FALSE(db.Exec("DROP TABLE odbc_rt").err);
  return out;
}

class ODBCDriverTest : public ::testing::Test {
 protected:
  const std::string s255 = std::string(254, 'z') + "é";  // 255 bytes
  // One MiB of text is far above 4000 UTF-16 units, so it binds as long text, and above one
  // 4096-byte SQLGetData buffer, so it reads back in pieces.
  const std::string big = std::string(1 << 20, 'y');
  // year0 adds a record dated in year 0, which only the SQLite target takes.
  std::vector<std::vector<Value>> Records(bool year0) const {
    // At +2 h the wall clock 23:04:05 is sent as it stands in this zone, so it reads back as
    // 23:04:05 and not as the UTC 21:04:05.
    const Zone plus2 = Zone::Fixed("CEST", 2 * 3600);
    std::vector<std::vector<Value>> out{
        {Value(true), Value(Time::Date(2024, 7, 1, 23, 4, 5, 250000000, plus2)), Value(1.5),
         Value(std::int32_t{-2147483647 - 1}), Value(std::int64_t{9007199254740993}), Value("ünï'cöde ✓ 中文 😀"),
         Value(big)},
        {Value(false), Value(Time::Date(1753, 1, 1, 0, 0, 0, 0, Zone::UTC())), Value(-2.5e-300),
         Value(std::int32_t{7}), Value(std::int64_t{-1}), Value(s255), Value("")},
        {Value(), Value(), Value(), Value(), Value(), Value(), Value()},
        {Value(true), Value(Time::Date(1, 1, 1, 0, 0, 0, 0, Zone::UTC())), Value(0.0), Value(std::int32_t{0}),
         Value(std::int64_t{0}), Value("a"), Value("b")},
    };
    if (year0)
      out.push_back({Value(true), Value(Time::Date(0, 1, 1, 13, 5, 9, 0, Zone::UTC())), Value(0.0),
                     Value(std::int32_t{0}), Value(std::int64_t{0}), Value("a"), Value("b")});
    return out;
  }
};

TEST_F(ODBCDriverTest, SQLiteODBCDriverRoundTripsEveryKind) {
  testenv::TempDir dir;
  const Target t{"SQLite3", "DRIVER=SQLite3;Database=" + dir.path() + "/odbc.db",
                 "k INT, b BOOL, t DATETIME, d FLOAT, n INT, l BIGINT, s VARCHAR(255), x TEXT"};
  const auto got = RoundTrip(t, Records(true));
  ASSERT_EQ(got.size(), 5u);
  // SQLite returns date-times with milliseconds; MariaDB's DATETIME(6) below returns microseconds.
  EXPECT_EQ(got[4][1], "0000-01-01 13:05:09.000");
  EXPECT_EQ(got[0], (std::vector<std::string>{"1", "2024-07-01 23:04:05.250", "1.5", "-2147483648",
                                              "9007199254740993", "ünï'cöde ✓ 中文 😀", big}));
  EXPECT_EQ(got[1], (std::vector<std::string>{"0", "1753-01-01 00:00:00.000", "-2.5e-300", "7", "-1", s255, ""}));
  EXPECT_EQ(got[2], std::vector<std::string>(7, "<NULL>"));
  EXPECT_EQ(got[3][1], "0001-01-01 00:00:00.000");
}

TEST_F(ODBCDriverTest, MariaDBConnectorRoundTripsEveryKind) {
  auto server = testenv::MySQL();
  // The test returns early when testenv provides no server.
  if (!server) return;
  const Target t{"MariaDB", server->ODBC(),
                 "k INT, b BOOL, t DATETIME(6), d DOUBLE, n INT, l BIGINT, s VARCHAR(255), x MEDIUMTEXT"};
  const auto got = RoundTrip(t, Records(false));
  // Four records, since the year-0 record is left out for this connector.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"1", "2024-07-01 23:04:05.250000", "1.5", "-2147483648",
                                              "9007199254740993", "ünï'cöde ✓ 中文 😀", big}));
  EXPECT_EQ(got[1], (std::vector<std::string>{"0", "1753-01-01 00:00:00.000000", "-2.5e-300", "7", "-1", s255, ""}));
  EXPECT_EQ(got[2], std::vector<std::string>(7, "<NULL>"));
  EXPECT_EQ(got[3][1], "0001-01-01 00:00:00.000000");

  // This connector takes no year 0; its own error says so.
  auto [db, err] = DB::Open("odbc", t.dsn);
  ASSERT_FALSE(err);
  const Value year0(Time::Date(0, 1, 1, 13, 5, 9, 0, Zone::UTC()));
  auto [rows, qerr] = db.Query("SELECT ?", {&year0, 1});
  ASSERT_TRUE(qerr);
  // 22007 is the standard SQLSTATE for an invalid date-time format, raised by the connector
  // itself.
  EXPECT_NE(qerr.Text().find("{22007}"), std::string::npos) << qerr.Text();
}

// A text that is not UTF-8 cannot be sent as the UTF-16 the driver takes
// without changing it; it fails that one statement, as a server refuses it,
// and the transaction goes on.
TEST_F(ODBCDriverTest, TextThatIsNotUTF8FailsItsStatementOnly) {
  testenv::TempDir dir;
  auto [db, err] = DB::Open("odbc", "DRIVER=SQLite3;Database=" + dir.path() + "/utf8.db");
  ASSERT_FALSE(err);
  ASSERT_FALSE(db.Exec("CREATE TABLE t(k INT, s VARCHAR(255))").err);
  const struct {
    std::string text;
    const char* error;  // empty: stored as it is
  } cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", ""},
      {"ab\x80", "odbc: parameter 2 is not valid UTF-8 text (byte 0x80 at offset 2)"},
      {"cut \xC3", "odbc: parameter 2 is not valid UTF-8 text (byte 0xC3 at offset 4)"},
      {"\xED\xB0\x80", "odbc: parameter 2 is not valid UTF-8 text (byte 0xED at offset 0)"},
      {"\xC0\xAF", "odbc: parameter 2 is not valid UTF-8 text (byte 0xC0 at offset 0)"},
      {"\xF4\x90\x80\x80", "odbc: parameter 2 is not valid UTF-8 text (byte 0xF4 at offset 0)"},
      {"", ""},
  };
  auto [tx, berr] = db.Begin();
  ASSERT_FALSE(berr) << berr.Text();
  auto [stmt, perr] = tx.Prepare("INSERT INTO t(k, s) VALUES (?, ?)");
  ASSERT_FALSE(perr) << perr.Text();
  std::vector<std::string> stored;
  std::int32_t k = 0;
  for (const auto& c : cases) {
    const std::vector<Value> args{Value(k++), Value(c.text)};
    EXPECT_EQ(stmt.Exec(args).err.Text(), c.error);
    // An empty expected error means the text must be stored exactly as given.
    if (*c.error == 0) stored.push_back(c.text);
  }
  // Each refused text fails in ToUTF16 before anything reaches the driver, so the transaction
  // stays active and the valid texts commit.
  EXPECT_TRUE(tx.Active());
  ASSERT_FALSE(tx.Commit());
  auto [rows, qerr] = db.Query("SELECT s FROM t ORDER BY k");
  ASSERT_FALSE(qerr) << qerr.Text();
  std::vector<std::string> got;
  while (rows.Next()) got.push_back(String(rows.Get(0)));
  EXPECT_EQ(got, stored);
}

// A transaction whose connection is killed from outside while a statement
// waits for a lock ends with that statement: nothing that it did stays, and
// no later statement runs outside it.
TEST_F(ODBCDriverTest, AKilledConnectionEndsItsTransaction) {
  auto server = testenv::MySQL();
  if (!server) return;
  auto [db, err] = DB::Open("odbc", server->ODBC());
  ASSERT_FALSE(err);
  db.Exec("DROP TABLE IF EXISTS odbc_killed");
  ASSERT_FALSE(db.Exec("CREATE TABLE odbc_killed(k INT PRIMARY KEY) ENGINE=InnoDB").err);
  {
    // Another session holds key 3 locked, so the insert of 3 below has to wait.
    testenv::RowLock lock(*server, {"INSERT INTO odbc_killed(k) VALUES (3)"});
    auto [tx, berr] = db.Begin();
    ASSERT_FALSE(berr) << berr.Text();
    auto [stmt, perr] = tx.Prepare("INSERT INTO odbc_killed(k) VALUES (?)");
    ASSERT_FALSE(perr) << perr.Text();
    for (std::int32_t k : {1, 2}) {
      const Value v(k);
      ASSERT_FALSE(stmt.Exec({&v, 1}).err);
    }
    Error blocked;
    std::thread insert([&] {
      const Value v(std::int32_t{3});
      blocked = stmt.Exec({&v, 1}).err;
    });
    const std::int64_t waiter = lock.Waiter();
    // KILL is sent only when a waiting session id was reported.
    if (waiter != 0) lock.Exec("KILL " + std::to_string(waiter));
    insert.join();
    // The killed session's statement fails, and after that the transaction is no longer active and
    // every later call returns ErrTxDone.
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(tx.Active());
    const Value v(std::int32_t{4});
    EXPECT_EQ(stmt.Exec({&v, 1}).err, ErrTxDone);
    EXPECT_EQ(tx.Commit(), ErrTxDone);
  }
  auto [rows, qerr] = db.Query("SELECT COUNT(*) FROM odbc_killed");
  ASSERT_FALSE(qerr) << qerr.Text();
  ASSERT_TRUE(rows.Next());
  // Keys 1 and 2 were inserted inside the killed transaction, so none of them remain.
  EXPECT_EQ(String(rows.Get(0)), "0");
  rows.Close();
  db.Exec("DROP TABLE odbc_killed");
}

TEST(ODBCErrorsTest, CarryTheDriverManagersDiagnostics) {
  // Open succeeds and the connect failure shows only at Ping; the password in the string must not
  // appear in that error.
  auto [db, err] = DB::Open("odbc", "DRIVER={No Such Driver};PWD=S3cret");
  ASSERT_FALSE(err);
  Error perr = db.Ping();
  ASSERT_TRUE(perr);
  EXPECT_NE(perr.Text().find("SQLDriverConnect: {01000}"), std::string::npos) << perr.Text();
  EXPECT_EQ(perr.Text().find("S3cret"), std::string::npos);

  testenv::TempDir dir;
  auto [sq, serr] = DB::Open("odbc", "DRIVER=SQLite3;Database=" + dir.path() + "/e.db");
  ASSERT_FALSE(serr);
  Error xerr = sq.Exec("SELECT * FROM missing").err;
  ASSERT_TRUE(xerr);
  // The SQLite driver reports its own errors under the general state HY000, with its message after
  // it.
  EXPECT_NE(xerr.Text().find("{HY000}"), std::string::npos) << xerr.Text();
  EXPECT_NE(xerr.Text().find("no such table: missing"), std::string::npos) << xerr.Text();
}

}  // namespace
}  // namespace varndb::sqldb
