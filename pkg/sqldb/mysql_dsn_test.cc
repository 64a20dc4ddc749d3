/*
 * Checks ParseMySQLDSN and ParseDuration against fixed strings. The cases cover a connection
 * string with every part, short forms that fall back to defaults, and malformed strings whose
 * exact error text must name the problem without quoting the password. They also cover each
 * accepted tls value and the duration forms that are accepted or refused. Each test reads the
 * returned value and error through structured bindings and checks fields of the resulting config.
 */
#include "pkg/sqldb/mysql_dsn.h"

#include <gtest/gtest.h>

namespace varndb::sqldb {
namespace {

using namespace std::chrono_literals;

TEST(MySQLDSNTest, ReadsEveryPart) {
  // The password holds ':', '@' and '/', and it runs from the first ':' to the last '@' before the
  // database slash; the loc value has its own '/' escaped as %2F, which the parser unescapes.
  auto [c, err] = ParseMySQLDSN(
      "reader:p@ss:w/rd@tcp(db.example:3307)/export?loc=Europe%2FAmsterdam&timeout=30s"
      "&readTimeout=1m30s&writeTimeout=500ms&charset=latin1,utf8&collation=latin1_swedish_ci"
      "&tls=skip-verify&sql_mode=%27ANSI%27&wait_timeout=100");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c.user, "reader");
  EXPECT_EQ(c.password, "p@ss:w/rd");
  EXPECT_EQ(c.net, "tcp");
  EXPECT_EQ(c.addr, "db.example:3307");
  EXPECT_EQ(c.dbname, "export");
  EXPECT_EQ(c.loc.Name(), "Europe/Amsterdam");
  EXPECT_EQ(c.timeout, 30s);
  // 1m30s sums its parts, 60 s + 30 s = 90 s.
  EXPECT_EQ(c.read_timeout, 90s);
  EXPECT_EQ(c.write_timeout, 500ms);
  // Only the first name of the comma-separated charset list lands in the field.
  EXPECT_EQ(c.charset, "latin1");
  EXPECT_EQ(c.collation, "latin1_swedish_ci");
  EXPECT_EQ(c.tls, MySQLTLS::SkipVerify);
  using Var = std::pair<std::string, std::string>;
  // Parameters the parser does not know become session variables in their written order, with
  // values unescaped, so %27ANSI%27 gives 'ANSI'.
  EXPECT_EQ(c.session_vars, (std::vector<Var>{{"sql_mode", "'ANSI'"}, {"wait_timeout", "100"}}));
}

TEST(MySQLDSNTest, DefaultsAndShortForms) {
  const struct {
    const char* dsn;
    const char* user;
    const char* password;
    const char* addr;
    const char* db;
  } cases[] = {
      {"reader:@/export?loc=Europe%2FAmsterdam&timeout=30s", "reader", "", "127.0.0.1:3306", "export"},
      {":@/", "", "", "127.0.0.1:3306", ""},
      {"/db", "", "", "127.0.0.1:3306", "db"},
      {"", "", "", "127.0.0.1:3306", ""},
      {"u@tcp(h)/d", "u", "", "h:3306", "d"},
      {"u:x@tcp([::1]:3310)/d", "u", "x", "[::1]:3310", "d"},
      {"u:x@tcp([::1])/d", "u", "x", "[::1]:3306", "d"},
      {"u:x@unix(/run/my.sock)/d", "u", "x", "/run/my.sock", "d"},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = ParseMySQLDSN(c.dsn);
    ASSERT_FALSE(err) << c.dsn << ": " << err.Text();
    EXPECT_EQ(cfg.user, c.user) << c.dsn;
    EXPECT_EQ(cfg.password, c.password) << c.dsn;
    EXPECT_EQ(cfg.addr, c.addr) << c.dsn;
    EXPECT_EQ(cfg.dbname, c.db) << c.dsn;
    // Only strings without a loc parameter expect the UTC default zone.
    if (std::string(c.dsn).find("loc=") == std::string::npos) {
      EXPECT_EQ(cfg.loc, timeutil::Zone::UTC());
    }
    // No case sets tls, so each must stay Off.
    EXPECT_EQ(cfg.tls, MySQLTLS::Off);
  }
}

TEST(MySQLDSNTest, MalformedStringsSayWhatIsWrongWithoutThePassword) {
  // Every case carries the password Secret1 and the loop checks that no error quotes it; in
  // u:Secret1/d there is no '@', so the text before the slash is read as a network name, yet that
  // error still does not quote it.
  const struct {
    const char* dsn;
    const char* want;
  } cases[] = {
      {"u:Secret1@tcp(h:1)", "invalid DSN: missing the slash separating the database name"},
      {"u:Secret1@tcp(h:1/d", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:Secret1@tcp(h:1)/d?loc=Europe/Amsterdam", "invalid DSN: did you forget to escape a param value?"},
      {"u:Secret1@tpc(h:1)/d", "invalid DSN: unknown network (tcp or unix)"},
      {"u:Secret1/d", "invalid DSN: unknown network (tcp or unix)"},
      {"u:Secret1@/d?loc=Mars%2FBase", "invalid DSN: invalid value for loc: unknown time zone Mars/Base"},
      {"u:Secret1@/d?timeout=30", "invalid DSN: invalid value for timeout: invalid duration \"30\""},
      {"u:Secret1@/d?tls=maybe",
       "invalid DSN: invalid value for tls: \"maybe\" (true, false, skip-verify or preferred)"},
      {"u:Secret1@/d?a%3Db=1", "invalid DSN: \"a=b\" is not a system variable name"},
      {"u:Secret1@/d?x=%zz", "invalid DSN: invalid URL escape in connection parameter"},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = ParseMySQLDSN(c.dsn);
    ASSERT_TRUE(err) << c.dsn;
    EXPECT_EQ(err.Text(), c.want) << c.dsn;
    EXPECT_EQ(err.Text().find("Secret1"), std::string::npos);
  }
}

TEST(MySQLDSNTest, TLSValues) {
  // Both true and 1 mean verified TLS.
  const std::pair<const char*, MySQLTLS> cases[] = {
      {"true", MySQLTLS::Verify}, {"1", MySQLTLS::Verify}, {"false", MySQLTLS::Off},
      {"skip-verify", MySQLTLS::SkipVerify}, {"preferred", MySQLTLS::Preferred}};
  for (const auto& [v, want] : cases) {
    auto [cfg, err] = ParseMySQLDSN(std::string("/d?tls=") + v);
    ASSERT_FALSE(err) << v;
    EXPECT_EQ(cfg.tls, want) << v;
  }
}

TEST(ParseDurationTest, GoForms) {
  // Units may mix and a fraction may lack its leading digit: 2h45m is 120 + 45 = 165 min, 1.5h is
  // 90 min and .5s is 500 ms; the µs spelling equals us.
  const std::pair<const char*, timeutil::Duration> ok[] = {
      {"0", 0s}, {"30s", 30s}, {"1.5h", 90min}, {"2h45m", 165min}, {"300ms", 300ms},
      {"-1m", -1min}, {"10us", 10us}, {"10\xC2\xB5s", 10us}, {"7ns", 7ns}, {".5s", 500ms}};
  for (const auto& [text, want] : ok) {
    auto [d, err] = ParseDuration(text);
    ASSERT_FALSE(err) << text;
    EXPECT_EQ(d, want) << text;
  }
  // Refused are a bare nonzero number, a unit with no number, an unknown unit, digits after the
  // unit, a doubled sign and exponent notation.
  for (const char* bad : {"", "30", "s", "1x", "1.s5", "--1s", "1e3s"}) EXPECT_TRUE(ParseDuration(bad).err) << bad;
}

}  // namespace
}  // namespace varndb::sqldb
