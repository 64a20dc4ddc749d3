// For tests: the private MariaDB server that scripts/test.sh starts, found
// through VARNDB_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and _DB. A test that
// needs it fails when it is not there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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
