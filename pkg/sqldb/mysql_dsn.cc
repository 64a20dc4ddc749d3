/*
 * Turns a DSN of the form user:password@net(addr)/dbname?params into a MySQLConfig. The part left
 * of the last slash gives the credentials, the network and the address, and the part right of it
 * gives the database name and the query parameters. Each parameter goes through ApplyParam in the
 * order ParseQuery returns it. Known keys set config fields, and any other key becomes a session
 * variable. Afterwards the address of tcp or unix gets its defaults, and any other network is
 * refused.
 */
#include "pkg/sqldb/mysql_dsn.h"

#include <cmath>

#include "pkg/sqldb/url.h"

namespace varndb::sqldb {

// Reads an optional sign, then one or more number-and-unit pairs, summing nanoseconds in long
// double. For example, "1h30m" gives 3600e9 + 30*60e9 = 5.4e12 ns and "1.5s" gives 1.5e9 ns. The
// total is rounded to the nearest nanosecond.
Result<timeutil::Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto bad = [&] { return Result<timeutil::Duration>{{}, Errorf("invalid duration \"{}\"", orig)}; };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only zero may stand without a unit, with or without a sign; "5" alone fails below, because its
  // unit is empty.
  if (s == "0") return {timeutil::Duration(0), {}};
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double num = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') num = num * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') num += (s[i++] - '0') * scale, scale /= 10, digits = true;
    }
    // A pair must have at least one digit on one side of the dot, so "s" and ".s" are refused.
    if (!digits) return bad();
    std::size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    const std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return bad();
    total += num * mult;
    s.remove_prefix(j);
  }
  // The limit keeps the cast below within the range of std::int64_t, whose maximum is about
  // 9.22e18 ns.
  if (total > 9.2e18L) return bad();
  const auto ns = static_cast<std::int64_t>(std::llround(total));
  return {timeutil::Duration(neg ? -ns : ns), {}};
}

namespace {

// On an unknown spelling it returns false and leaves out as it was.
bool ParseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return out = true, true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return out = false, true;
  return false;
}

// For a known key a later repeat overwrites the earlier value. Session variables are appended in
// order, so a repeated name is SET once per occurrence.
Error ApplyParam(MySQLConfig& cfg, const std::string& key, const std::string& value) {
  auto invalid = [&](std::string_view why) {
    return Errorf("invalid DSN: invalid value for {}: {}", key, why);
  };
  if (key == "loc") {
    auto [zone, err] = timeutil::LoadZone(value);
    if (err) return invalid(err.Text());
    cfg.loc = zone;
  } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    auto [d, err] = ParseDuration(value);
    if (err) return invalid(err.Text());
    (key == "timeout" ? cfg.timeout : key == "readTimeout" ? cfg.read_timeout : cfg.write_timeout) = d;
  } else if (key == "charset") {
    // A list names fallbacks; the client library takes one name.
    cfg.charset = value.substr(0, value.find(','));
  } else if (key == "collation") {
    cfg.collation = value;
  } else if (key == "tls") {
    bool b;
    if (value == "skip-verify") cfg.tls = MySQLTLS::SkipVerify;
    else if (value == "preferred") cfg.tls = MySQLTLS::Preferred;
    else if (ParseBool(value, b)) cfg.tls = b ? MySQLTLS::Verify : MySQLTLS::Off;
    else return invalid("\"" + value + "\" (true, false, skip-verify or preferred)");
  } else {
    // A system variable's name becomes SQL text, so it must be a plain name;
    // the value is bound as a parameter.
    bool ok = !key.empty();
    // For example, "sql_mode" passes, while "a-b", "x;y" and the empty key are refused.
    for (char c : key)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!ok) return Errorf("invalid DSN: \"{}\" is not a system variable name", key);
    cfg.session_vars.emplace_back(key, value);
  }
  return {};
}

}  // namespace

// An empty DSN has no slash and is not an error; it yields the config's defaults, subject to the
// network check below.
Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn) {
  MySQLConfig cfg;
  const auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    if (!dsn.empty()) return {{}, Error::New("invalid DSN: missing the slash separating the database name")};
  } else {
    const std::string_view left = dsn.substr(0, slash);
    std::string_view where = left;
    // The split uses the last '@', so a password may contain '@'. The user ends at the first ':',
    // so "u:a@b:@tcp(h)" gives user "u" and password "a@b:".
    if (const auto at = left.rfind('@'); at != std::string_view::npos) {
      const std::string_view cred = left.substr(0, at);
      const auto colon = cred.find(':');
      cfg.user = std::string(cred.substr(0, colon));
      if (colon != std::string_view::npos) cfg.password = std::string(cred.substr(colon + 1));
      where = left.substr(at + 1);
    }
    if (const auto paren = where.find('('); paren != std::string_view::npos) {
      // For example, "tcp(h:1" has no ')' and is reported as unterminated. "tcp(a)b" has a ')'
      // that is not at the end, which points to an unescaped character.
      if (where.back() != ')') {
        if (where.substr(paren + 1).find(')') != std::string_view::npos)
          return {{}, Error::New("invalid DSN: did you forget to escape a param value?")};
        return {{}, Error::New("invalid DSN: network address not terminated (missing closing brace)")};
      }
      // This takes the text between the '(' and the final ')'.
      cfg.addr = std::string(where.substr(paren + 1, where.size() - paren - 2));
      where = where.substr(0, paren);
    }
    if (!where.empty()) cfg.net = std::string(where);

    std::string_view right = dsn.substr(slash + 1);
    const auto q = right.find('?');
    cfg.dbname = std::string(right.substr(0, q));
    if (q != std::string_view::npos) {
      // A malformed query string is wrapped as an invalid DSN. The first parameter that ApplyParam
      // refuses ends the parse.
      auto [params, err] = ParseQuery(right.substr(q + 1));
      if (err) return {{}, Errorf("invalid DSN: {}", err.Text())};
      for (const auto& [k, v] : params)
        if (Error perr = ApplyParam(cfg, k, v)) return {{}, perr};
    }
  }
  if (cfg.net == "tcp") {
    if (cfg.addr.empty()) cfg.addr = "127.0.0.1:3306";
    // A host without a port gets the default one; an IPv6 literal stands in brackets.
    const auto colon = cfg.addr.rfind(':');
    const auto bracket = cfg.addr.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) cfg.addr += ":3306";
  } else if (cfg.net == "unix") {
    if (cfg.addr.empty()) cfg.addr = "/tmp/mysql.sock";
  } else {
    // Not quoted: a string without "@" would show its password here.
    return {{}, Error::New("invalid DSN: unknown network (tcp or unix)")};
  }
  return {std::move(cfg), {}};
}

}  // namespace varndb::sqldb
