/*
 * Tests the database access layer against SQLite files in a temporary directory. It covers opening
 * by driver name, argument-count checks, how transactions end, pool limits and idle trimming,
 * Close waking waiting callers, and Rows holding their connection. Each test opens its own DB
 * through MustOpen and reads table sizes through Count. Tests on a one-connection pool order their
 * threads with short sleeps.
 */
#include "pkg/sqldb/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/sqldb/test_env.h"

namespace varndb::sqldb {
namespace {

// A failed Open only records the failure and still returns the empty DB, whose every operation
// then fails instead of crashing.
DB MustOpen(const std::string& driver, const std::string& dsn) {
  auto [db, err] = DB::Open(driver, dsn);
  EXPECT_FALSE(err) << err.Text();
  return db;
}

std::int64_t Count(DB& db, const std::string& table) {
  // The table name is joined into the SQL text because placeholders carry values, not identifiers.
  auto [rows, err] = db.Query("SELECT COUNT(*) FROM " + table);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(rows.Next()) << rows.Err().Text();
  return rows.Get(0).AsInt64();
}

// Open must fail with an error naming the unknown driver and leave the DB empty.
TEST(DBTest, UnknownDriverIsNamed) {
  auto [db, err] = DB::Open("postgres", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "sqldb: unknown driver \"postgres\"");
  EXPECT_FALSE(db);
  EXPECT_TRUE(DB().Ping());  // a DB without a handle fails, it does not crash
}

TEST(DBTest, ArgumentCountMustMatchAndWrongCountTouchesNothing) {
  testenv::TempDir dir;
  DB db = MustOpen("sqlite3", dir.path() + "/t.db");
  ASSERT_FALSE(db.Exec("CREATE TABLE t(a, b, c)").err);
  auto [tx, err] = db.Begin();
  ASSERT_FALSE(err);
  auto [stmt, perr] = tx.Prepare("INSERT INTO t(a, b, c) VALUES (?, ?, ?)");
  ASSERT_FALSE(perr) << perr.Text();
  // Three placeholders against two values, then four default values below: each mismatch fails
  // before anything is executed.
  const std::vector<Value> two{Value("x"), Value(std::int64_t{1})};
  EXPECT_EQ(stmt.Exec(two).err.Text(), "expected 3 arguments, got 2");
  const std::vector<Value> four(4);
  EXPECT_EQ(stmt.Exec(four).err.Text(), "expected 3 arguments, got 4");
  // The DB-level path checks too.
  EXPECT_EQ(tx.Exec("INSERT INTO t(a, b, c) VALUES (?, ?, ?)", two).err.Text(),
            "expected 3 arguments, got 2");
  // Commit succeeds and the table stays empty, which shows that none of the mismatched calls
  // inserted a row.
  ASSERT_FALSE(tx.Commit());
  EXPECT_EQ(Count(db, "t"), 0);
  // A plain DB Exec checks the count too: one placeholder, two values.
  EXPECT_EQ(db.Exec("INSERT INTO t(a) VALUES (?)", two).err.Text(), "expected 1 arguments, got 2");
}

// A Tx destroyed while open rolls back. After Commit, a second Commit, a Rollback and the Stmt all
// fail with ErrTxDone.
TEST(DBTest, TransactionEndsOnceAndUncommittedOneRollsBack) {
  testenv::TempDir dir;
  DB db = MustOpen("sqlite3", dir.path() + "/t.db");
  ASSERT_FALSE(db.Exec("CREATE TABLE t(a INT)").err);
  const std::vector<Value> one{Value(std::int32_t{7})};
  {
    auto [tx, err] = db.Begin();
    ASSERT_FALSE(err);
    auto [stmt, perr] = tx.Prepare("INSERT INTO t VALUES (?)");
    ASSERT_FALSE(perr);
    ASSERT_FALSE(stmt.Exec(one).err);
    // destroyed without Commit
  }
  EXPECT_EQ(Count(db, "t"), 0);

  auto [tx, err] = db.Begin();
  ASSERT_FALSE(err);
  auto [stmt, perr] = tx.Prepare("INSERT INTO t VALUES (?)");
  ASSERT_FALSE(perr);
  auto [res, xerr] = stmt.Exec(one);
  ASSERT_FALSE(xerr);
  EXPECT_EQ(res.rows_affected, 1);
  ASSERT_FALSE(tx.Commit());
  EXPECT_EQ(tx.Commit(), ErrTxDone);
  EXPECT_EQ(tx.Rollback(), ErrTxDone);
  EXPECT_EQ(stmt.Exec(one).err, ErrTxDone);
  EXPECT_EQ(Count(db, "t"), 1);
}

// With one connection, the second Begin blocks until tx1 commits. first_ended is set before that
// Commit, so the second thread can only read false if its Begin returned while tx1 still held the
// connection.
TEST(DBTest, SingleConnectionMakesTransactionsFollowOneAnother) {
  testenv::TempDir dir;
  DB db = MustOpen("sqlite3", dir.path() + "/t.db");
  db.SetMaxOpenConns(1);
  ASSERT_FALSE(db.Exec("CREATE TABLE t(a INT)").err);

  std::atomic<bool> first_ended{false};
  std::atomic<bool> second_saw_first_ended{false};
  auto [tx1, err] = db.Begin();
  ASSERT_FALSE(err);
  std::thread second([&] {
    auto [tx2, err2] = db.Begin();  // waits for the only connection
    ASSERT_FALSE(err2);
    second_saw_first_ended = first_ended.load();
    EXPECT_FALSE(tx2.Commit());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the second one wait
  first_ended = true;
  ASSERT_FALSE(tx1.Commit());
  second.join();
  EXPECT_TRUE(second_saw_first_ended);
  // Both transactions reused the same single connection.
  EXPECT_EQ(db.OpenConnections(), 1);
}

TEST(DBTest, PoolOpensConnectionsAsWorkAsksAndClosesThem) {
  testenv::TempDir dir;
  DB db = MustOpen("sqlite3", dir.path() + "/t.db?_journal_mode=WAL");
  // A Tx holds its own connection from Begin to its end, so two open transactions need two
  // connections.
  auto [a, e1] = db.Begin();
  auto [b, e2] = db.Begin();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(db.OpenConnections(), 2);
  ASSERT_FALSE(a.Commit());
  ASSERT_FALSE(b.Commit());
  EXPECT_EQ(db.OpenConnections(), 2);  // both idle now
  // Lowering the idle limit closes the extra idle connection at once: two idle become one.
  db.SetMaxIdleConns(1);
  EXPECT_EQ(db.OpenConnections(), 1);
  ASSERT_FALSE(db.Close());
  EXPECT_EQ(db.OpenConnections(), 0);
  EXPECT_EQ(db.Ping(), ErrDBClosed);
}

// Close wakes the thread blocked on the only connection with ErrDBClosed. The open transaction
// still commits, and its connection is closed when it comes back, leaving zero.
TEST(DBTest, CloseWakesCallersWaitingForAConnection) {
  testenv::TempDir dir;
  DB db = MustOpen("sqlite3", dir.path() + "/t.db");
  db.SetMaxOpenConns(1);
  auto [tx, err] = db.Begin();
  ASSERT_FALSE(err);
  Error waiter_err;
  std::thread waiter([&] { waiter_err = db.Begin().err; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it wait
  ASSERT_FALSE(db.Close());
  waiter.join();
  EXPECT_EQ(waiter_err, ErrDBClosed);
  // The open transaction still ends normally; its connection is then closed.
  EXPECT_FALSE(tx.Commit());
  EXPECT_EQ(db.OpenConnections(), 0);
}

TEST(DBTest, RowsHoldTheirConnectionUntilExhausted) {
  testenv::TempDir dir;
  DB db = MustOpen("sqlite3", dir.path() + "/t.db");
  db.SetMaxOpenConns(1);
  // Several statements fit in one Exec text only because no arguments are bound.
  ASSERT_FALSE(db.Exec("CREATE TABLE t(a INT); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)").err);
  auto [rows, err] = db.Query("SELECT a FROM t ORDER BY a");
  ASSERT_FALSE(err);
  std::vector<std::string> got;
  while (rows.Next()) got.push_back(rows.Text(0).value);
  EXPECT_FALSE(rows.Err());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  // Exhausted rows gave the one connection back, so this does not wait.
  EXPECT_EQ(Count(db, "t"), 2);
}

TEST(DBTest, QueryArgumentsMayGoBeforeTheRowsAreRead) {
  testenv::TempDir dir;
  DB db = MustOpen("sqlite3", dir.path() + "/t.db");
  Rows rows;
  {
    const std::vector<Value> args{Value(std::string(100, 'q'))};
    auto [r, err] = db.Query("SELECT ?", args);
    ASSERT_FALSE(err);
    rows = std::move(r);
  }
  // The argument vector is gone before Next runs. This allocation may reuse its memory, so Rows
  // must hold its own copy of the bound value.
  std::vector<std::string>(100, std::string(100, 'x'));  // reuse the freed memory
  ASSERT_TRUE(rows.Next()) << rows.Err().Text();
  EXPECT_EQ(rows.Get(0), Value(std::string(100, 'q')));
}

}  // namespace
}  // namespace varndb::sqldb
