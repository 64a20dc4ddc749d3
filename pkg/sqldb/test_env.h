// For tests: the private MariaDB server that scripts/test.sh starts, found
// through VARNDB_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and _DB. A test that
// needs it fails when it is not there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "pkg/sqldb/db.h"

namespace varndb::sqldb::testenv {

struct MySQLServer {
  std::string host, port, user, password, db;

  /// The "mysql" driver's connection string, with optional parameters.
  std::string DSN(const std::string& params = "") const {
    return user + ":" + password + "@tcp(" + host + ":" + port + ")/" + db +
           (params.empty() ? "" : "?" + params);
  }
  /// An ODBC connection string for the MariaDB ODBC connector.
  std::string ODBC() const {
    return "DRIVER={MariaDB Unicode};SERVER=" + host + ";PORT=" + port + ";DATABASE=" + db +
           ";UID=" + user + ";PWD={" + password + "};CHARSET=utf8mb4";
  }
};

/// The server, or nothing (after recording a test failure).
inline std::optional<MySQLServer> MySQL() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  MySQLServer s{get("VARNDB_TEST_MYSQL_HOST"), get("VARNDB_TEST_MYSQL_PORT"),
                get("VARNDB_TEST_MYSQL_USER"), get("VARNDB_TEST_MYSQL_PASSWORD"),
                get("VARNDB_TEST_MYSQL_DB")};
  if (s.host.empty() || s.port.empty() || s.user.empty() || s.db.empty()) {
    ADD_FAILURE() << "no MariaDB test server: run scripts/test.sh, which starts one and sets "
                     "VARNDB_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and _DB";
    return std::nullopt;
  }
  return s;
}

/// A transaction on a connection of its own that holds rows locked, so that
/// another transaction that inserts one of their keys waits for it: a way to
/// stop that transaction at a known point and to end it from outside, by
/// killing its connection or by making it a deadlock's victim. Rolled back
/// when destroyed.
class RowLock {
 public:
  /// Begins the transaction and runs the statements in it.
  RowLock(const MySQLServer& server, std::initializer_list<std::string> statements) {
    auto [db, err] = DB::Open("mysql", server.DSN());
    EXPECT_FALSE(err) << err.Text();
    db_ = db;
    db_.SetMaxOpenConns(1);  // every statement below on the one connection
    Exec("START TRANSACTION");
    for (const std::string& s : statements) Exec(s);
    auto [rows, qerr] = db_.Query("SELECT CONNECTION_ID()");
    EXPECT_FALSE(qerr) << qerr.Text();
    if (!qerr && rows.Next()) id_ = rows.Get(0).AsInt64();
  }
  ~RowLock() { Exec("ROLLBACK"); }

  /// The connection id of the transaction that waits for one of these locks;
  /// 0 when none has come within the limit.
  std::int64_t Waiter(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::string query =
        "SELECT r.trx_mysql_thread_id FROM information_schema.INNODB_LOCK_WAITS w "
        "JOIN information_schema.INNODB_TRX r ON r.trx_id = w.requesting_trx_id "
        "JOIN information_schema.INNODB_TRX b ON b.trx_id = w.blocking_trx_id "
        "WHERE b.trx_mysql_thread_id = " + std::to_string(id_);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto [rows, err] = db_.Query(query);
      EXPECT_FALSE(err) << err.Text();
      if (err) return 0;
      if (rows.Next()) return rows.Get(0).AsInt64();
      // The server refreshes these tables only when they were not read for
      // 100 ms, so asking more often would never see the wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ADD_FAILURE() << "no transaction came to wait for the lock";
    return 0;
  }

  /// Runs one more statement in the holding transaction.
  void Exec(const std::string& sql) {
    Error err = db_.Exec(sql).err;
    EXPECT_FALSE(err) << sql << ": " << err.Text();
  }

 private:
  DB db_;
  std::int64_t id_ = 0;
};

/// A fresh temporary directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/varndb-test.XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace varndb::sqldb::testenv
