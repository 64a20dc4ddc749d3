/*
 * Tests the statement builders and name quoting on dialects made without a handle, then opens real
 * targets: SQLite files in a temporary directory and, when the test environment provides one, a
 * MariaDB server. ExerciseTarget runs the cycle a run needs on any open Database: list and drop
 * existing tables, create, validate and insert in a transaction, check the primary key, and drop
 * again. Further tests cover the SQLite file name, which tables SQLite lists, one-at-a-time
 * transactions, errors passed through unchanged, and on MariaDB views, double precision and
 * passwords with punctuation.
 */
#include "cmd/varndb/database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pkg/sqldb/test_env.h"

namespace varndb {
namespace {

using orvc::Field;
using orvc::Resource;

Resource Person() {
  Resource r;
  r.Name = "person";
  r.Table = "person";
  r.Fields = {{"id", "long"}, {"name", "string"}, {"born", "date"}};
  // The keys are listed in the reverse of field order, so the expected PRIMARY KEY clause shows
  // that field order wins.
  r.KeyFields = {"born", "id"};
  return r;
}

Resource Table(std::string table, std::vector<Field> fields = {}, std::vector<std::string> keys = {}) {
  Resource r;
  r.Table = std::move(table);
  r.Fields = std::move(fields);
  r.KeyFields = std::move(keys);
  return r;
}

// The last two cases show that key names are matched exactly: an unknown name ("zz"), a repeated
// one ("a") and a different case ("A") add nothing to the key clause.
TEST(StatementsTest, CreateAndInsertOfEveryDialect) {
  const mysql my;
  const mssql ms;
  const sqlite3 lite;
  const struct {
    const Database& db;
    Resource r;
    std::string create, insert;
  } cases[] = {
      {ms, Person(), "CREATE TABLE [person]([id] BIGINT, [name] VARCHAR(255), [born] DATE, PRIMARY KEY ([id],[born]))",
       "INSERT INTO [person]([id], [name], [born]) VALUES (?, ?, ?)"},
      {my, Person(), "CREATE TABLE `person`(`id` BIGINT, `name` VARCHAR(255), `born` DATE, PRIMARY KEY (`id`,`born`))",
       "INSERT INTO `person`(`id`, `name`, `born`) VALUES (?, ?, ?)"},
      {lite, Person(), "CREATE TABLE `person`(`id` BIGINT, `name` VARCHAR(255), `born` date, PRIMARY KEY (`id`,`born`))",
       "INSERT INTO `person`(`id`, `name`, `born`) VALUES (?, ?, ?)"},
      {ms, Table("t"), "CREATE TABLE [t]()", "INSERT INTO [t]() VALUES ()"},
      {ms, Table("t", {{"a", "integer"}, {"b", "text"}}, {"b", "a", "zz", "a"}),
       "CREATE TABLE [t]([a] INT, [b] NVARCHAR(MAX), PRIMARY KEY ([a],[b]))", "INSERT INTO [t]([a], [b]) VALUES (?, ?)"},
      {ms, Table("t", {{"a", "integer"}}, {"A", "x"}), "CREATE TABLE [t]([a] INT)",
       "INSERT INTO [t]([a]) VALUES (?)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(createTableSQL(c.db, c.r), c.create);
    EXPECT_EQ(insertSQL(c.db, c.r), c.insert);
  }
}

TEST(StatementsTest, ColumnTypesByFieldType) {
  const mysql my;
  const mssql ms;
  const sqlite3 lite;
  const struct {
    const char* type;
    const char *my, *ms, *lite;
  } cases[] = {
      {"boolean", "BOOL", "TINYINT", "BOOL"},
      {"date", "DATE", "DATE", "date"},
      {"datetime", "DATETIME", "DATETIME", "DATETIME"},
      {"double", "DOUBLE", "FLOAT(53)", "FLOAT"},
      {"integer", "INT", "INT", "INT"},
      {"long", "BIGINT", "BIGINT", "BIGINT"},
      {"string", "VARCHAR(255)", "VARCHAR(255)", "VARCHAR(255)"},
      {"text", "MEDIUMTEXT", "NVARCHAR(MAX)", "TEXT"},
      {"time", "TIME", "TIME", "TIME"},
      {"Boolean", "varchar(255)", "varchar(255)", "varchar(255)"},
      {"decimal", "varchar(255)", "varchar(255)", "varchar(255)"},
      {"", "varchar(255)", "varchar(255)", "varchar(255)"},
  };
  for (const auto& c : cases) {
    const Field f{"text", c.type};  // the name plays no part
    EXPECT_EQ(my.TypeFor(f), c.my) << c.type;
    EXPECT_EQ(ms.TypeFor(f), c.ms) << c.type;
    EXPECT_EQ(lite.TypeFor(f), c.lite) << c.type;
  }
}

TEST(StatementsTest, NamesStayOneIdentifier) {
  EXPECT_EQ(mssql().EscapeName("a]b"), "[a]]b]");
  EXPECT_EQ(mssql().EscapeName("a[b"), "[a[b]");
  EXPECT_EQ(mssql().EscapeName("]]"), "[]]]]]");
  EXPECT_EQ(mysql().EscapeName("a`b"), "`a``b`");
  // The whole text, semicolons and comment marker included, stays inside one quoted name once its
  // leading backquote is doubled.
  EXPECT_EQ(sqlite3().EscapeName("`; DROP TABLE x; --"), "```; DROP TABLE x; --`");
  EXPECT_EQ(mysql().EscapeName(""), "``");
}

// Creates, lists, fills and drops tables through a Database, as the run does.
void ExerciseTarget(Database& db) {
  auto [before, err] = db.Tables();
  ASSERT_FALSE(err) << err.Text();
  // The target starts empty, so the table list checked below holds only what this function made.
  for (const auto& t : before) ASSERT_FALSE(db.Exec("DROP TABLE " + db.EscapeName(t)).err) << t;
  auto [empty, eerr] = db.Tables();
  ASSERT_FALSE(eerr);
  EXPECT_TRUE(empty.empty());

  Resource odd = Person();
  // The table and field names carry each dialect's closing quote, so creating, inserting and
  // dropping prove that EscapeName keeps them whole.
  odd.Table = "we`ird ]name";
  odd.Fields[1].Name = "na`me";
  for (const Resource& r : {Person(), odd}) {
    ASSERT_FALSE(db.Exec(createTableSQL(db, r)).err) << createTableSQL(db, r);
    auto [tx, berr] = db.Begin();
    ASSERT_FALSE(berr) << berr.Text();
    auto [stmt, perr] = tx.Prepare(insertSQL(db, r));
    ASSERT_FALSE(perr) << perr.Text();
    orvc::Object rec{{orvc::FieldValue(std::int64_t{1}), orvc::FieldValue("Ann"), orvc::FieldValue("1990-04-01")}, {}};
    // The record has the right field count and no time values, so every dialect's Validate should
    // find nothing.
    EXPECT_TRUE(db.Validate(r, rec).empty());
    ASSERT_FALSE(stmt.Exec(rec.Values).err);
    ASSERT_FALSE(tx.Commit());
  }
  auto [tables, terr] = db.Tables();
  ASSERT_FALSE(terr) << terr.Text();
  // Tables gives the database's own order, so the list is sorted before it is compared.
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(tables, (std::vector<std::string>{"person", "we`ird ]name"}));
  // The key holds: a second insert of the same key fails.
  const std::vector<orvc::FieldValue> dup{orvc::FieldValue(std::int64_t{1}), orvc::FieldValue("Bob"),
                                          orvc::FieldValue("1990-04-01")};
  // Same id and born as the first insert into person, so the primary key (id, born) rejects it.
  EXPECT_TRUE(db.Exec(insertSQL(db, Person()), dup).err);
  for (const auto& t : tables) ASSERT_FALSE(db.Exec("DROP TABLE " + db.EscapeName(t)).err) << t;
  auto [after, aerr] = db.Tables();
  ASSERT_FALSE(aerr);
  EXPECT_TRUE(after.empty());
}

TEST(OpenDatabaseTest, SQLiteTarget) {
  sqldb::testenv::TempDir dir;
  // BuildDSN appends ".db" to the Database setting, which the file check below relies on.
  const std::string dsn = sqlite3().BuildDSN({.Database = dir.path() + "/export"}, std::nullopt);
  auto [db, err] = openDatabase("sqlite3", dsn);
  ASSERT_FALSE(err) << err.Text();
  // Opening alone creates the file, because openDatabase pings the target.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/export.db"));  // the ping made it
  ExerciseTarget(*db);
  EXPECT_FALSE(db->Close());
}

// The file written is the one the name gives, whatever it holds.
TEST(OpenDatabaseTest, SQLiteFileIsTheOneNamed) {
  sqldb::testenv::TempDir dir;
  for (const char* name : {"my?db", "50%", "a%3F"}) {
    SCOPED_TRACE(name);
    const std::string dsn = sqlite3().BuildDSN({.Database = dir.path() + "/" + name}, std::nullopt);
    auto [db, err] = openDatabase("sqlite3", dsn);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(db->Close());
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + name + ".db"));
  }
  // Neither "?" nor a percent sequence is read as part of a URI: no file stops at "my", and "a%3F"
  // is not decoded.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/my"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a?.db"));
}

// Only what DROP TABLE can and must take is listed: not the engine's own
// tables (sqlite_sequence cannot be dropped), not the shadow tables that go
// with their virtual table. The order of the file's rows does not matter: a
// VACUUM puts the shadow tables before their virtual tables.
TEST(OpenDatabaseTest, SQLiteListsNeitherInternalNorShadowTables) {
  // Each pass uses a fresh directory, so the tables of the first pass cannot leak into the second.
  for (bool vacuum : {false, true}) {
    SCOPED_TRACE(vacuum ? "after VACUUM" : "as created");
    sqldb::testenv::TempDir dir;
    auto [db, err] = openDatabase("sqlite3", dir.path() + "/t.db");
    ASSERT_FALSE(err) << err.Text();
    // AUTOINCREMENT makes SQLite create sqlite_sequence, and the fts5 and rtree tables bring
    // shadow tables; "sqlitely" checks that a user table whose name merely starts with "sqlite" is
    // still listed.
    for (const char* sql : {"CREATE TABLE counted(id INTEGER PRIMARY KEY AUTOINCREMENT, x)",
                            "INSERT INTO counted(x) VALUES (1)",
                            "CREATE VIRTUAL TABLE words USING fts5(a, b)",
                            "INSERT INTO words VALUES ('een', 'twee')",
                            "CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1)",
                            "CREATE TABLE sqlitely(a)",
                            "CREATE TABLE plain(a)"}) {
      ASSERT_FALSE(db->Exec(sql).err) << sql;
    }
    if (vacuum) {
      ASSERT_FALSE(db->Exec("VACUUM").err);
    }
    auto [tables, terr] = db->Tables();
    ASSERT_FALSE(terr) << terr.Text();
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(tables, (std::vector<std::string>{"boxes", "counted", "plain", "sqlitely", "words"}));
    // Every listed name must be droppable, which shows the list left out the tables DROP TABLE
    // refuses.
    for (const auto& t : tables) EXPECT_FALSE(db->Exec("DROP TABLE " + db->EscapeName(t)).err) << t;
    auto [after, aerr] = db->Tables();
    ASSERT_FALSE(aerr);
    EXPECT_TRUE(after.empty());
    EXPECT_FALSE(db->Close());
  }
}

// Holds tx1 open while a second thread calls Begin: with the pool limited to one connection, that
// Begin can only return after tx1 commits and gives the connection back.
TEST(OpenDatabaseTest, SQLiteTransactionsFollowOneAnother) {
  sqldb::testenv::TempDir dir;
  auto [db, err] = openDatabase("sqlite3", dir.path() + "/t.db");
  ASSERT_FALSE(err);
  ASSERT_FALSE(db->Exec("CREATE TABLE t(a INT)").err);
  auto [tx1, e1] = db->Begin();
  ASSERT_FALSE(e1);
  std::atomic<bool> first_done{false}, second_after_first{false};
  // The init-capture, for the same reason as in listTables.
  std::thread t([&, &db = db] {
    auto [tx2, e2] = db->Begin();
    ASSERT_FALSE(e2) << e2.Text();
    second_after_first = first_done.load();
    EXPECT_FALSE(tx2.Commit());
  });
  // Gives the thread time to reach Begin and block before tx1 writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const orvc::FieldValue v(std::int32_t{1});
  ASSERT_FALSE(tx1.Exec("INSERT INTO t VALUES (?)", {&v, 1}).err);
  // Set before the commit, so a Begin that returned only after the commit sees true.
  first_done = true;
  ASSERT_FALSE(tx1.Commit());
  t.join();
  EXPECT_TRUE(second_after_first);
}

TEST(OpenDatabaseTest, FailuresComeBackUnchanged) {
  sqldb::testenv::TempDir dir;
  auto [a, aerr] = openDatabase("postgres", "x");
  // "postgres" is not a registered driver, so the access layer's error comes back word for word.
  EXPECT_EQ(aerr.Text(), "sqldb: unknown driver \"postgres\"");
  // A type whose driver name is registered but that is no dialect.
  auto [b, berr] = openDatabase("odbc", "DRIVER=SQLite3;Database=" + dir.path() + "/o.db");
  // The driver opens and pings a SQLite file through ODBC, yet the type is no dialect, so the
  // handle is closed and nothing is returned.
  EXPECT_EQ(berr, DatabaseDriverNotSupported);
  EXPECT_FALSE(b);
  // mssql without a SQL Server connector: the driver manager's error at the ping.
  auto [c, cerr] = openDatabase("mssql", mssql().BuildDSN({.Username = "u", .Password = "S3cret",
                                                           .Options = "DRIVER={No SQL Server}"}, std::nullopt));
  ASSERT_TRUE(cerr);
  EXPECT_NE(cerr.Text().find("SQLDriverConnect"), std::string::npos) << cerr.Text();
  // The driver manager's error must not echo the password of the connection string.
  EXPECT_EQ(cerr.Text().find("S3cret"), std::string::npos);
  auto [d, derr] = openDatabase("sqlite3", dir.path() + "/no/such/dir.db");
  // SQLite's own message comes back when the directory does not exist.
  EXPECT_EQ(derr.Text(), "unable to open database file");
}

class MariaDBTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = sqldb::testenv::MySQL();
    // Without a server the test is skipped; the reason was already recorded by the test
    // environment.
    if (!s) GTEST_SKIP() << "(failure recorded above)";
    // A database of its own, since the test drops every table in it.
    auto [admin, err] = sqldb::DB::Open("mysql", s->DSN());
    ASSERT_FALSE(err);
    // Named after the current test, so each test gets a fresh database that is dropped and remade
    // first.
    const std::string name =
        std::string("target_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_FALSE(admin.Exec("DROP DATABASE IF EXISTS " + name).err);
    ASSERT_FALSE(admin.Exec("CREATE DATABASE " + name).err);
    DatabaseConfig cfg{.Username = s->user, .Password = s->password, .Database = name,
                       .Hostname = s->host, .Port = s->port};
    // The target is opened with a configured zone to cover that path of BuildDSN.
    dsn_ = mysql().BuildDSN(cfg, timeutil::LoadZone("Europe/Amsterdam").value);
    name_ = name;
  }
  std::string dsn_;
  std::string name_;  // the test's own database
};

TEST_F(MariaDBTargetTest, TablesCreateInsertDrop) {
  auto [db, err] = openDatabase("mysql", dsn_);
  ASSERT_FALSE(err) << err.Text();
  ExerciseTarget(*db);
}

TEST_F(MariaDBTargetTest, ViewsAreListedAndCannotBeDroppedAsTables) {
  auto [db, err] = openDatabase("mysql", dsn_);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(db->Exec("CREATE TABLE base(a INT)").err);
  ASSERT_FALSE(db->Exec("CREATE VIEW v AS SELECT a FROM base").err);
  auto [tables, terr] = db->Tables();
  ASSERT_FALSE(terr);
  std::sort(tables.begin(), tables.end());
  // Views are listed along with tables.
  EXPECT_EQ(tables, (std::vector<std::string>{"base", "v"}));
  Error derr = db->Exec("DROP TABLE " + db->EscapeName("v")).err;
  // DROP TABLE refuses a view, so a listed view would stop the cleanup ExerciseTarget performs.
  EXPECT_TRUE(derr);
}

// A "double" column keeps the parser's 64 bits: these values read back with
// every digit, where a 4-byte float would give 78226.9297 and 1234570.
TEST_F(MariaDBTargetTest, DoublesKeepTheirDigits) {
  auto [db, err] = openDatabase("mysql", dsn_);
  ASSERT_FALSE(err) << err.Text();
  Resource r;
  r.Name = "amount";
  r.Table = "amounts";
  r.Fields = {{"k", "integer"}, {"v", "double"}};
  ASSERT_FALSE(db->Exec(createTableSQL(*db, r)).err);
  const double values[] = {78226.93, 1234567.89};
  {
    auto [tx, berr] = db->Begin();
    ASSERT_FALSE(berr) << berr.Text();
    auto [stmt, perr] = tx.Prepare(insertSQL(*db, r));
    ASSERT_FALSE(perr) << perr.Text();
    std::int32_t k = 0;
    for (double v : values) {
      const orvc::FieldValue args[] = {orvc::FieldValue(k++), orvc::FieldValue(v)};
      ASSERT_FALSE(stmt.Exec(args).err);
    }
    ASSERT_FALSE(tx.Commit());
  }
  // A separate connection of the access layer reads the table by its qualified name, independent
  // of the dialect being tested.
  auto [reader, rerr] = sqldb::DB::Open("mysql", sqldb::testenv::MySQL()->DSN());
  ASSERT_FALSE(rerr);
  auto [rows, qerr] = reader.Query("SELECT v, CAST(v AS CHAR) FROM " + name_ + ".amounts ORDER BY k");
  ASSERT_FALSE(qerr) << qerr.Text();
  std::vector<std::string> got;
  for (double v : values) {
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.Get(0).AsDouble(), v);
    // The CAST gives the text the server stores, so the comparison below checks every digit.
    got.push_back(sqldb::String(rows.Get(1)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"78226.93", "1234567.89"}));
}

// A password with ";", "=" and braces reaches the ODBC connector whole, and
// the log's form hides all of it.
TEST_F(MariaDBTargetTest, ODBCPasswordWithPunctuationConnects) {
  auto s = sqldb::testenv::MySQL();
  auto [admin, err] = sqldb::DB::Open("mysql", s->DSN());
  ASSERT_FALSE(err);
  // The process id keeps the user name apart from other runs sharing the server.
  const std::string user = "punct_" + std::to_string(getpid());
  const std::string password = "Zq;Wv=Kx}{ Jy";
  // The result is not checked: the user may not exist yet.
  admin.Exec("DROP USER IF EXISTS '" + user + "'@'%'");
  ASSERT_FALSE(admin.Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'").err);
  DatabaseConfig cfg{.Username = user, .Password = password, .Hostname = s->host, .Port = s->port,
                     .Options = "DRIVER={MariaDB Unicode}"};
  // The SQL Server form of the connection string is used with a MariaDB ODBC connector, so a plain
  // server tests its quoting of the password.
  const std::string dsn = mssql().BuildDSN(cfg, std::nullopt);
  auto [db, oerr] = sqldb::DB::Open("odbc", dsn);
  ASSERT_FALSE(oerr);
  Error perr = db.Ping();
  EXPECT_FALSE(perr) << perr.Text();
  const std::string masked = mssql().SanitizeDSN(dsn);
  // No fragment of the password may survive between its punctuation, whichever way it was split.
  for (const char* piece : {"Zq", "Wv", "Kx", "Jy"}) EXPECT_EQ(masked.find(piece), std::string::npos) << masked;
  EXPECT_NE(masked.find("pwd=***;"), std::string::npos) << masked;
  db.Close();
  admin.Exec("DROP USER '" + user + "'@'%'");
}

TEST_F(MariaDBTargetTest, WrongPasswordGivesTheServersError) {
  auto s = sqldb::testenv::MySQL();
  // The "@" and ":" in the password must not be read as connection-string syntax: the server's
  // refusal, not a parse error, comes back, and the text must not contain the password.
  DatabaseConfig cfg{.Username = s->user, .Password = "n0pe@:", .Hostname = s->host, .Port = s->port};
  auto [db, err] = openDatabase("mysql", mysql().BuildDSN(cfg, std::nullopt));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Access denied"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("n0pe"), std::string::npos);
}

}  // namespace
}  // namespace varndb
