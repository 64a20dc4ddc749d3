// Which failed statements are refusals of their values (IsRecordError) and
// which are failures of the engine, on every driver: SQLite, MariaDB through
// the "mysql" driver, and both through ODBC (the SQLite ODBC driver and the
// MariaDB ODBC connector). MariaDB runs on the server of scripts/test.sh;
// every case keeps to its own sessions and to a table named after the test
// process, made anew for each case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sqldb/db.h"
#include "pkg/sqldb/test_env.h"

namespace varndb::sqldb {
namespace {

struct Engine {
  std::string name;
  std::string driver;
  std::string dsn;
  std::string file;      // the SQLite file behind it, if any
  bool mariadb = false;  // a MariaDB server behind it
  // The SQLite ODBC driver files every failure of the engine under HY000,
  // the general error, so through it no failure is known to be the values':
  // all of them end the attempt.
  bool tellsRefusals = true;
};

struct Case {
  const char* name;
  std::vector<std::string> setup;    // run on the handle before the transaction
  std::vector<std::string> session;  // run in the transaction, on its connection
  std::string insert;                // the failing statement, with its arguments
  std::vector<Value> args;
  bool refused;  // the values' own fault
  std::string text;  // part of the failure's text
  // Runs beside the failing statement, from the moment it was started; for
  // the failures that something else causes.
  std::function<void(const Engine&)> beside = nullptr;
  // Held from before the transaction until the statement has failed.
  std::function<std::function<void()>(const Engine&)> hold = nullptr;
};

std::vector<Engine> Engines(const std::string& dir) {
  const std::string file = dir + "/refusals.db", odbcFile = dir + "/refusals-odbc.db";
  std::vector<Engine> out{
      {"sqlite3", "sqlite3", file + "?_busy_timeout=50", file},
      {"odbc SQLite3", "odbc", "DRIVER=SQLite3;Database=" + odbcFile + ";Timeout=50", odbcFile, false, false}};
  if (auto s = testenv::MySQL()) {
    out.push_back({"mysql", "mysql", s->DSN(), "", true});
    out.push_back({"odbc MariaDB", "odbc", s->ODBC(), "", true});
  }
  return out;
}

// The cases that hold on every engine: the record's own faults.
std::vector<Case> CommonCases(const std::string& t, bool mariadb) {
  auto either = [mariadb](const char* sqlite, const char* maria) { return mariadb ? maria : sqlite; };
  return {
      {"duplicate key",
       {"CREATE TABLE " + t + "(k INT PRIMARY KEY, s VARCHAR(4) NOT NULL)",
        "INSERT INTO " + t + "(k, s) VALUES (1, 'a')"},
       {},
       "INSERT INTO " + t + "(k, s) VALUES (?, ?)",
       {Value(std::int32_t{1}), Value("b")},
       true,
       either("UNIQUE constraint failed", "Duplicate entry '1' for key 'PRIMARY'")},
      {"NOT NULL",
       {"CREATE TABLE " + t + "(k INT PRIMARY KEY, s VARCHAR(4) NOT NULL)"},
       {},
       "INSERT INTO " + t + "(k, s) VALUES (?, ?)",
       {Value(std::int32_t{1}), Value()},
       true,
       either("NOT NULL constraint failed", "Column 's' cannot be null")},
      {"too few arguments",
       {"CREATE TABLE " + t + "(k INT PRIMARY KEY, s VARCHAR(4) NOT NULL)"},
       {},
       "INSERT INTO " + t + "(k, s) VALUES (?, ?)",
       {Value(std::int32_t{1})},
       true,
       "expected 2 arguments, got 1"},
      {"no such column: the statement's fault, not the values'",
       {"CREATE TABLE " + t + "(k INT PRIMARY KEY)"},
       {},
       "INSERT INTO " + t + "(k, nope) VALUES (?, ?)",
       {Value(std::int32_t{1}), Value(std::int32_t{2})},
       false,
       either("has no column named nope", "Unknown column 'nope'")},
  };
}

// The second connection that takes the write lock of a SQLite file; the
// release it returns ends its transaction.
std::function<void()> HoldSQLiteWriteLock(const Engine& e) {
  auto holder = std::make_shared<DB>(DB::Open("sqlite3", e.file).value);
  holder->SetMaxOpenConns(1);
  Error err = holder->Exec("BEGIN IMMEDIATE").err;
  EXPECT_FALSE(err) << err.Text();
  return [holder] {
    EXPECT_FALSE(holder->Exec("ROLLBACK").err);
    holder->Close();
  };
}

std::vector<Case> SQLiteCases(const std::string& t) {
  return {
      {"check constraint",
       {"CREATE TABLE " + t + "(k INT PRIMARY KEY, n INT CHECK (n > 0))"},
       {},
       "INSERT INTO " + t + "(k, n) VALUES (?, ?)",
       {Value(std::int32_t{1}), Value(std::int32_t{-1})},
       true,
       "CHECK constraint failed"},
      {"busy: another connection holds the write lock past the busy timeout",
       {"CREATE TABLE " + t + "(k INT PRIMARY KEY)"},
       {},
       "INSERT INTO " + t + "(k) VALUES (?)",
       {Value(std::int32_t{1})},
       false,
       "database is locked",
       nullptr,
       HoldSQLiteWriteLock},
      {"full: the file may not grow",
       {"CREATE TABLE " + t + "(k INT PRIMARY KEY, s TEXT)"},
       {"PRAGMA max_page_count = 1"},
       "INSERT INTO " + t + "(k, s) VALUES (?, ?)",
       {Value(std::int32_t{1}), Value(std::string(100000, 'x'))},
       false,
       "database or disk is full"},
  };
}

// Kills the statement that waits for a row of `lock`, with KILL QUERY from
// the lock's own connection.
void KillWaitingQuery(testenv::RowLock& lock) {
  const std::int64_t waiter = lock.Waiter();
  if (waiter != 0) lock.Exec("KILL QUERY " + std::to_string(waiter));
}

std::vector<Case> MariaDBCases(const std::string& t, const testenv::MySQLServer& server,
                               std::shared_ptr<std::unique_ptr<testenv::RowLock>> lock) {
  const std::string table = "CREATE TABLE " + t + "(k INT PRIMARY KEY, s VARCHAR(4), n TINYINT, d DATETIME, "
                            "c INT CHECK (c > 0)) ENGINE=InnoDB";
  const std::string insert = "INSERT INTO " + t + "(k, s, n, d, c) VALUES (?, ?, ?, ?, ?)";
  auto row = [](Value s, Value n, Value d, Value c) {
    return std::vector<Value>{Value(std::int32_t{1}), std::move(s), std::move(n), std::move(d), std::move(c)};
  };
  auto holdRow = [server, lock, t](const Engine&) {
    *lock = std::make_unique<testenv::RowLock>(server, std::initializer_list<std::string>{
                                                           "INSERT INTO " + t + "(k) VALUES (1)"});
    return std::function<void()>([lock] { lock->reset(); });
  };
  return {
      {"data too long", {table}, {}, insert, row(Value("toolong"), Value(), Value(), Value()), true,
       "Data too long for column 's'"},
      {"out of range", {table}, {}, insert, row(Value(), Value(std::int32_t{1000}), Value(), Value()), true,
       "Out of range value for column 'n'"},
      {"incorrect date-time", {table}, {}, insert, row(Value(), Value(), Value("2024-13-45"), Value()), true,
       "Incorrect datetime value: '2024-13-45'"},
      {"incorrect integer value", {table}, {}, insert, row(Value(), Value("abc"), Value(), Value()), true,
       "Incorrect integer value: 'abc'"},
      {"check constraint", {table}, {}, insert, row(Value(), Value(), Value(), Value(std::int32_t{-1})), true,
       "CONSTRAINT `" + t + ".c` failed"},
      // A MEMORY table made while the session allows it the least memory.
      {"table full",
       {"SET SESSION max_heap_table_size = 16384",
        "CREATE TABLE " + t + "(k INT PRIMARY KEY, s VARCHAR(255)) ENGINE=MEMORY"},
       {},
       "INSERT INTO " + t + "(k, s) SELECT seq, 'x' FROM seq_1_to_100000 WHERE ? = ?",
       {Value(std::int32_t{1}), Value(std::int32_t{1})},
       false,
       "The table '" + t + "' is full"},
      {"lock-wait timeout",
       {table},
       {"SET SESSION innodb_lock_wait_timeout = 1"},
       insert,
       row(Value(), Value(), Value(), Value()),
       false,
       "Lock wait timeout exceeded",
       nullptr,
       holdRow},
      {"KILL QUERY",
       {table},
       {},
       insert,
       row(Value(), Value(), Value(), Value()),
       false,
       "Query execution was interrupted",
       [lock](const Engine&) { KillWaitingQuery(**lock); },
       holdRow},
  };
}

TEST(RefusalTest, OnlyTheValuesOwnFaultsAreRecordErrors) {
  testenv::TempDir dir;
  EXPECT_FALSE(IsRecordError(Error()));
  EXPECT_FALSE(IsRecordError(Error::New("anything")));
  int n = 0;
  for (const Engine& e : Engines(dir.path())) {
    SCOPED_TRACE(e.name);
    std::vector<Case> cases;
    auto lock = std::make_shared<std::unique_ptr<testenv::RowLock>>();
    const std::string t = "refusal_" + std::to_string(getpid()) + "_";
    auto add = [&](std::vector<Case> more) { cases.insert(cases.end(), more.begin(), more.end()); };
    // Each case makes the one table anew.
    add(CommonCases(t + "x", e.mariadb));
    if (e.mariadb) {
      add(MariaDBCases(t + "x", *testenv::MySQL(), lock));
    } else {
      add(SQLiteCases(t + "x"));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ++n;
      auto [db, oerr] = DB::Open(e.driver, e.dsn);
      ASSERT_FALSE(oerr) << oerr.Text();
      db.SetMaxOpenConns(1);  // the setup's session settings hold for the transaction too
      db.Exec("DROP TABLE IF EXISTS " + t + "x");
      for (const std::string& s : c.setup) {
        Error err = db.Exec(s).err;
        ASSERT_FALSE(err) << s << ": " << err.Text();
      }
      std::function<void()> release;
      if (c.hold) release = c.hold(e);
      Error failed;
      bool active = false;
      {
        auto [tx, berr] = db.Begin();
        ASSERT_FALSE(berr) << berr.Text();
        for (const std::string& s : c.session) {
          Error err = tx.Exec(s).err;
          ASSERT_FALSE(err) << s << ": " << err.Text();
        }
        std::thread beside;
        if (c.beside) beside = std::thread([&] { c.beside(e); });
        failed = tx.Exec(c.insert, c.args).err;
        if (beside.joinable()) beside.join();
        active = tx.Active();
      }
      if (release) release();
      ASSERT_TRUE(failed);
      EXPECT_NE(failed.Text().find(c.text), std::string::npos) << failed.Text();
      // A refusal by the access layer itself (too few arguments) holds on
      // every driver.
      const bool byLayer = c.text.starts_with("expected ");
      EXPECT_EQ(IsRecordError(failed), c.refused && (e.tellsRefusals || byLayer)) << failed.Text();
      if (c.refused) {
        EXPECT_TRUE(active);
      }
      db.Exec("DROP TABLE IF EXISTS " + t + "x");
      db.Close();
    }
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace varndb::sqldb
