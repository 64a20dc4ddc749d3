// Inserts 1,000,000 rows of 10 columns into SQLite through Tx and Stmt of the
// access layer, and the same rows through the bare sqlite3 C API in the same
// run; the layer's overhead over the bare loop is printed last. Also measures
// rows/s into MariaDB with 1 and 4 concurrent connections when the server of
// scripts/test.sh is named by VARNDB_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD
// and _DB.
//
//   insert_bench [rows]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/insert_common.h"
#include "pkg/sqldb/db.h"

namespace varndb::bench {
namespace {

Result<double> LayerSQLiteInsert(const std::string& path, std::int64_t rows) {
  auto [db, err] = sqldb::DB::Open("sqlite3", path);
  if (err) return {0, err};
  db.SetMaxOpenConns(1);
  if (Error cerr = db.Exec(kCreateSQL).err) return {0, cerr};
  const double start = Now();
  auto [tx, berr] = db.Begin();
  if (berr) return {0, berr};
  auto [stmt, perr] = tx.Prepare(kInsertSQL);
  if (perr) return {0, perr};
  RawRow r;
  std::vector<sqldb::Value> values;
  for (std::int64_t i = 0; i < rows; ++i) {
    FillRow(i, r);
    ToValues(r, values);
    if (Error xerr = stmt.Exec(values).err) return {0, xerr};
  }
  if (Error cerr = tx.Commit()) return {0, cerr};
  return {Now() - start, {}};
}

// Inserts `rows` rows split over `conns` concurrent transactions, committing
// every 5000 rows; returns rows per second.
Result<double> MariaDBInsert(const std::string& dsn, std::int64_t rows, int conns) {
  auto [db, err] = sqldb::DB::Open("mysql", dsn);
  if (err) return {0, err};
  db.Exec("DROP TABLE IF EXISTS bench");
  if (Error cerr = db.Exec(kCreateSQL).err) return {0, cerr};
  std::vector<Error> errs(conns);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      RawRow r;
      std::vector<sqldb::Value> values;
      std::int64_t i = c;
      while (i < rows) {
        auto [tx, berr] = db.Begin();
        if (berr) return void(errs[c] = berr);
        auto [stmt, perr] = tx.Prepare(kInsertSQL);
        if (perr) return void(errs[c] = perr);
        for (int k = 0; k < 5000 && i < rows; ++k, i += conns) {
          FillRow(i, r);
          ToValues(r, values);
          if (Error xerr = stmt.Exec(values).err) return void(errs[c] = xerr);
        }
        if (Error cerr = tx.Commit()) return void(errs[c] = cerr);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const Error& e : errs)
    if (e) return {0, e};
  db.Exec("DROP TABLE bench");
  return {static_cast<double>(rows) / secs, {}};
}

int Main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  char tmpl[] = "/tmp/varndb-bench.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) {
    fmt::print(stderr, "cannot make a temporary directory\n");
    return 1;
  }
  // Alternate the two loops (and which goes first) and keep each one's best
  // of five, so that a disturbance of the machine does not decide the
  // comparison.
  double bare = 1e300, layer = 1e300;
  for (int round = 0; round < 5; ++round) {
    const std::string p1 = fmt::format("{}/bare{}.db", dir, round), p2 = fmt::format("{}/layer{}.db", dir, round);
    Result<double> b, l;
    if (round % 2 == 0) {
      b = BareSQLiteInsert(p1, rows);
      l = LayerSQLiteInsert(p2, rows);
    } else {
      l = LayerSQLiteInsert(p2, rows);
      b = BareSQLiteInsert(p1, rows);
    }
    const Error& berr = b.err;
    const Error& lerr = l.err;
    if (berr || lerr) {
      fmt::print(stderr, "sqlite: {}\n", berr ? berr.Text() : lerr.Text());
      std::filesystem::remove_all(dir);
      return 1;
    }
    bare = std::min(bare, b.value);
    layer = std::min(layer, l.value);
    std::filesystem::remove(p1);
    std::filesystem::remove(p2);
  }
  std::filesystem::remove_all(dir);

  const char* host = std::getenv("VARNDB_TEST_MYSQL_HOST");
  if (host && *host) {
    auto env = [](const char* n) { const char* v = std::getenv(n); return std::string(v ? v : ""); };
    const std::string dsn = fmt::format("{}:{}@tcp({}:{})/{}", env("VARNDB_TEST_MYSQL_USER"),
                                        env("VARNDB_TEST_MYSQL_PASSWORD"), host,
                                        env("VARNDB_TEST_MYSQL_PORT"), env("VARNDB_TEST_MYSQL_DB"));
    const std::int64_t mrows = std::min<std::int64_t>(rows, 100000);
    for (int conns : {1, 4}) {
      auto [rate, err] = MariaDBInsert(dsn, mrows, conns);
      if (err) {
        fmt::print(stderr, "mariadb: {}\n", err.Text());
        return 1;
      }
      fmt::print("mariadb {} connection{}: {:.0f} rows/s\n", conns, conns == 1 ? "" : "s", rate);
    }
  } else {
    fmt::print("mariadb: skipped (no VARNDB_TEST_MYSQL_HOST)\n");
  }
  // Per CPU second of the inserting thread (see Now).
  fmt::print("sqlite bare C API: {:.0f} rows/s\n", static_cast<double>(rows) / bare);
  fmt::print("sqlite Tx/Stmt: {:.0f} rows/s\n", static_cast<double>(rows) / layer);
  fmt::print("overhead: {:.1f} %\n", (layer - bare) / bare * 100);
  return 0;
}

}  // namespace
}  // namespace varndb::bench

int main(int argc, char** argv) { return varndb::bench::Main(argc, argv); }
