// Shared by the insert benchmarks: a 10-column table, a row generator, the
// conversion of a row into statement values, and the baselines insert paths
// are measured against: the same inserts written directly on the sqlite3 C API
// (one transaction, one prepared statement, reset and rebind per row), from
// plain rows or from the rows' statement values.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/sqldb/sqlite3_driver.h"
#include "pkg/sqldb/value.h"
#include "pkg/timeutil/time.h"

namespace varndb::bench {

inline constexpr const char* kCreateSQL =
    "CREATE TABLE bench(id BIGINT, n INT, d FLOAT, name VARCHAR(255), flag BOOL, at DATETIME, "
    "big BIGINT, code VARCHAR(255), note TEXT, m INT)";
inline constexpr const char* kInsertSQL =
    "INSERT INTO bench(id, n, d, name, flag, at, big, code, note, m) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr int kColumns = 10;

/// One generated row in plain C++ types.
struct RawRow {
  std::int64_t id = 0;
  std::int32_t n = 0;
  double d = 0;
  std::string name;
  bool flag = false;
  timeutil::Time at;
  std::int64_t big = 0;
  std::string code;
  std::string note;
  std::int32_t m = 0;
};

/// Fills row i, reusing the row's buffers.
inline void FillRow(std::int64_t i, RawRow& r) {
  static const timeutil::Time base = timeutil::Time::Date(2024, 1, 1, 0, 0, 0, 0, timeutil::Zone::UTC());
  r.id = i;
  r.n = static_cast<std::int32_t>(i % 100000);
  r.d = static_cast<double>(i) * 0.25;
  r.name = "name-";
  r.name += std::to_string(i % 1000);
  r.flag = (i & 1) != 0;
  r.at = base.Add(std::chrono::seconds(i));
  r.big = i * 1000003;
  r.code = "C";
  r.code += std::to_string(i % 97);
  r.note = "a short note of some forty bytes or so..";
  r.m = static_cast<std::int32_t>(i % 7);
}

/// The row as the statement values a record carries.
inline void ToValues(const RawRow& r, std::vector<sqldb::Value>& v) {
  v.resize(kColumns);
  v[0] = sqldb::Value(r.id);
  v[1] = sqldb::Value(r.n);
  v[2] = sqldb::Value(r.d);
  v[3] = sqldb::Value(r.name);
  v[4] = sqldb::Value(r.flag);
  v[5] = sqldb::Value(r.at);
  v[6] = sqldb::Value(r.big);
  v[7] = sqldb::Value(r.code);
  v[8] = sqldb::Value(r.note);
  v[9] = sqldb::Value(r.m);
}

/// CPU seconds of the calling thread (user and system), for timing: unlike
/// the wall clock it does not count the time other processes of a busy
/// machine take.
inline double Now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// Creates the bench table in a new SQLite file and, in one transaction with
/// one prepared statement, calls bind(i, stmt) for each of `rows` rows and
/// steps the statement; returns the seconds the inserts and the commit took.
template <class BindRow>
Result<double> BareSQLiteLoop(const std::string& path, std::int64_t rows, BindRow bind) {
  ::sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error err = Error::New(sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return {0, err};
  }
  sqlite3_busy_timeout(db, 5000);
  auto fail = [&]() -> Result<double> {
    Error err = Error::New(sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return {0, err};
  };
  if (sqlite3_exec(db, kCreateSQL, nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  const double start = Now();
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kInsertSQL, -1, &st, nullptr) != SQLITE_OK) return fail();
  for (std::int64_t i = 0; i < rows; ++i) {
    bind(i, st);
    if (sqlite3_step(st) != SQLITE_DONE) {
      sqlite3_finalize(st);
      return fail();
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  const double secs = Now() - start;
  sqlite3_close_v2(db);
  return {secs, {}};
}

/// The bare loop over rows in plain C++ types (FillRow), bound column by column.
inline Result<double> BareSQLiteInsert(const std::string& path, std::int64_t rows) {
  RawRow r;
  std::string at;
  return BareSQLiteLoop(path, rows, [&](std::int64_t i, sqlite3_stmt* st) {
    FillRow(i, r);
    at = sqldb::SQLiteTimeText(r.at);
    sqlite3_bind_int64(st, 1, r.id);
    sqlite3_bind_int(st, 2, r.n);
    sqlite3_bind_double(st, 3, r.d);
    sqlite3_bind_text(st, 4, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 5, r.flag ? 1 : 0);
    sqlite3_bind_text(st, 6, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 7, r.big);
    sqlite3_bind_text(st, 8, r.code.data(), static_cast<int>(r.code.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 9, r.note.data(), static_cast<int>(r.note.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 10, r.m);
  });
}

/// The bare loop over the same rows as statement values (FillRow, then
/// ToValues, as records carry them), bound column by column: what the access
/// layer does, written by hand for this one table.
inline Result<double> BareSQLiteInsertValues(const std::string& path, std::int64_t rows) {
  RawRow r;
  std::vector<sqldb::Value> v;
  std::string at;
  auto text = [](sqlite3_stmt* st, int col, const sqldb::Value& value) {
    const std::string& t = value.AsText();
    sqlite3_bind_text(st, col, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
  };
  return BareSQLiteLoop(path, rows, [&](std::int64_t i, sqlite3_stmt* st) {
    FillRow(i, r);
    ToValues(r, v);
    at = sqldb::SQLiteTimeText(v[5].AsTime());
    sqlite3_bind_int64(st, 1, v[0].AsInt64());
    sqlite3_bind_int(st, 2, v[1].AsInt32());
    sqlite3_bind_double(st, 3, v[2].AsDouble());
    text(st, 4, v[3]);
    sqlite3_bind_int(st, 5, v[4].AsBool() ? 1 : 0);
    sqlite3_bind_text(st, 6, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 7, v[6].AsInt64());
    text(st, 8, v[7]);
    text(st, 9, v[8]);
    sqlite3_bind_int(st, 10, v[9].AsInt32());
  });
}

}  // namespace varndb::bench
