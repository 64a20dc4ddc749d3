// Runs against the private MariaDB server of scripts/test.sh.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/sqldb/db.h"
#include "pkg/sqldb/test_env.h"

namespace varndb::sqldb {
namespace {

using timeutil::Time;
using timeutil::Zone;

// A test is skipped when the environment gives no server. Otherwise each test works on its own
// table, named "rt_" plus the test's name, for example rt_TLSSettings.
class MySQLDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testenv::MySQL();
    if (!s) GTEST_SKIP() << "(failure recorded above)";
    server_ = *s;
    // A table of its own per test, so that test programs may run at once.
    table_ = std::string("rt_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // A failed open is only a non-fatal expectation, and the DB is still returned, so the calls that
  // follow report their own errors.
  DB Open(const std::string& params = "") {
    auto [db, err] = DB::Open("mysql", server_.DSN(params));
    EXPECT_FALSE(err) << err.Text();
    return db;
  }

  // Reads the first column of each row as text and writes NULL as "<NULL>". For example, a
  // COUNT(*) over 200 rows gives {"200"}.
  std::vector<std::string> Column(DB& db, const std::string& query) {
    std::vector<std::string> out;
    auto [rows, err] = db.Query(query);
    EXPECT_FALSE(err) << err.Text();
    while (rows.Next()) out.push_back(rows.Get(0).IsNull() ? "<NULL>" : rows.Text(0).value);
    EXPECT_FALSE(rows.Err()) << rows.Err().Text();
    return out;
  }

  testenv::MySQLServer server_;
  std::string table_;
};

// Rows come back through the driver's typed reads. BOOL and INT read as Int64, DATETIME(6) reads
// as text with six fractional digits, and DOUBLE reads as Double.
TEST_F(MySQLDriverTest, EveryValueKindRoundTripsThroughTypedColumns) {
  DB db = Open("loc=Europe%2FAmsterdam");
  ASSERT_FALSE(db.Ping());
  ASSERT_FALSE(db.Exec("DROP TABLE IF EXISTS " + table_).err);
  ASSERT_FALSE(db.Exec("CREATE TABLE " + table_ +
                       "(i INT AUTO_INCREMENT PRIMARY KEY, b BOOL, t DATETIME(6), d DOUBLE, "
                       "n INT, l BIGINT, s VARCHAR(255), x MEDIUMTEXT)")
                   .err);
  const std::string s255(255, 's');
  // 2 << 20 is 2,097,152 bytes, far past the 256-byte text buffer the driver binds per column.
  // Reading this value therefore takes the path that fetches the column a second time, whole.
  const std::string big(2 << 20, 'y');
  const Zone ams = timeutil::LoadZone("Europe/Amsterdam").value;
  // The first record holds the smallest int32 and 9007199254740993, which is 2^53 + 1 and cannot
  // be held exactly by a double. The second record holds 1753 in Amsterdam, a tiny negative
  // double, a 255-character string and an empty text. The third record is all NULL.
  const std::vector<std::vector<Value>> records{
      {Value(true), Value(Time::Date(2024, 7, 1, 21, 0, 0, 123456000, Zone::UTC())), Value(1.5),
       Value(std::int32_t{-2147483647 - 1}), Value(std::int64_t{9007199254740993}), Value("ünï'`\" ✓ 中文 😀"),
       Value(big)},
      {Value(false), Value(Time::Date(1753, 1, 1, 0, 0, 0, 0, ams)), Value(-2.5e-300),
       Value(std::int32_t{0}), Value(std::int64_t{-1}), Value(s255), Value("")},
      {Value(), Value(), Value(), Value(), Value(), Value(), Value()},
      // The zero date-time is the server's zero date; year 1 and year 0 otherwise.
      {Value(true), Value(Time()), Value(0.0), Value(std::int32_t{1}), Value(std::int64_t{1}),
       Value("a"), Value("b")},
      {Value(true), Value(Time::Date(1, 1, 1, 12, 0, 0, 0, ams)), Value(0.0), Value(std::int32_t{1}),
       Value(std::int64_t{1}), Value("a"), Value("b")},
      {Value(true), Value(Time::Date(0, 1, 1, 13, 5, 9, 0, ams)), Value(0.0), Value(std::int32_t{1}),
       Value(std::int64_t{1}), Value("a"), Value("b")},
  };
  {
    auto [tx, err] = db.Begin();
    ASSERT_FALSE(err) << err.Text();
    auto [stmt, perr] = tx.Prepare("INSERT INTO " + table_ + "(b, t, d, n, l, s, x) VALUES (?, ?, ?, ?, ?, ?, ?)");
    ASSERT_FALSE(perr) << perr.Text();
    for (const auto& r : records) {
      auto [res, xerr] = stmt.Exec(r);
      ASSERT_FALSE(xerr) << xerr.Text();
      EXPECT_EQ(res.rows_affected, 1);
    }
    ASSERT_FALSE(tx.Commit());
  }
  auto [rows, qerr] = db.Query("SELECT b, t, d, n, l, s, x FROM " + table_ + " ORDER BY i");
  ASSERT_FALSE(qerr) << qerr.Text();
  std::vector<std::vector<Value>> got;
  while (rows.Next()) {
    got.emplace_back();
    for (int c = 0; c < rows.Columns(); ++c) got.back().push_back(rows.Get(c));
  }
  ASSERT_FALSE(rows.Err()) << rows.Err().Text();
  ASSERT_EQ(got.size(), records.size());
  // 21:00 UTC on 1 July 2024 is 23:00 in Amsterdam, which is UTC+2 in summer and is the loc given
  // to Open. true reads back as Int64 1.
  const std::vector<Value> first{Value(std::int64_t{1}), Value("2024-07-01 23:00:00.123456"), Value(1.5),
                                 Value(std::int64_t{-2147483648LL}), Value(std::int64_t{9007199254740993}),
                                 Value("ünï'`\" ✓ 中文 😀"), Value(big)};
  EXPECT_EQ(got[0], first);
  // This date-time was built in Amsterdam, so its clock is written unchanged; false reads back as
  // Int64 0.
  const std::vector<Value> second{Value(std::int64_t{0}), Value("1753-01-01 00:00:00.000000"),
                                  Value(-2.5e-300), Value(std::int64_t{0}), Value(std::int64_t{-1}),
                                  Value(s255), Value("")};
  EXPECT_EQ(got[1], second);
  for (const Value& v : got[2]) EXPECT_TRUE(v.IsNull());
  // The zero Time binds as an all-zero date. A real date in year 0 keeps month and day 1, so the
  // two stay distinct.
  EXPECT_EQ(got[3][1], Value("0000-00-00 00:00:00.000000"));
  EXPECT_EQ(got[4][1], Value("0001-01-01 12:00:00.000000"));
  EXPECT_EQ(got[5][1], Value("0000-01-01 13:05:09.000000"));
  ASSERT_FALSE(db.Exec("DROP TABLE " + table_).err);
}

// The time is 12:00 at UTC+3, which is 09:00 UTC. Amsterdam in January is UTC+1, giving 10:00, and
// Buenos Aires is UTC-3, giving 06:00. The empty case expects the UTC clock.
TEST_F(MySQLDriverTest, DateTimesAreWrittenInTheLocZoneUTCByDefault) {
  const Time t = Time::Date(2024, 1, 15, 12, 0, 0, 0, Zone::Fixed("X", 3 * 3600));
  const struct {
    std::string params;
    std::string want;
  } cases[] = {{"", "2024-01-15 09:00:00"},
               {"loc=Europe%2FAmsterdam", "2024-01-15 10:00:00"},
               {"loc=America%2FArgentina%2FBuenos_Aires", "2024-01-15 06:00:00"}};
  for (const auto& c : cases) {
    DB db = Open(c.params);
    const Value v(t);
    auto [rows, err] = db.Query("SELECT CAST(? AS DATETIME)", {&v, 1});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(rows.Next()) << rows.Err().Text();
    EXPECT_EQ(rows.Get(0), Value(c.want)) << c.params;
  }
}

// The connector strips the quotes around the sql_mode value. 123 is an integer, so it is bound as
// Int64. collation goes through SET collation_connection, and readTimeout sets a client option
// rather than a session variable.
TEST_F(MySQLDriverTest, OtherParametersBecomeSessionVariables) {
  DB db = Open("sql_mode=%27ANSI_QUOTES%27&wait_timeout=123&collation=utf8mb4_bin&readTimeout=20s");
  EXPECT_EQ(Column(db, "SELECT @@SESSION.sql_mode"), std::vector<std::string>{"ANSI_QUOTES"});
  EXPECT_EQ(Column(db, "SELECT @@SESSION.wait_timeout"), std::vector<std::string>{"123"});
  EXPECT_EQ(Column(db, "SELECT @@SESSION.collation_connection"), std::vector<std::string>{"utf8mb4_bin"});

  // A value cannot smuggle in SQL: it is bound as a parameter.
  auto [bad, err] = DB::Open("mysql", server_.DSN("sql_mode=ANSI%27%3B%20DROP%20DATABASE%20x%3B--"));
  ASSERT_FALSE(err);
  Error perr = bad.Ping();
  ASSERT_TRUE(perr);
  EXPECT_NE(perr.Text().find("sql_mode"), std::string::npos) << perr.Text();

  // The name passes the DSN parser's plain-name check, so only the server refuses it, and the
  // error names the variable.
  auto [unknown, uerr] = DB::Open("mysql", server_.DSN("no_such_variable=1"));
  ASSERT_FALSE(uerr);
  EXPECT_NE(unknown.Ping().Text().find("no_such_variable"), std::string::npos);
}

// The parser splits at the last '@' and the first ':', so the password is "Wr0ng@pw:". The
// server's access-denied text must appear in the error, and the password must not.
TEST_F(MySQLDriverTest, ConnectionFailuresGiveTheEngineErrorWithoutThePassword) {
  auto [db, err] = DB::Open("mysql", server_.user + ":Wr0ng@pw:@tcp(" + server_.host + ":" +
                                         server_.port + ")/" + server_.db);
  ASSERT_FALSE(err);
  Error perr = db.Ping();
  ASSERT_TRUE(perr);
  EXPECT_NE(perr.Text().find("Access denied for user '" + server_.user + "'"), std::string::npos)
      << perr.Text();
  EXPECT_EQ(perr.Text().find("Wr0ng"), std::string::npos);

  // A closed port on the loopback address.
  auto [down, derr] = DB::Open("mysql", server_.user + ":Wr0ng@tcp(127.0.0.1:1)/x?timeout=5s");
  ASSERT_FALSE(derr);
  Error cerr = down.Ping();
  ASSERT_TRUE(cerr);
  EXPECT_NE(cerr.Text().find("Can't connect"), std::string::npos) << cerr.Text();
  EXPECT_EQ(cerr.Text().find("Wr0ng"), std::string::npos);

}

// tls=true demands TLS with certificate verification. skip-verify demands TLS without
// verification, and the connector then checks for a cipher. preferred asks for TLS without
// verification. An empty Ssl_cipher means the session has no TLS.
TEST_F(MySQLDriverTest, TLSSettings) {
  // The test server's certificate is self-signed: verifying it fails, the
  // other settings connect, with TLS or without as asked.
  auto [strict, err] = DB::Open("mysql", server_.DSN("tls=true"));
  ASSERT_FALSE(err);
  Error serr = strict.Ping();
  ASSERT_TRUE(serr);
  EXPECT_NE(serr.Text().find("TLS/SSL error"), std::string::npos) << serr.Text();
  const struct {
    const char* params;
    bool tls;
  } cases[] = {{"tls=skip-verify", true}, {"tls=preferred", true}, {"tls=false", false}, {"", false}};
  for (const auto& c : cases) {
    DB db = Open(c.params);
    const auto cipher = Column(db, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                   "WHERE VARIABLE_NAME = 'Ssl_cipher'");
    ASSERT_EQ(cipher.size(), 1u) << c.params;
    EXPECT_EQ(!cipher[0].empty(), c.tls) << c.params << ": " << cipher[0];
  }
}

// Each worker opens its own transaction and prepared insert, so the table ends with 4 * 50 = 200
// rows. The connection check only requires at least one open connection.
TEST_F(MySQLDriverTest, ConcurrentTransactionsUseTheirOwnConnections) {
  DB db = Open();
  ASSERT_FALSE(db.Exec("DROP TABLE IF EXISTS " + table_).err);
  ASSERT_FALSE(db.Exec("CREATE TABLE " + table_ + "(w INT, k INT)").err);
  constexpr int kWorkers = 4, kRows = 50;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      auto [tx, err] = db.Begin();
      ASSERT_FALSE(err) << err.Text();
      auto [stmt, perr] = tx.Prepare("INSERT INTO " + table_ + " VALUES (?, ?)");
      ASSERT_FALSE(perr) << perr.Text();
      for (int k = 0; k < kRows; ++k) {
        const std::vector<Value> args{Value(std::int32_t{w}), Value(std::int32_t{k})};
        ASSERT_FALSE(stmt.Exec(args).err);
      }
      ASSERT_FALSE(tx.Commit());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Column(db, "SELECT COUNT(*) FROM " + table_), std::vector<std::string>{"200"});
  EXPECT_GE(db.OpenConnections(), 1);
  ASSERT_FALSE(db.Exec("DROP TABLE " + table_).err);
}

}  // namespace
}  // namespace varndb::sqldb
