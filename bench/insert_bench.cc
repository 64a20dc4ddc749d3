// Inserts 1,000,000 rows of 10 columns into SQLite through Tx and Stmt of the
// access layer, and the same rows through the bare sqlite3 C API in the same
// run (bound from the rows' statement values, and from plain rows); the
// layer's overhead over the bare loop is printed last. Also measures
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
#include <vector>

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
    threads.emplace_back([&, &db = db, c] {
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
  // Five rounds in which the three loops take turns (each round starts with
  // another one). The overheads are the medians of the rounds' ratios, so
  // that a disturbance of the machine during one round does not decide them;
  // the rates are each loop's best.
  using Loop = Result<double> (*)(const std::string&, std::int64_t);
  const Loop loops[3] = {BareSQLiteInsert, BareSQLiteInsertValues, LayerSQLiteInsert};
  constexpr int kRounds = 5;
  double best[3] = {1e300, 1e300, 1e300};
  std::vector<double> over_raw, over_values;
  for (int round = 0; round < kRounds; ++round) {
    double secs_of[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;
      const std::string path = fmt::format("{}/loop{}-{}.db", dir, which, round);
      auto [secs, err] = loops[which](path, rows);
      if (err) {
        fmt::print(stderr, "sqlite: {}\n", err.Text());
        std::filesystem::remove_all(dir);
        return 1;
      }
      best[which] = std::min(best[which], secs);
      secs_of[which] = secs;
      std::filesystem::remove(path);
    }
    over_raw.push_back((secs_of[2] - secs_of[0]) / secs_of[0] * 100);
    over_values.push_back((secs_of[2] - secs_of[1]) / secs_of[1] * 100);
  }
  std::filesystem::remove_all(dir);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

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
  // Per CPU second of the inserting thread (see Now). The overhead is the
  // layer's over the bare loop that binds the same statement values; the one
  // over plain rows adds what making the values costs.
  const double n = static_cast<double>(rows);
  fmt::print("sqlite bare C API, plain rows: {:.0f} rows/s\n", n / best[0]);
  fmt::print("sqlite bare C API, statement values: {:.0f} rows/s\n", n / best[1]);
  fmt::print("sqlite Tx/Stmt: {:.0f} rows/s\n", n / best[2]);
  fmt::print("overhead over plain rows: {:.1f} %\n", median(over_raw));
  fmt::print("overhead: {:.1f} %\n", median(over_values));
  return 0;
}

}  // namespace
}  // namespace varndb::bench

int main(int argc, char** argv) { return varndb::bench::Main(argc, argv); }
