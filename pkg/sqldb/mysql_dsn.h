// The connection string of the "mysql" driver:
//   [user[:password]@][net[(addr)]]/dbname[?param1=value1&...&paramN=valueN]
// with parameter values URL-encoded. The password is everything between the
// first ":" and the last "@" before the database's "/", so it may hold both.
//
// Plain values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/timeutil/time.h"

namespace varndb::sqldb {

enum class MySQLTLS { Off, Verify, SkipVerify, Preferred };

struct MySQLConfig {
  std::string user;
  std::string password;
  std::string net = "tcp";         // "tcp" or "unix"
  std::string addr;                // host:port, or the socket path
  std::string dbname;
  timeutil::Zone loc;              // the zone date-times are written in (UTC by default)
  timeutil::Duration timeout{0};   // connect; 0 is the library's default
  timeutil::Duration read_timeout{0};
  timeutil::Duration write_timeout{0};
  std::string charset = "utf8mb4";
  std::string collation;
  MySQLTLS tls = MySQLTLS::Off;
  // Every other parameter: a session system variable set after connecting.
  std::vector<std::pair<std::string, std::string>> session_vars;
};

/// Reads a connection string. The error says what is wrong and never quotes
/// the user or password part.
Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn);

/// Reads a duration as "300ms", "1.5h" or "2h45m" (units ns, us, µs, ms, s, m, h).
Result<timeutil::Duration> ParseDuration(std::string_view s);

}  // namespace varndb::sqldb
