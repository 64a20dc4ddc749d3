// Inserts 1,000,000 records of the benchmark resource (records.h) into SQLite
// through Tx and Stmt of the access layer, and the same rows through the bare
// sqlite3 C API in the same run (bound from the records' statement values, and
// from plain rows), each into the program's own table, primary key included.
// The records are made before the clocks start.
// The layer's overhead over the bare loop is printed last. Also measures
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

#include "bench/records.h"
#include "pkg/sqldb/db.h"
#include "pkg/sqldb/sqlite3_driver.h"

namespace varndb::bench {
namespace {

const orvc::Resource kResource = BenchResource();

// The loops cycle through this many distinct records, made before the clock
// starts (the key is set for each row), so that what they time is binding and
// inserting, not making records.
constexpr std::int64_t kDistinct = 1024;

struct Records {
  std::vector<Row> rows;
  std::vector<std::vector<sqldb::Value>> values;
  Records() : rows(kDistinct), values(kDistinct) {
    for (std::int64_t i = 0; i < kDistinct; ++i) {
      FillRow(i, rows[static_cast<size_t>(i)]);
      ToValues(rows[static_cast<size_t>(i)], values[static_cast<size_t>(i)]);
    }
  }
};
const Records& TheRecords() {
  static const Records* r = new Records;
  return *r;
}

// The bare loop over plain rows.
Result<Timing> BarePlainRows(const std::string& path, std::int64_t rows) {
  const Records& recs = TheRecords();
  char at[sqldb::kSQLiteTimeTextMax];
  return BareSQLiteLoop(path, kResource, rows, [&](std::int64_t i, sqlite3_stmt* st) {
    const Row& r = recs.rows[static_cast<size_t>(i % kDistinct)];
    const size_t n = sqldb::FormatSQLiteTime(r.at, at);
    sqlite3_bind_int64(st, 1, KeyOf(i));
    sqlite3_bind_int(st, 2, r.n);
    sqlite3_bind_double(st, 3, r.amount);
    sqlite3_bind_int(st, 4, r.active ? 1 : 0);
    sqlite3_bind_text(st, 5, at, static_cast<int>(n), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, r.wake.data(), static_cast<int>(r.wake.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 7, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 8, r.note.data(), static_cast<int>(r.note.size()), SQLITE_STATIC);
  });
}

// The bare loop over the records' statement values, bound column by column:
// what the access layer does, written by hand for this one table.
Result<Timing> BareValues(const std::string& path, std::int64_t rows) {
  std::vector<std::vector<sqldb::Value>> values = TheRecords().values;
  char at[sqldb::kSQLiteTimeTextMax];
  auto text = [](sqlite3_stmt* st, int col, const sqldb::Value& value) {
    const std::string& t = value.AsText();
    sqlite3_bind_text(st, col, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
  };
  return BareSQLiteLoop(path, kResource, rows, [&](std::int64_t i, sqlite3_stmt* st) {
    std::vector<sqldb::Value>& v = values[static_cast<size_t>(i % kDistinct)];
    v[0] = sqldb::Value(KeyOf(i));
    const size_t n = sqldb::FormatSQLiteTime(v[4].AsTime(), at);
    sqlite3_bind_int64(st, 1, v[0].AsInt64());
    sqlite3_bind_int(st, 2, v[1].AsInt32());
    sqlite3_bind_double(st, 3, v[2].AsDouble());
    sqlite3_bind_int(st, 4, v[3].AsBool() ? 1 : 0);
    sqlite3_bind_text(st, 5, at, static_cast<int>(n), SQLITE_TRANSIENT);
    text(st, 6, v[5]);
    text(st, 7, v[6]);
    text(st, 8, v[7]);
  });
}

// The same values through the access layer, timed the same way (open to close).
Result<Timing> Layer(const std::string& path, std::int64_t rows) {
  std::vector<std::vector<sqldb::Value>> values = TheRecords().values;
  const double wall = WallNow(), cpu = ThreadCPUNow();
  {
    auto [db, err] = sqldb::DB::Open("sqlite3", path);
    if (err) return {{}, err};
    db.SetMaxOpenConns(1);
    if (Error cerr = db.Exec(CreateSQL(kResource)).err) return {{}, cerr};
    auto [tx, berr] = db.Begin();
    if (berr) return {{}, berr};
    auto [stmt, perr] = tx.Prepare(InsertSQL(kResource));
    if (perr) return {{}, perr};
    for (std::int64_t i = 0; i < rows; ++i) {
      std::vector<sqldb::Value>& v = values[static_cast<size_t>(i % kDistinct)];
      v[0] = sqldb::Value(KeyOf(i));
      if (Error xerr = stmt.Exec(v).err) return {{}, xerr};
    }
    if (Error cerr = tx.Commit()) return {{}, cerr};
    db.Close();
  }
  return {{WallNow() - wall, ThreadCPUNow() - cpu}, {}};
}

// Inserts `rows` rows split over `conns` concurrent transactions, committing
// every 5000 rows; returns rows per second of wall-clock time.
Result<double> MariaDBInsert(const std::string& dsn, std::int64_t rows, int conns) {
  auto [db, err] = sqldb::DB::Open("mysql", dsn);
  if (err) return {0, err};
  const orvc::Resource resource = BenchResource();
  const mysql dialect;
  const std::string create = createTableSQL(dialect, resource), insert = insertSQL(dialect, resource);
  db.Exec("DROP TABLE IF EXISTS bench");
  if (Error cerr = db.Exec(create).err) return {0, cerr};
  std::vector<Error> errs(conns);
  const double start = WallNow();
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, &db = db, c] {
      Row r;
      std::vector<sqldb::Value> values;
      std::int64_t i = c;
      while (i < rows) {
        auto [tx, berr] = db.Begin();
        if (berr) return void(errs[c] = berr);
        auto [stmt, perr] = tx.Prepare(insert);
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
  const double secs = WallNow() - start;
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
  // the rates are medians too.
  using Loop = Result<Timing> (*)(const std::string&, std::int64_t);
  const Loop loops[3] = {BarePlainRows, BareValues, Layer};
  constexpr int kRounds = 5;
  std::vector<double> wall[3], cpu[3];
  std::vector<double> overRaw, overValues, overValuesWall;
  for (int round = 0; round < kRounds; ++round) {
    Timing t[3];
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;
      const std::string path = fmt::format("{}/loop{}-{}.db", dir, which, round);
      auto [took, err] = loops[which](path, rows);
      if (err) {
        fmt::print(stderr, "sqlite: {}\n", err.Text());
        std::filesystem::remove_all(dir);
        return 1;
      }
      t[which] = took;
      wall[which].push_back(static_cast<double>(rows) / took.wall);
      cpu[which].push_back(static_cast<double>(rows) / took.cpu);
      std::filesystem::remove(path);
    }
    overRaw.push_back((t[2].cpu - t[0].cpu) / t[0].cpu * 100);
    overValues.push_back((t[2].cpu - t[1].cpu) / t[1].cpu * 100);
    overValuesWall.push_back((t[2].wall - t[1].wall) / t[1].wall * 100);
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
      fmt::print("mariadb_{}_connection{}_wall: {:.0f} rows/s\n", conns, conns == 1 ? "" : "s", rate);
    }
  } else {
    fmt::print("mariadb: skipped (no VARNDB_TEST_MYSQL_HOST)\n");
  }
  // Medians over the rounds. "wall" rates are rows per second that passed,
  // "cpu" rates rows per CPU second of the inserting thread, which a busy
  // machine disturbs less. The overhead is the layer's over the bare loop that
  // binds the same statement values; the one over plain rows adds what reading
  // the values costs.
  const char* names[3] = {"bare_plain_rows", "bare_statement_values", "layer_tx_stmt"};
  for (int k = 0; k < 3; ++k) {
    fmt::print("sqlite_{}_wall: {:.0f} rows/s\n", names[k], Median(wall[k]));
    fmt::print("sqlite_{}_cpu: {:.0f} rows/s\n", names[k], Median(cpu[k]));
  }
  fmt::print("overhead_over_plain_rows_cpu: {:.1f} %\n", Median(overRaw));
  fmt::print("overhead_wall: {:.1f} %\n", Median(overValuesWall));
  fmt::print("overhead_cpu: {:.1f} %\n", Median(overValues));
  return 0;
}

}  // namespace
}  // namespace varndb::bench

int main(int argc, char** argv) {
  varndb::sqldb::DisableSQLiteMemoryStatistics();  // as the program's main does
  return varndb::bench::Main(argc, argv);
}
