// The "sqlite3" driver over libsqlite3.
//
// Connection string: a file name, optionally followed by "?" and parameters.
// In the name "%" escapes a byte as %XX, so that a name may hold "?" (as
// %3F) and "%" (as %25). The parameters whose names begin with "_" are this
// driver's own and are applied as pragmas; the others are ignored, except
// that a string beginning with "file:" is opened as a URI whole, so the
// engine reads them (and the escapes) itself.
#include <sqlite3.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <optional>

#include "pkg/sqldb/driver.h"
#include "pkg/sqldb/sqlite3_driver.h"
#include "pkg/sqldb/url.h"

namespace varndb::sqldb {

namespace {

// Writes v in decimal with at least `width` digits, zeros in front.
char* PutDigits(char* p, std::uint64_t v, int width) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// At least two digits of a field of the date or clock (never negative).
char* PutTwo(char* p, int v) {
  if (v > 99) return PutDigits(p, static_cast<std::uint64_t>(v), 2);
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Three digits of 0..999.
char* PutThree(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 100);
  return PutTwo(p + 1, v % 100);
}

// "YYYY-MM-DD" of a date. A negative year keeps four places with its sign:
// -001, as zero-padded decimal formatting writes it.
char* PutDate(char* p, const timeutil::Civil& c) {
  if (c.year >= 0 && c.year <= 9999) {
    const int y = static_cast<int>(c.year);
    p = PutTwo(PutTwo(p, y / 100), y % 100);
  } else if (c.year < 0) {
    *p++ = '-';
    p = PutDigits(p, 0 - static_cast<std::uint64_t>(c.year), 3);
  } else {
    p = PutDigits(p, static_cast<std::uint64_t>(c.year), 4);
  }
  *p++ = '-';
  p = PutTwo(p, c.month);
  *p++ = '-';
  return PutTwo(p, c.day);
}

// " hh:mm:ss[.fraction]±hh:mm": what follows the date. The fraction has no
// trailing zeros; an offset's seconds are dropped.
char* PutClockAndOffset(char* p, int hour, int minute, int second, int nanosecond, int offset) {
  *p++ = ' ';
  p = PutTwo(p, hour);
  *p++ = ':';
  p = PutTwo(p, minute);
  *p++ = ':';
  p = PutTwo(p, second);
  if (nanosecond != 0) {
    // Three digits at a time, as far as digits other than zero go (a
    // fraction is mostly milliseconds), then the trailing zeros dropped.
    *p++ = '.';
    const int milli = nanosecond / 1000000, micro = nanosecond / 1000 % 1000, nano = nanosecond % 1000;
    p = PutThree(p, milli);
    if (micro != 0 || nano != 0) {
      p = PutThree(p, micro);
      if (nano != 0) p = PutThree(p, nano);
    }
    while (p[-1] == '0') --p;  // stops at the digit that made it non-zero
  }
  long long off = offset;
  *p++ = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  p = PutTwo(p, static_cast<int>(off / 3600));
  *p++ = ':';
  return PutTwo(p, static_cast<int>(off / 60 % 60));
}

}  // namespace

std::size_t FormatSQLiteTime(const timeutil::Time& t, char* out) {
  const timeutil::Civil c = t.Clock();
  char* p = PutDate(out, c);
  p = PutClockAndOffset(p, c.hour, c.minute, c.second, c.nanosecond, t.Offset());
  return static_cast<std::size_t>(p - out);
}

std::string SQLiteTimeText(const timeutil::Time& t) {
  char buf[kSQLiteTimeTextMax];
  return std::string(buf, FormatSQLiteTime(t, buf));
}

namespace driver {
namespace {

// The texts of one statement's date-time arguments, a place per parameter,
// each valid until the next execution writes that place again. A place keeps
// the date it holds: consecutive records mostly fall on one day, and then
// only the clock and the offset are written anew.
class SQLiteTimeTexts {
 public:
  explicit SQLiteTimeTexts(std::size_t params) : places_(params) {}

  /// Writes the text of t into parameter i's place.
  std::string_view Write(std::size_t i, const timeutil::Time& t);

 private:
  static constexpr std::int64_t kNoDay = std::numeric_limits<std::int64_t>::min();
  struct Place {
    std::int64_t day = kNoDay;  // the local day whose date text[0, date) holds
    std::uint8_t date = 0;
    char text[kSQLiteTimeTextMax];
  };
  std::vector<Place> places_;
};

std::string_view SQLiteTimeTexts::Write(std::size_t i, const timeutil::Time& t) {
  Place& place = places_[i];
  const std::int64_t sec = t.Unix();
  // Far beyond any calendar in use the clock saturates; the whole text is
  // written the plain way there.
  constexpr std::int64_t kPlain = std::int64_t{1} << 60;
  if (sec <= -kPlain || sec >= kPlain) {
    place.day = kNoDay;
    return {place.text, FormatSQLiteTime(t, place.text)};
  }
  const int offset = t.Offset();
  std::int64_t day, second;
  timeutil::SplitDays(sec + offset, day, second);
  if (day != place.day) {
    place.date = static_cast<std::uint8_t>(PutDate(place.text, t.Clock()) - place.text);
    place.day = day;
  }
  const int s = static_cast<int>(second);
  char* end = PutClockAndOffset(place.text + place.date, s / 3600, s / 60 % 60, s % 60,
                                t.Nanosecond(), offset);
  return {place.text, static_cast<std::size_t>(end - place.text)};
}

// The primary result codes by which the engine refuses the values of a
// statement: a constraint, a value of the wrong type for its column, a text
// or blob too big, a parameter out of range. Every other code (busy, locked,
// full, I/O, read-only, out of memory, interrupted, corrupt, and any code not
// known here) is the engine's own failure.
constexpr int kValueRefusals[] = {SQLITE_CONSTRAINT, SQLITE_MISMATCH, SQLITE_TOOBIG, SQLITE_RANGE};

bool RefusesValues(int rc) {
  for (int code : kValueRefusals)
    if ((rc & 0xff) == code) return true;
  return false;
}

Error SQLiteError(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return RefusesValues(rc) ? RefusedValues(std::move(text)) : Error::New(std::move(text));
}

// The settings read from the connection string.
struct SQLiteConfig {
  std::string name;  // what sqlite3_open_v2 gets
  int busy_timeout_ms = 5000;
  std::vector<std::string> pragmas;  // run on every new connection, in order
};

std::optional<std::string> OneOf(std::string value, std::initializer_list<const char*> allowed) {
  for (char& ch : value) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  for (const char* a : allowed)
    if (value == a) return value;
  return std::nullopt;
}

std::optional<long long> Integer(std::string_view v) {
  long long n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

std::optional<bool> Boolean(std::string v) {
  for (char& ch : v) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return std::nullopt;
}

Result<SQLiteConfig> ParseSQLiteDSN(std::string_view dsn) {
  SQLiteConfig cfg;
  const auto q = dsn.find('?');
  const bool uri = dsn.substr(0, 5) == "file:";
  if (uri) {
    cfg.name = std::string(dsn);
  } else {
    auto [name, nerr] = PathUnescape(dsn.substr(0, q));
    if (nerr) return {{}, nerr};
    cfg.name = std::move(name);
  }
  if (q == std::string_view::npos) return {std::move(cfg), {}};

  auto [params, err] = ParseQuery(dsn.substr(q + 1));
  if (err) return {{}, err};
  // Only the pragmas are checked against their allowed values, since they
  // become SQL text; everything else is ignored.
  for (const auto& param : params) {
    const std::string& key = param.first;
    const std::string& value = param.second;
    auto invalid = [&] { return Errorf("Invalid {}: {}", key, value); };
    if (key == "_busy_timeout" || key == "_timeout") {
      auto n = Integer(value);
      if (!n || *n < 0 || *n > 0x7fffffff) return {{}, invalid()};
      cfg.busy_timeout_ms = static_cast<int>(*n);
    } else if (key == "_journal_mode" || key == "_journal") {
      auto v = OneOf(value, {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"});
      if (!v) return {{}, invalid()};
      cfg.pragmas.push_back("PRAGMA journal_mode = " + *v);
    } else if (key == "_synchronous" || key == "_sync") {
      auto v = OneOf(value, {"0", "OFF", "1", "NORMAL", "2", "FULL", "3", "EXTRA"});
      if (!v) return {{}, invalid()};
      cfg.pragmas.push_back("PRAGMA synchronous = " + *v);
    } else if (key == "_foreign_keys" || key == "_fk") {
      auto b = Boolean(value);
      if (!b) return {{}, invalid()};
      cfg.pragmas.push_back(*b ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    } else if (key == "_cache_size") {
      auto n = Integer(value);
      if (!n) return {{}, invalid()};
      cfg.pragmas.push_back(fmt::format("PRAGMA cache_size = {}", *n));
    } else if (key == "_locking_mode" || key == "_locking") {
      auto v = OneOf(value, {"NORMAL", "EXCLUSIVE"});
      if (!v) return {{}, invalid()};
      cfg.pragmas.push_back("PRAGMA locking_mode = " + *v);
    }
  }
  return {std::move(cfg), {}};
}

// Binds one argument. Texts are bound without a copy unless `copy` is set,
// so without it `v` must outlive the steps that use it. A date-time's text is
// written into `times` when given, which must then outlive the steps too, and
// is copied by the engine otherwise.
int Bind(sqlite3_stmt* st, int i, const Value& v, bool copy, SQLiteTimeTexts* times) {
  switch (v.Kind()) {
    case ValueKind::Null: return sqlite3_bind_null(st, i);
    case ValueKind::Bool: return sqlite3_bind_int(st, i, v.AsBool() ? 1 : 0);
    case ValueKind::Time: {
      if (times != nullptr) {
        const std::string_view text = times->Write(static_cast<std::size_t>(i - 1), v.AsTime());
        return sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      }
      char text[kSQLiteTimeTextMax];
      const std::size_t n = FormatSQLiteTime(v.AsTime(), text);
      return sqlite3_bind_text(st, i, text, static_cast<int>(n), SQLITE_TRANSIENT);
    }
    case ValueKind::Double: return sqlite3_bind_double(st, i, v.AsDouble());
    case ValueKind::Int32: return sqlite3_bind_int(st, i, v.AsInt32());
    case ValueKind::Int64: return sqlite3_bind_int64(st, i, v.AsInt64());
    case ValueKind::Text:
      return sqlite3_bind_text64(st, i, v.AsText().data(), v.AsText().size(),
                                 copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
  }
  return SQLITE_MISUSE;
}

// Binds the arguments to a reset statement, after checking their number.
// `copy` is for statements stepped after the arguments may be gone (queries).
// `times`, when given, holds the texts of date-times (a place per argument),
// and must outlive the steps.
Error BindAll(sqlite3* db, sqlite3_stmt* st, std::span<const Value> args, bool copy = false,
              SQLiteTimeTexts* times = nullptr) {
  const int want = sqlite3_bind_parameter_count(st);
  if (static_cast<std::size_t>(want) != args.size()) return ArgCountError(want, args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (int rc = Bind(st, static_cast<int>(i + 1), args[i], copy, times); rc != SQLITE_OK)
      return SQLiteError(db, rc);
  }
  return {};
}

Result<ExecResult> StepToEnd(sqlite3* db, sqlite3_stmt* st) {
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error err = SQLiteError(db, rc);
    sqlite3_reset(st);
    return {{}, err};
  }
  ExecResult r{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
  sqlite3_reset(st);
  return {r, {}};
}

class SQLiteStmt : public Stmt {
 public:
  SQLiteStmt(sqlite3* db, sqlite3_stmt* st)
      : db_(db),
        st_(st),
        time_texts_(static_cast<std::size_t>(sqlite3_bind_parameter_count(st))) {}
  ~SQLiteStmt() override { sqlite3_finalize(st_); }

  int NumInput() const override { return sqlite3_bind_parameter_count(st_); }

  Result<ExecResult> Exec(std::span<const Value> args) override {
    // Date-times are written into the statement's own room, so the engine
    // need not copy them (an allocation per value, under its memory lock).
    if (Error err = BindAll(db_, st_, args, false, &time_texts_)) return {{}, err};
    return StepToEnd(db_, st_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  SQLiteTimeTexts time_texts_;  // bound without a copy
};

class SQLiteRows : public Rows {
 public:
  SQLiteRows(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  ~SQLiteRows() override { Close(); }

  int Columns() const override { return cols_; }

  Result<bool> Next(std::vector<Value>& row) override {
    if (st_ == nullptr) return {false, {}};
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_DONE) return {false, {}};
    if (rc != SQLITE_ROW) return {false, SQLiteError(db_, rc)};
    row.resize(cols_);
    for (int i = 0; i < cols_; ++i) {
      switch (sqlite3_column_type(st_, i)) {
        case SQLITE_INTEGER: row[i] = Value(std::int64_t{sqlite3_column_int64(st_, i)}); break;
        case SQLITE_FLOAT: row[i] = Value(sqlite3_column_double(st_, i)); break;
        case SQLITE_NULL: row[i] = Value(); break;
        default: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
          const int n = sqlite3_column_bytes(st_, i);
          row[i] = Value(std::string(p ? p : "", p ? n : 0));
        }
      }
    }
    return {true, {}};
  }

  Error Close() override {
    if (st_ == nullptr) return {};
    const int rc = sqlite3_finalize(st_);
    st_ = nullptr;
    return rc == SQLITE_OK ? Error() : Error::New(sqlite3_errstr(rc));
  }

  int cols_ = 0;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
};

class SQLiteConn : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override { sqlite3_close_v2(db_); }

  Error Ping() override { return {}; }

  Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) override {
    auto [st, tail, err] = PrepareOne(query);
    if (err) return {{}, err};
    if (st == nullptr) return {{}, Error::New("sqlite3: empty statement")};
    return {std::make_unique<SQLiteStmt>(db_, st), {}};
  }

  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) override {
    // Without arguments every statement of the text runs in turn; with
    // arguments the text must be one statement.
    ExecResult total;
    std::string_view rest = query;
    bool first = true;
    for (;;) {
      auto [st, tail, err] = PrepareOne(rest);
      if (err) return {{}, err};
      if (st == nullptr) break;
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
      if (Error berr = BindAll(db_, st, first ? args : std::span<const Value>())) return {{}, berr};
      auto [r, serr] = StepToEnd(db_, st);
      if (serr) return {{}, serr};
      total = r;
      rest = tail;
      first = false;
      if (!args.empty()) break;
    }
    return {total, {}};
  }

  Result<std::unique_ptr<Rows>> Query(std::string_view query,
                                      std::span<const Value> args) override {
    auto [st, tail, err] = PrepareOne(query);
    if (err) return {{}, err};
    if (st == nullptr) return {{}, Error::New("sqlite3: empty statement")};
    auto rows = std::make_unique<SQLiteRows>(db_, st);
    rows->cols_ = sqlite3_column_count(st);
    // The rows are stepped after this call returns, when the arguments may be gone.
    if (Error berr = BindAll(db_, st, args, true)) return {{}, berr};
    return {std::move(rows), {}};
  }

  Error Begin() override { return Exec("BEGIN", {}).err; }
  Error Commit() override { return Exec("COMMIT", {}).err; }
  Error Rollback() override { return Exec("ROLLBACK", {}).err; }
  // Back in autocommit mode inside a transaction: the engine rolled it back
  // (as it may on a full disk, an I/O error or running out of memory).
  bool TxEnded() override { return sqlite3_get_autocommit(db_) != 0; }

 private:
  struct Prepared {
    sqlite3_stmt* st = nullptr;  // null when only blanks or comments were left
    std::string_view tail;
    Error err;
  };

  Prepared PrepareOne(std::string_view query) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, query.data(), static_cast<int>(query.size()), &st, &tail);
    if (rc != SQLITE_OK) return {nullptr, {}, SQLiteError(db_, rc)};
    return {st, query.substr(tail - query.data()), {}};
  }

  sqlite3* db_;
};

class SQLiteConnector : public Connector {
 public:
  explicit SQLiteConnector(SQLiteConfig cfg) : cfg_(std::move(cfg)) {}

  Result<std::unique_ptr<Conn>> Connect() override {
    sqlite3* db = nullptr;
    // No mutex of the engine's own on the connection: the access layer hands
    // a connection to one caller at a time (a Lease from the pool, held by
    // one Tx, Rows or call, whose Stmts and Rows belong to one thread at a
    // time), and the pool's lock orders one caller's use before the next.
    // The engine's serialized mode would only lock and unlock around every
    // call, bind and step of a connection that is never shared at once.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(cfg_.name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      Error err = SQLiteError(db, rc);
      sqlite3_close_v2(db);
      return {{}, err};
    }
    auto conn = std::make_unique<SQLiteConn>(db);
    sqlite3_busy_timeout(db, cfg_.busy_timeout_ms);
    for (const auto& p : cfg_.pragmas) {
      if (Error err = conn->Exec(p, {}).err) return {{}, err};
    }
    return {std::move(conn), {}};
  }

 private:
  SQLiteConfig cfg_;
};

class SQLiteDriver : public Driver {
 public:
  Result<std::unique_ptr<Connector>> OpenConnector(std::string_view dsn) override {
    auto [cfg, err] = ParseSQLiteDSN(dsn);
    if (err) return {{}, err};
    return {std::make_unique<SQLiteConnector>(std::move(cfg)), {}};
  }
};

}  // namespace

std::shared_ptr<Driver> NewSQLite3Driver() { return std::make_shared<SQLiteDriver>(); }

}  // namespace driver

bool DisableSQLiteMemoryStatistics() {
  return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}
}  // namespace varndb::sqldb
