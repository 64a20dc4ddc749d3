/*
 * Tests the connection strings each dialect builds from a DatabaseConfig and the masked form its
 * SanitizeDSN returns. Each test runs a table of cases through one dialect method and compares
 * whole strings, so any change in part order, separators or escaping shows as a mismatch. The
 * MSSQL test also feeds every string it builds back into SanitizeDSN, which ties the quoting in
 * BuildDSN to the parsing in SanitizeDSN.
 */
#include <gtest/gtest.h>

#include "cmd/varndb/database.h"

namespace varndb {
namespace {

// Loads a named zone. A failed load is reported as a test failure that names the zone, and the
// test goes on with whatever the loader returned.
std::optional<timeutil::Zone> Zone(const char* name) {
  auto [z, err] = timeutil::LoadZone(name);
  EXPECT_FALSE(err) << name;
  return z;
}

// The cases trace the branches of mysql::BuildDSN. "tcp(...)" appears only with both host and
// port, and "?" only with a zone or options. "&" appears only between the two, and each "/" in the
// zone name is written as %2F. In the last case the password goes in unescaped, so "p@ss:w"
// appears as written.
TEST(BuildDSNTest, MySQL) {
  const auto ams = Zone("Europe/Amsterdam");
  const struct {
    DatabaseConfig cfg;
    std::optional<timeutil::Zone> zone;
    const char* want;
  } cases[] = {
      {{.Username = "reader", .Database = "export", .Hostname = "127.0.0.1", .Port = "3306", .Options = "timeout=30s"},
       ams, "reader:@tcp(127.0.0.1:3306)/export?loc=Europe%2FAmsterdam&timeout=30s"},
      {{.Username = "reader", .Database = "export", .Hostname = "127.0.0.1", .Options = "timeout=30s"},
       ams, "reader:@/export?loc=Europe%2FAmsterdam&timeout=30s"},
      {{.Username = "reader", .Database = "export", .Port = "3306"}, std::nullopt, "reader:@/export"},
      {{.Username = "reader", .Database = "export", .Hostname = "127.0.0.1", .Port = "3306"},
       std::nullopt, "reader:@tcp(127.0.0.1:3306)/export"},
      {{}, Zone("America/Argentina/Buenos_Aires"), ":@/?loc=America%2FArgentina%2FBuenos_Aires"},
      {{.Options = "a=1"}, std::nullopt, ":@/?a=1"},
      {{.Username = "u", .Password = "p@ss:w"}, Zone("UTC"), "u:p@ss:w@/?loc=UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql().BuildDSN(c.cfg, c.zone), c.want);
}

// Each empty field adds no part, so an empty config gives an empty string and options alone get no
// leading ";". Parts always come in the order dsn, uid, pwd, database, server, port, then options,
// and the zone is ignored.
TEST(BuildDSNTest, MSSQL) {
  const auto ams = Zone("Europe/Amsterdam");
  EXPECT_EQ(mssql().BuildDSN({.Username = "reader", .Database = "export", .Options = "Encrypt=yes", .ODBC = "exportdsn"}, ams),
            "dsn=exportdsn;uid=reader;database=export;Encrypt=yes");
  EXPECT_EQ(mssql().BuildDSN({.Username = "u", .Password = "p", .Database = "d", .Hostname = "h", .Port = "1433",
                              .ODBC = "x"}, std::nullopt),
            "dsn=x;uid=u;pwd=p;database=d;server=h;port=1433");
  EXPECT_EQ(mssql().BuildDSN({}, ams), "");
  EXPECT_EQ(mssql().BuildDSN({.Options = "Encrypt=yes"}, std::nullopt), "Encrypt=yes");
  // A value that would be cut at its ";" or misread at its braces or leading
  // blank goes in braces, "}" doubled; every other one stays as written.
  const struct {
    const char* password;
    const char* part;
  } quoted[] = {
      {"se;cr=et", "pwd={se;cr=et}"},
      {"{geheim}", "pwd={{geheim}}}"},
      {"a}b", "pwd={a}}b}"},
      {"a{b", "pwd={a{b}"},
      {" lead", "pwd={ lead}"},
      {"trail ", "pwd=trail "},
      {"p@ss=w:rd!", "pwd=p@ss=w:rd!"},
  };
  // Each built string must also mask back to exactly "pwd=***". For "{geheim}" the part is
  // "pwd={{geheim}}}", and SanitizeDSN must step over the doubled "}}" before it reaches the
  // closing "}".
  for (const auto& q : quoted) {
    const std::string dsn = mssql().BuildDSN({.Username = "u", .Password = q.password, .ODBC = "x"}, std::nullopt);
    EXPECT_EQ(dsn, std::string("dsn=x;uid=u;") + q.part) << q.password;
    EXPECT_EQ(mssql().SanitizeDSN(dsn), "dsn=x;uid=u;pwd=***") << q.password;
  }
  // Every key's value follows the same quoting rule. A leading blank, a ";" and a lone "}" each
  // force braces, so "}" becomes "{}}}".
  EXPECT_EQ(mssql().BuildDSN({.Username = "a;b", .Database = "}", .ODBC = " x"}, std::nullopt),
            "dsn={ x};uid={a;b};database={}}}");
  // An empty value is dropped with no trace, and the non-empty parts are joined by ";" with none
  // at either end.
  dsnParts p;
  p.add("a", "");
  EXPECT_EQ(p.String(), "");
  p.add("a", "1");
  p.add("b", "2");
  EXPECT_EQ(p.String(), "a=1;b=2");
}

// "cache=shared" is appended unless the options mention "cache" anywhere. The check is a substring
// search, so "cache=private" and "_cache_size=2000" both suppress it. Only "%" and "?" in the name
// are escaped; blanks, "+" and "#" pass through.
TEST(BuildDSNTest, SQLite) {
  const struct {
    const char* db;
    const char* options;
    const char* want;
  } cases[] = {
      {"export", "", "export.db?cache=shared"},
      {"export", "_journal_mode=WAL", "export.db?_journal_mode=WAL&cache=shared"},
      {"export", "cache=private", "export.db?cache=private"},
      {"export", "_cache_size=2000", "export.db?_cache_size=2000"},
      {"", "", ".db?cache=shared"},
      // The driver reads the name up to the first "?" and "%" as an escape.
      {"my?db", "", "my%3Fdb.db?cache=shared"},
      {"50%?", "_journal_mode=WAL", "50%25%3F.db?_journal_mode=WAL&cache=shared"},
      {"a b+c#d", "", "a b+c#d.db?cache=shared"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sqlite3().BuildDSN({.Database = c.db, .Options = c.options}, Zone("Europe/Amsterdam")), c.want);
}

// mysql masks everything from the first ":" to the last "@". So "u:p@ss:w@..." loses both pieces
// around the inner "@", and a string with no "@" after its ":" comes back unchanged, as "@:x"
// does. mssql masks the value of each pwd or password key, however it is spelled or braced.
// sqlite3 returns its input.
TEST(SanitizeDSNTest, PasswordsAreMasked) {
  const struct {
    const Database& db;
    const char* dsn;
    const char* want;
  } cases[] = {
      {mysql(), "reader:@tcp(127.0.0.1:3306)/export", "reader:***@tcp(127.0.0.1:3306)/export"},
      {mysql(), "u:p@ss:w@tcp(h:1)/d?loc=UTC", "u:***@tcp(h:1)/d?loc=UTC"},
      {mysql(), "reader@tcp(h:1)/d", "reader@tcp(h:1)/d"},
      {mysql(), "u:secret/d", "u:secret/d"},
      {mysql(), "@:x", "@:x"},
      {mssql(), "dsn=x;uid=u;pwd=geheim;database=d", "dsn=x;uid=u;pwd=***;database=d"},
      {mssql(), "uid=u;pwd=", "uid=u;pwd=***"},
      // Keywords are case-insensitive in ODBC, so every spelling is masked.
      {mssql(), "dsn=x;PWD=geheim;Pwd=ook;pWd=en", "dsn=x;PWD=***;Pwd=***;pWd=***"},
      // A braced value may hold ";": all of it goes.
      {mssql(), "uid=u;PWD={ge;he}}im};server=h", "uid=u;PWD=***;server=h"},
      {mssql(), "dsn=x;uid=u", "dsn=x;uid=u"},
      // Blanks around the key, the long keyword, a braced value with text
      // after its closing brace, an unclosed brace: the whole value goes.
      {mssql(), "uid=u; Pwd =geheim;server=h", "uid=u; Pwd =***;server=h"},
      {mssql(), "Password={a;b};x=1", "Password=***;x=1"},
      {mssql(), "pwd={a;b}c;d;x=1", "pwd=***;d;x=1"},
      {mssql(), "pwd={a;b;x=1", "pwd=***"},
      // Another key's braced value may hold "pwd=": it is not a password.
      {mssql(), "uid={pwd=;x};pwd=geheim", "uid={pwd=;x};pwd=***"},
      {mssql(), "pwd=", "pwd=***"},
      {mssql(), "uid;pwd=x", "uid;pwd=***"},
      {sqlite3(), "export.db?cache=shared", "export.db?cache=shared"},
      {sqlite3(), "u:p@x", "u:p@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.db.SanitizeDSN(c.dsn), c.want) << c.dsn;
}

}  // namespace
}  // namespace varndb
