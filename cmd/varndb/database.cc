/*
 * Opens a target database by type, wraps its handle in the matching dialect, and builds a
 * resource's CREATE TABLE and INSERT statements from the dialect's EscapeName and TypeFor. Only
 * operations that touch the handle need openDatabase to have succeeded; the statement builders
 * work on a dialect made without a handle. The dialect helpers quote names, list tables from a
 * query, map field types through a dialect's table of nine column types, and check a record's
 * field count and its time-of-day values.
 */
#include "cmd/varndb/database.h"

#include <fmt/format.h>

#include "cmd/varndb/dialect_common.h"
#include "pkg/log/log.h"

namespace varndb {

const Error DatabaseDriverNotSupported = Error::New("database driver not supported");

const timeutil::Time& SQLServerDateBound() {
  // A function-local static is built on the first call, only once even when threads race, and
  // lives until the process ends.
  static const timeutil::Time bound = timeutil::Time::Date(1753, 1, 1, 0, 0, 0, 0, timeutil::Zone::UTC());
  return bound;
}

Result<std::shared_ptr<Database>> openDatabase(std::string_view type, std::string_view dsn) {
  // SQL Server is reached through the ODBC driver; every other type is used as the driver name
  // itself, so an unregistered type fails at Open with the access layer's own error.
  const std::string_view driver = type == "mssql" ? std::string_view("odbc") : type;
  auto [db, err] = sqldb::DB::Open(driver, dsn);
  if (err) return {nullptr, err};
  // The ping makes the first real connection, so a bad host, password or file is reported here
  // rather than at the first statement; the handle is closed before the error returns.
  if (Error perr = db.Ping()) {
    db.Close();
    return {nullptr, perr};
  }
  if (type == "mssql") return {std::make_shared<mssql>(db), {}};
  if (type == "mysql") return {std::make_shared<mysql>(db), {}};
  if (type == "sqlite3") {
    // One connection: every operation waits for it, so transactions follow
    // one another instead of failing on SQLite's file lock.
    db.SetMaxOpenConns(1);
    return {std::make_shared<sqlite3>(db), {}};
  }
  // A type whose driver opened and answered but that has no dialect, such as "odbc", is closed and
  // rejected.
  db.Close();
  return {nullptr, DatabaseDriverNotSupported};
}

std::string createTableSQL(const Database& db, const orvc::Resource& resource) {
  std::vector<std::string> elements;
  std::vector<std::string> keys;
  for (const orvc::Field& f : resource.Fields) {
    elements.push_back(fmt::format("{} {}", db.EscapeName(f.Name), db.TypeFor(f)));
    // Key columns come out in field order, not KeyFields order: for keys {born, id} over fields
    // id, name, born the clause is PRIMARY KEY (id,born), and each field is tested once, so a key
    // named twice appears once.
    if (resource.IsKeyField(f.Name)) keys.push_back(db.EscapeName(f.Name));
  }
  // With no key fields no PRIMARY KEY clause is written; with no fields at all the statement is
  // "CREATE TABLE [t]()" in SQL Server quoting.
  if (!keys.empty()) elements.push_back(fmt::format("PRIMARY KEY ({})", fmt::join(keys, ",")));
  return fmt::format("CREATE TABLE {}({})", db.EscapeName(resource.Table), fmt::join(elements, ", "));
}

std::string insertSQL(const Database& db, const orvc::Resource& resource) {
  std::vector<std::string> names;
  std::vector<std::string_view> marks;
  for (const orvc::Field& f : resource.Fields) {
    names.push_back(db.EscapeName(f.Name));
    marks.push_back("?");
  }
  return fmt::format("INSERT INTO {}({}) VALUES ({})", db.EscapeName(resource.Table),
                     fmt::join(names, ", "), fmt::join(marks, ", "));
}

namespace dialect {

std::string quoteName(std::string_view name, char open, char close) {
  std::string out(1, open);
  for (char c : name) {
    out += c;
    // Only the closing quote is doubled: with '[' and ']' the name a]b becomes [a]]b] while a[b
    // becomes [a[b].
    if (c == close) out += c;
  }
  out += close;
  return out;
}

Result<std::vector<std::string>> listTables(sqldb::DB& db, std::string_view query,
                                            bool log_close_failure) {
  auto [rows, err] = db.Query(query);
  if (err) return {{}, err};
  // The init-capture, since a structured binding cannot be captured portably.
  auto release = [&, &rows = rows] {
    if (!log_close_failure) return;
    if (Error cerr = rows.Close()) log::Printf("Can't close statement: {}", cerr.Text());
  };
  std::vector<std::string> names;
  while (rows.Next()) {
    auto [name, rerr] = rows.Text(0);
    if (rerr) {
      release();
      return {{}, rerr};
    }
    names.push_back(std::move(name));
  }
  // Err reports a failure that ended the loop; the names read before it go back together with it.
  Error ierr = rows.Err();
  release();
  return {std::move(names), ierr};
}

std::string typeFor(const orvc::Field& field, const char* const (&types)[9]) {
  static const char* const kNames[9] = {"boolean", "date", "datetime", "double", "integer",
                                        "long",    "string", "text",   "time"};
  // The index found in kNames picks the same slot in the dialect's table; the match is exact and
  // case-sensitive, so "Boolean" or an empty type falls through to the default.
  for (int i = 0; i < 9; ++i)
    if (field.Type == kNames[i]) return types[i];
  return "varchar(255)";
}

Error fieldCountError(const orvc::Resource& resource, const orvc::Object& object, bool mssql_form) {
  if (resource.Fields.size() == object.Values.size()) return {};
  // The SQL Server form differs only by its capital letter and final period.
  if (mssql_form)
    return Errorf("Validation error for {} object. Expected {} fields, but was {}.", resource.Name,
                  resource.Fields.size(), object.Values.size());
  return Errorf("validation error for {} object. Expected {} fields, but was {}", resource.Name,
                resource.Fields.size(), object.Values.size());
}

std::vector<Error> validateTimeOfDay(const orvc::Resource& resource, orvc::Object& object) {
  if (Error err = fieldCountError(resource, object, false)) return {err};
  for (std::size_t i = 0; i < resource.Fields.size(); ++i) {
    orvc::FieldValue& v = object.Values[i];
    // Only a time value in a field of type "time" is rewritten as clock text; other kinds and
    // field types are left unchanged.
    if (v.Kind() == sqldb::ValueKind::Time && resource.Fields[i].Type == "time") {
      char clock[8];
      v.AsTime().WriteClock(clock);
      // The text is exactly the eight bytes WriteClock filled, so the buffer needs no terminator.
      v.SetText(std::string_view(clock, sizeof clock));
    }
  }
  return {};
}

}  // namespace dialect
}  // namespace varndb
