// Connections that died while idle in the pool, on a MariaDB server of the
// test's own that it restarts and stops: through the "mysql" driver and
// through the MariaDB ODBC connector.
#include <gtest/gtest.h>

#include <string>
#include <utility>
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

// The "mysql" driver as a driver that begins a transaction without asking
// the server, at the transaction's first statement instead (as an ODBC
// driver may when it only switches autocommit off).
class LazyBeginConn : public driver::Conn {
 public:
  explicit LazyBeginConn(std::unique_ptr<driver::Conn> c) : c_(std::move(c)) {}
  Error Ping() override { return c_->Ping(); }
  Result<std::unique_ptr<driver::Stmt>> Prepare(std::string_view q) override {
    if (Error err = Started()) return {{}, err};
    return c_->Prepare(q);
  }
  Result<ExecResult> Exec(std::string_view q, std::span<const Value> args) override {
    if (Error err = Started()) return {{}, err};
    return c_->Exec(q, args);
  }
  Result<std::unique_ptr<driver::Rows>> Query(std::string_view q, std::span<const Value> args) override {
    if (Error err = Started()) return {{}, err};
    return c_->Query(q, args);
  }
  Error Begin() override {
    pending_ = true;
    return {};
  }
  Error Commit() override { return std::exchange(pending_, false) ? Error() : c_->Commit(); }
  Error Rollback() override { return std::exchange(pending_, false) ? Error() : c_->Rollback(); }
  bool Bad() const override { return c_->Bad(); }
  bool TxEnded() override { return c_->TxEnded(); }

 private:
  Error Started() { return std::exchange(pending_, false) ? c_->Begin() : Error(); }
  std::unique_ptr<driver::Conn> c_;
  bool pending_ = false;
};

class LazyBeginDriver : public driver::Driver {
  class Connector : public driver::Connector {
   public:
    explicit Connector(std::unique_ptr<driver::Connector> c) : c_(std::move(c)) {}
    Result<std::unique_ptr<driver::Conn>> Connect() override {
      auto [conn, err] = c_->Connect();
      if (err) return {{}, err};
      return {std::make_unique<LazyBeginConn>(std::move(conn)), {}};
    }
    std::unique_ptr<driver::Connector> c_;
  };

 public:
  Result<std::unique_ptr<driver::Connector>> OpenConnector(std::string_view dsn) override {
    auto [c, err] = driver::Lookup("mysql")->OpenConnector(dsn);
    if (err) return {{}, err};
    return {std::make_unique<Connector>(std::move(c)), {}};
  }
};

// When the driver's Begin asked nothing of the server, the first statement
// to be prepared finds the dead connection, and nothing of the transaction
// has run yet: it begins again on a live one.
TEST(IdleConnectionTest, TheFirstPreparedStatementOfATransactionMayFindItDead) {
  testenv::PrivateMariaDB* server = testenv::PrivateMariaDB::Shared();
  ASSERT_TRUE(server);
  const testenv::MySQLServer s = server->Server();
  driver::Register("lazybegin", std::make_shared<LazyBeginDriver>());
  {
    auto [db, err] = DB::Open("mysql", s.DSN());
    ASSERT_FALSE(err);
    db.Exec("DROP TABLE IF EXISTS lazy_t");
    ASSERT_FALSE(db.Exec("CREATE TABLE lazy_t(k INT PRIMARY KEY) ENGINE=InnoDB").err);
  }
  const Handle lazy{"lazybegin", s.DSN()};
  DB db = WithIdleConnections(lazy);
  DB second = WithIdleConnections(lazy);
  server->Stop();
  ASSERT_TRUE(server->Start());
  {
    auto [tx, berr] = db.Begin();
    ASSERT_FALSE(berr) << berr.Text();
    auto [stmt, perr] = tx.Prepare("INSERT INTO lazy_t(k) VALUES (?)");
    ASSERT_FALSE(perr) << perr.Text();
    const Value v(std::int32_t{1});
    EXPECT_FALSE(stmt.Exec({&v, 1}).err);
    EXPECT_FALSE(tx.Commit());
  }
  auto [rows, qerr] = db.Query("SELECT COUNT(*) FROM lazy_t");
  ASSERT_FALSE(qerr) << qerr.Text();
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(String(rows.Get(0)), "1");
  rows.Close();

  // Down for good: what a new connection says.
  second = WithIdleConnections(lazy);
  server->Stop();
  auto [fresh, ferr] = DB::Open("mysql", s.DSN());
  ASSERT_FALSE(ferr);
  const Error want = fresh.Ping();
  ASSERT_TRUE(want);
  auto [tx, berr] = second.Begin();
  ASSERT_FALSE(berr) << berr.Text();
  auto [stmt, perr] = tx.Prepare("INSERT INTO lazy_t(k) VALUES (?)");
  EXPECT_EQ(perr.Text(), want.Text());
  EXPECT_FALSE(tx.Active());
  ASSERT_TRUE(server->Start());
}

}  // namespace
}  // namespace varndb::sqldb
