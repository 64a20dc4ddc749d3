// The records the SQLite benchmarks insert, and the bare loop they are
// measured against.
//
// The resource has one long key (so a paged job pages by cursor) and one
// field of each of the eight data types; a record is about 200 bytes of
// NDJSON. Each record exists in three forms: the JSON line the service sends,
// the statement values a record carries to the access layer (after the
// dialect's check: the "time" field as its clock text), and the stored row,
// the values as SQLite keeps them, which the bare loop binds.
//
// The bare loop is what a C programmer would write for the same table: the
// program's own CREATE TABLE (primary key included) and INSERT, one
// connection without the engine's mutex, one transaction, one prepared
// statement reset and rebound per row.
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/timing.h"
#include "cmd/varndb/database.h"
#include "pkg/errors/error.h"
#include "pkg/orvc/model.h"
#include "pkg/sqldb/sqlite3_driver.h"
#include "pkg/sqldb/value.h"
#include "pkg/timeutil/time.h"

namespace varndb::bench {

/// The benchmark resource; its table is named after the plural.
inline orvc::Resource BenchResource(const std::string& plural = "bench") {
  orvc::Resource r;
  r.Name = "bench";
  r.Plural = plural;
  r.Table = plural;
  r.Capabilities = {"pagination"};
  r.Fields = {{"id", "long"},        {"n", "integer"}, {"amount", "double"}, {"active", "boolean"},
              {"at", "datetime"},    {"wake", "time"}, {"name", "string"},   {"note", "text"}};
  r.KeyFields = {"id"};
  return r;
}

/// The resource as one line of the service's "/schema" answer.
inline std::string SchemaLine(const orvc::Resource& r) {
  std::string fields;
  for (const orvc::Field& f : r.Fields)
    fields += fmt::format("{}{{\"name\":\"{}\",\"type\":\"{}\"}}", fields.empty() ? "" : ",", f.Name,
                          f.Type);
  return fmt::format(
      "{{\"version\":\"bench\",\"name\":\"{}\",\"table\":\"{}\",\"plural\":\"{}\",\"count\":0,"
      "\"capabilities\":[\"pagination\"],\"structure\":[{}],\"keys\":[\"id\"]}}\n",
      r.Name, r.Table, r.Plural, fields);
}

/// The program's CREATE TABLE and INSERT of the resource for SQLite.
inline std::string CreateSQL(const orvc::Resource& r) { return createTableSQL(sqlite3(), r); }
inline std::string InsertSQL(const orvc::Resource& r) { return insertSQL(sqlite3(), r); }

/// The key of record i: beyond 32 bits, ascending.
inline std::int64_t KeyOf(std::int64_t i) { return 5'000'000'000 + 3 * i; }

/// Record i in plain C++ types.
struct Row {
  std::int64_t id = 0;
  std::int32_t n = 0;
  std::string amountText;  // the number as sent
  double amount = 0;
  bool active = false;
  timeutil::Time at;
  std::string atText;  // as sent: 2024-01-01T00:00:00.123+01:00
  std::string wake;    // hh:mm:ss, sent and stored alike
  std::string name;
  std::string note;    // as stored: the quotes unescaped
};

/// Fills record i, reusing the row's buffers.
inline void FillRow(std::int64_t i, Row& r) {
  static const timeutil::Zone kPlusOne = timeutil::Zone::Fixed("", 3600);
  static const timeutil::Time kBase = timeutil::Time::Date(2024, 1, 1, 0, 0, 0, 0, kPlusOne);
  r.id = KeyOf(i);
  r.n = static_cast<std::int32_t>((i * 7919) % 2'000'000 - 1'000'000);
  r.amountText.clear();
  fmt::format_to(std::back_inserter(r.amountText), "{}.{:02}", (i * 37) % 1'000'000, i % 100);
  r.amount = std::strtod(r.amountText.c_str(), nullptr);
  r.active = i % 3 != 0;
  r.at = kBase.Add(std::chrono::seconds(i * 61) + std::chrono::milliseconds(i % 1000));
  const timeutil::Civil c = r.at.Clock();
  r.atText.clear();
  fmt::format_to(std::back_inserter(r.atText), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+01:00",
                 c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond / 1'000'000);
  r.wake.clear();
  fmt::format_to(std::back_inserter(r.wake), "{:02}:{:02}:{:02}", i / 3600 % 24, i / 60 % 60, i % 60);
  r.name.clear();
  fmt::format_to(std::back_inserter(r.name), "client {} van der Berg", i % 100000);
  r.note.clear();
  fmt::format_to(std::back_inserter(r.note), "order {}: \"as agreed\", left at the door",
                 i);
}

/// The record as the service sends it: one JSON object and a line feed.
inline void AppendJSON(const Row& r, std::string& out) {
  std::string note;
  for (char ch : r.note) {
    if (ch == '"' || ch == '\\') note += '\\';
    note += ch;
  }
  fmt::format_to(std::back_inserter(out),
                 "{{\"id\":{},\"n\":{},\"amount\":{},\"active\":{},\"at\":\"{}\",\"wake\":\"{}\","
                 "\"name\":\"{}\",\"note\":\"{}\"}}\n",
                 r.id, r.n, r.amountText, r.active ? "true" : "false", r.atText, r.wake, r.name,
                 note);
}

/// The record's statement values as the job binds them.
inline void ToValues(const Row& r, std::vector<sqldb::Value>& v) {
  v.resize(8);
  v[0] = sqldb::Value(r.id);
  v[1] = sqldb::Value(r.n);
  v[2] = sqldb::Value(r.amount);
  v[3] = sqldb::Value(r.active);
  v[4] = sqldb::Value(r.at);
  v[5] = sqldb::Value(r.wake);
  v[6] = sqldb::Value(r.name);
  v[7] = sqldb::Value(r.note);
}

/// The stored rows of records [0, n), built before any clock starts, so
/// that the bare loop does nothing but bind and step. The texts lie in one
/// buffer.
class StoredRows {
 public:
  explicit StoredRows(std::int64_t n) {
    Row r;
    rows_.reserve(static_cast<size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      FillRow(i, r);
      Stored s{r.id, r.n, r.amount, r.active, {}};
      const std::string at = sqldb::SQLiteTimeText(r.at);
      const std::string_view texts[4] = {at, r.wake, r.name, r.note};
      for (int k = 0; k < 4; ++k) {
        s.text[k] = {text_.size(), texts[k].size()};
        text_ += texts[k];
      }
      rows_.push_back(s);
    }
  }

  std::int64_t Size() const { return static_cast<std::int64_t>(rows_.size()); }

  /// Binds row i to the INSERT of the resource.
  void Bind(std::int64_t i, sqlite3_stmt* st) const {
    const Stored& s = rows_[static_cast<size_t>(i)];
    sqlite3_bind_int64(st, 1, s.id);
    sqlite3_bind_int(st, 2, s.n);
    sqlite3_bind_double(st, 3, s.amount);
    sqlite3_bind_int(st, 4, s.active ? 1 : 0);
    for (int k = 0; k < 4; ++k)
      sqlite3_bind_text(st, 5 + k, text_.data() + s.text[k].at, static_cast<int>(s.text[k].size),
                        SQLITE_STATIC);
  }

 private:
  struct Span {
    size_t at = 0, size = 0;
  };
  struct Stored {
    std::int64_t id;
    std::int32_t n;
    double amount;
    bool active;
    Span text[4];  // at, wake, name, note
  };
  std::vector<Stored> rows_;
  std::string text_;
};

/// What one timed loop took.
struct Timing {
  double wall = 0;  // seconds that passed
  double cpu = 0;   // CPU seconds of the inserting thread
};

/// No work before a page of the bare loop.
struct NoPageStart {
  Error operator()(std::int64_t) const { return {}; }
};

/// The bare loop: opens a new SQLite file, creates the resource's table and,
/// with one prepared statement per transaction, calls bind(i, stmt) for each
/// of `rows` rows and steps it; times everything from the open to the close.
/// The rows go in one transaction, or, with `pageRows`, in one transaction
/// per page of that many rows, each begun, its statement prepared and
/// then startPage(first row of the page) called, as a paged job begins its
/// attempt before the page's download.
template <class BindRow, class StartPage = NoPageStart>
Result<Timing> BareSQLiteLoop(const std::string& path, const orvc::Resource& resource,
                              std::int64_t rows, BindRow bind, std::int64_t pageRows = 0,
                              StartPage startPage = {}) {
  const double wall = WallNow(), cpu = ThreadCPUNow();
  ::sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error err = Error::New(sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return {{}, err};
  }
  sqlite3_stmt* st = nullptr;
  auto fail = [&](Error err = {}) -> Result<Timing> {
    if (!err) err = Error::New(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return {{}, err};
  };
  const std::string create = CreateSQL(resource), insert = InsertSQL(resource);
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  const bool paged = pageRows > 0;
  if (!paged) pageRows = rows;
  // A paged loop ends with a page shorter than the others, so with an empty
  // one after a last full page, as a paged job does.
  for (std::int64_t first = 0;; first += pageRows) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
    if (sqlite3_prepare_v2(db, insert.c_str(), -1, &st, nullptr) != SQLITE_OK) return fail();
    if (Error err = startPage(first)) return fail(err);
    const std::int64_t end = std::min(rows, first + pageRows);
    for (std::int64_t i = first; i < end; ++i) {
      bind(i, st);
      if (sqlite3_step(st) != SQLITE_DONE) return fail();
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
    if (!paged || end - first < pageRows) break;
  }
  sqlite3_close_v2(db);
  return {{WallNow() - wall, ThreadCPUNow() - cpu}, {}};
}

/// The bare loop over the stored rows.
inline Result<Timing> BareInsert(const std::string& path, const orvc::Resource& resource,
                                 const StoredRows& rows) {
  return BareSQLiteLoop(path, resource, rows.Size(),
                        [&](std::int64_t i, sqlite3_stmt* st) { rows.Bind(i, st); });
}

/// Rows of the first table that the second lacks, and the other way round,
/// as an error when there are any: the two targets must hold the same rows.
inline Error SameRows(const std::string& a, const std::string& b, const std::string& table) {
  ::sqlite3* db = nullptr;
  if (sqlite3_open_v2(a.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    Error err = Error::New(sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return err;
  }
  const std::string sql = fmt::format(
      "ATTACH '{0}' AS other; SELECT (SELECT count(*) FROM main.`{1}`), (SELECT count(*) FROM "
      "other.`{1}`), (SELECT count(*) FROM (SELECT * FROM main.`{1}` EXCEPT SELECT * FROM "
      "other.`{1}`)), (SELECT count(*) FROM (SELECT * FROM other.`{1}` EXCEPT SELECT * FROM "
      "main.`{1}`));",
      b, table);
  std::vector<std::int64_t> counts;
  char* msg = nullptr;
  const int rc = sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** cols, char**) {
        for (int i = 0; i < n; ++i)
          static_cast<std::vector<std::int64_t>*>(out)->push_back(std::atoll(cols[i] ? cols[i] : "0"));
        return 0;
      },
      &counts, &msg);
  Error err;
  if (rc != SQLITE_OK) {
    err = Error::New(msg ? msg : "sqlite error");
  } else if (counts.size() != 4 || counts[0] != counts[1] || counts[2] != 0 || counts[3] != 0) {
    err = Errorf("the targets differ: {} and {} rows", counts.size() > 1 ? counts[0] : -1,
                 counts.size() > 1 ? counts[1] : -1);
  }
  sqlite3_free(msg);
  sqlite3_close_v2(db);
  return err;
}

}  // namespace varndb::bench
