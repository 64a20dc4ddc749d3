// For tests: the private MariaDB server that scripts/test.sh starts, found
// through VARNDB_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and _DB. A test that
// needs it fails when it is not there.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    for (const std::string& s : statements) {
      Exec(s);
      const std::string into = "INSERT INTO ";
      if (s.starts_with(into)) {
        std::string table = s.substr(into.size(), s.find('(') - into.size());
        std::erase(table, '`');
        tables_.push_back(table);
      }
    }
    auto [rows, qerr] = db_.Query("SELECT CONNECTION_ID()");
    EXPECT_FALSE(qerr) << qerr.Text();
    if (!qerr && rows.Next()) id_ = rows.Get(0).AsInt64();
  }
  ~RowLock() { Exec("ROLLBACK"); }

  /// The connection id of the transaction that waits for one of these locks
  /// (an insert into one of the tables that these statements inserted into,
  /// still running after 200 ms); 0 when none has come within the limit.
  ///
  /// Read from the process list: the server's tables of lock waits are a
  /// cache that it refreshes only when nobody read it for 100 ms, which
  /// tests asking at the same time can keep from ever happening.
  std::int64_t Waiter(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::string query =
        "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND ID <> ? "
        "AND TIME_MS >= 200 AND INFO LIKE 'INSERT%' AND INFO LIKE ?";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const std::string& table : tables_) {
        const Value args[] = {Value(id_), Value("%" + table + "%")};
        auto [rows, err] = db_.Query(query, args);
        EXPECT_FALSE(err) << err.Text();
        if (err) return 0;
        if (rows.Next()) return rows.Get(0).AsInt64();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  std::vector<std::string> tables_;  // that the statements inserted into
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

/// A MariaDB server of the test program's own, for what must not happen to
/// the shared one (a restart, a stop): a fresh data directory in a temporary
/// directory, a free loopback port, and no grant tables, so that any user
/// gets in without a password and start-up stays short. Made on first use,
/// shared by the tests of the program that need it, and stopped when the
/// program ends; the server dies with the program too.
class PrivateMariaDB {
 public:
  /// The one server of the program, started on first use; null (after
  /// recording a failure) when it does not start.
  static PrivateMariaDB* Shared() {
    static PrivateMariaDB server;
    // Another program may take the port between its choice and the start.
    static const bool started = [] {
      for (int i = 0; i < 3; ++i) {
        if (server.Start()) return true;
        server.port_ = 0;
      }
      return false;
    }();
    if (!started) {
      ADD_FAILURE() << "the private MariaDB server did not start";
      return nullptr;
    }
    return &server;
  }

  ~PrivateMariaDB() { Stop(); }

  /// Its address, user "root" and database "varndb".
  MySQLServer Server() const { return {"127.0.0.1", std::to_string(port_), "root", "", "varndb"}; }

  /// Ends the server and waits until it is gone.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  /// Starts the server (again, on the same port and data) and waits until it
  /// answers; false when it does not within 30 s.
  bool Start() {
    if (pid_ > 0) return true;
    std::error_code ec;
    std::filesystem::create_directories(dir_.path() + "/data", ec);
    std::filesystem::create_directories(dir_.path() + "/tmp", ec);
    if (port_ == 0) port_ = FreePort();
    const std::string d = dir_.path();
    std::vector<std::string> args = {
        "mariadbd", "--no-defaults", "--datadir=" + d + "/data", "--tmpdir=" + d + "/tmp",
        "--socket=" + d + "/sock", "--pid-file=" + d + "/pid", "--log-error=" + d + "/error.log",
        "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", "--skip-name-resolve",
        "--skip-grant-tables", "--user=root", "--innodb-buffer-pool-size=16M",
        "--innodb-log-file-size=4M", "--innodb-flush-log-at-trx-commit=0",
        "--character-set-server=utf8mb4"};
    // Everything the child needs is made before the fork: it only calls
    // what is safe in the child of a process with threads.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // What the server says before its log is open goes there too.
    const std::string out = d + "/server.out";
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execvp("mariadbd", argv.data());
      execv("/usr/sbin/mariadbd", argv.data());
      _exit(127);
    }
    if (pid_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      auto [db, err] = DB::Open("mysql", "root@unix(" + d + "/sock)/");
      if (!err && !db.Exec("CREATE DATABASE IF NOT EXISTS varndb").err) {
        db.Close();
        return true;
      }
      db.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    return false;
  }

 private:
  // A loopback port that nothing listens on now.
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace varndb::sqldb::testenv
