// Connections that died while idle in the pool, on a MariaDB server of the
// test's own that it restarts and stops: through the "mysql" driver and
// through the MariaDB ODBC connector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/sqldb/db.h"
#include "pkg/sqldb/test_env.h"

namespace varndb::sqldb {
namespace {

struct Handle {
  std::string driver;
  std::string dsn;
};

std::vector<Handle> Handles(const testenv::MySQLServer& s) {
  return {{"mysql", s.DSN()}, {"odbc", s.ODBC()}};
}

// A handle with two idle connections.
DB WithIdleConnections(const Handle& h) {
  auto [db, err] = DB::Open(h.driver, h.dsn);
  EXPECT_FALSE(err) << err.Text();
  auto [a, aerr] = db.Begin();
  auto [b, berr] = db.Begin();
  EXPECT_FALSE(aerr) << aerr.Text();
  EXPECT_FALSE(berr) << berr.Text();
  a.Rollback();
  b.Rollback();
  EXPECT_EQ(db.OpenConnections(), 2);
  return db;
}

std::string Count(const testenv::MySQLServer& s) {
  auto [db, err] = DB::Open("mysql", s.DSN());
  auto [rows, qerr] = db.Query("SELECT COUNT(*) FROM idle_t");
  EXPECT_FALSE(qerr) << qerr.Text();
  return qerr || !rows.Next() ? "?" : String(rows.Get(0));
}

TEST(IdleConnectionTest, ADeadIdleConnectionIsReplacedWhereNothingCanHaveRun) {
  testenv::PrivateMariaDB* server = testenv::PrivateMariaDB::Shared();
  ASSERT_TRUE(server);
  const testenv::MySQLServer s = server->Server();
  {
    auto [db, err] = DB::Open("mysql", s.DSN());
    ASSERT_FALSE(err);
    db.Exec("DROP TABLE IF EXISTS idle_t");
    ASSERT_FALSE(db.Exec("CREATE TABLE idle_t(k INT PRIMARY KEY) ENGINE=InnoDB").err);
  }
  struct Held {
    Handle h;
    DB forPing, forBegin, forExec;
  };
  std::vector<Held> held;
  for (const Handle& h : Handles(s))
    held.push_back({h, WithIdleConnections(h), WithIdleConnections(h), WithIdleConnections(h)});

  // The server restarts while the connections wait in their pools.
  server->Stop();
  ASSERT_TRUE(server->Start());
  std::int32_t k = 0;  // the rows that went in
  for (Held& x : held) {
    SCOPED_TRACE(x.h.driver);
    Error perr = x.forPing.Ping();
    EXPECT_FALSE(perr) << perr.Text();

    auto [tx, berr] = x.forBegin.Begin();
    EXPECT_FALSE(berr) << berr.Text();
    if (!berr) {
      const Value v(++k);
      EXPECT_FALSE(tx.Exec("INSERT INTO idle_t(k) VALUES (?)", {&v, 1}).err);
      EXPECT_FALSE(tx.Commit());
    }

    // A statement that may have reached the server is not sent again.
    const Value w(std::int32_t{100 + static_cast<std::int32_t>(held.size())});
    EXPECT_TRUE(x.forExec.Exec("INSERT INTO idle_t(k) VALUES (?)", {&w, 1}).err);
  }
  EXPECT_EQ(Count(s), std::to_string(k));

  // A server that stays down fails Begin and Ping as a new connection does.
  for (Held& x : held) x.forBegin = WithIdleConnections(x.h);
  server->Stop();
  for (Held& x : held) {
    SCOPED_TRACE(x.h.driver);
    auto [fresh, ferr] = DB::Open(x.h.driver, x.h.dsn);
    ASSERT_FALSE(ferr);
    const Error want = fresh.Ping();
    ASSERT_TRUE(want);
    auto [tx, berr] = x.forBegin.Begin();
    EXPECT_EQ(berr.Text(), want.Text());
    EXPECT_EQ(x.forPing.Ping().Text(), want.Text());
  }
  ASSERT_TRUE(server->Start());
}

}  // namespace
}  // namespace varndb::sqldb
