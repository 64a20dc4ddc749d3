// Database: the target database as the rest of the program sees it, with its
// three dialects mysql, mssql and sqlite3; opening a target; the CREATE TABLE
// and INSERT statements of a resource; the connection-string settings.
//
// A dialect value holds only its database handle (a shared pool of
// connections), so it is a light reference that may be copied freely; one
// made without a handle serves BuildDSN, EscapeName, SanitizeDSN, TypeFor and
// Validate, which never touch it. Any thread may call any operation at any
// time: the access layer makes the handle safe for concurrent use, and the
// other operations are pure.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/orvc/model.h"
#include "pkg/sqldb/db.h"
#include "pkg/timeutil/time.h"

namespace varndb {

/// The [database] connection settings; an empty text is "not set".
struct DatabaseConfig {
  std::string Username{};
  std::string Password{};
  std::string Database{};  // for SQLite the file name without ".db"
  std::string Hostname{};
  std::string Port{};
  std::string Options{};  // further connection parameters, as written
  std::string ODBC{};     // ODBC data source name
};

class Database {
 public:
  virtual ~Database() = default;

  /// Starts a transaction on a connection of the pool.
  virtual Result<sqldb::Tx> Begin() = 0;
  /// The connection string of this dialect; the zone is the configured one, if any.
  virtual std::string BuildDSN(const DatabaseConfig& cfg,
                               const std::optional<timeutil::Zone>& zone) const = 0;
  /// Closes the handle and its connections.
  virtual Error Close() = 0;
  /// The name in the dialect's quotes, the closing quote doubled inside.
  virtual std::string EscapeName(std::string_view name) const = 0;
  /// Runs one statement with positional arguments on a connection of the pool.
  virtual Result<sqldb::ExecResult> Exec(std::string_view query,
                                         std::span<const orvc::FieldValue> args = {}) = 0;
  /// The connection string with its password masked, for the log.
  virtual std::string SanitizeDSN(std::string_view dsn) const = 0;
  /// The names of the database's tables, in the order the database lists them.
  virtual Result<std::vector<std::string>> Tables() = 0;
  /// The column type of a field.
  virtual std::string TypeFor(const orvc::Field& field) const = 0;
  /// Checks a record against its resource and adapts its date and time values
  /// in place; what it finds is returned, in field order.
  virtual std::vector<Error> Validate(const orvc::Resource& resource, orvc::Object& object) const = 0;
};

// What the three dialects share: the handle and the operations that pass
// straight through to it.
class handleDatabase : public Database {
 public:
  Result<sqldb::Tx> Begin() override { return db_.Begin(); }
  Error Close() override { return db_.Close(); }
  Result<sqldb::ExecResult> Exec(std::string_view query,
                                 std::span<const orvc::FieldValue> args = {}) override {
    return db_.Exec(query, args);
  }

 protected:
  explicit handleDatabase(sqldb::DB db) : db_(std::move(db)) {}
  sqldb::DB db_;
};

class mysql final : public handleDatabase {
 public:
  explicit mysql(sqldb::DB db = {}) : handleDatabase(std::move(db)) {}
  std::string BuildDSN(const DatabaseConfig& cfg, const std::optional<timeutil::Zone>& zone) const override;
  std::string EscapeName(std::string_view name) const override;
  std::string SanitizeDSN(std::string_view dsn) const override;
  Result<std::vector<std::string>> Tables() override;
  std::string TypeFor(const orvc::Field& field) const override;
  std::vector<Error> Validate(const orvc::Resource& resource, orvc::Object& object) const override;
};

class mssql final : public handleDatabase {
 public:
  explicit mssql(sqldb::DB db = {}) : handleDatabase(std::move(db)) {}
  std::string BuildDSN(const DatabaseConfig& cfg, const std::optional<timeutil::Zone>& zone) const override;
  std::string EscapeName(std::string_view name) const override;
  std::string SanitizeDSN(std::string_view dsn) const override;
  Result<std::vector<std::string>> Tables() override;
  std::string TypeFor(const orvc::Field& field) const override;
  std::vector<Error> Validate(const orvc::Resource& resource, orvc::Object& object) const override;
};

class sqlite3 final : public handleDatabase {
 public:
  explicit sqlite3(sqldb::DB db = {}) : handleDatabase(std::move(db)) {}
  std::string BuildDSN(const DatabaseConfig& cfg, const std::optional<timeutil::Zone>& zone) const override;
  std::string EscapeName(std::string_view name) const override;
  std::string SanitizeDSN(std::string_view dsn) const override;
  Result<std::vector<std::string>> Tables() override;
  std::string TypeFor(const orvc::Field& field) const override;
  std::vector<Error> Validate(const orvc::Resource& resource, orvc::Object& object) const override;
};

/// The parts of an ODBC connection string, "key=value" each, joined with ";".
class dsnParts {
 public:
  /// Appends "key=value" when the value is not empty.
  void add(std::string_view key, std::string_view value);
  std::string String() const;

 private:
  std::vector<std::string> parts_;
};

/// The error of openDatabase for a type that is none of the three.
extern const Error DatabaseDriverNotSupported;

/// The earliest date-time a SQL Server target takes: 1753-01-01 00:00:00 UTC,
/// made once for the whole process.
const timeutil::Time& SQLServerDateBound();

/// Opens the target of a type ("mysql", "mssql" or "sqlite3") and checks that
/// it answers. Errors of the access layer and the driver come back unchanged.
Result<std::shared_ptr<Database>> openDatabase(std::string_view type, std::string_view dsn);

/// The CREATE TABLE statement of a resource in the database's dialect.
std::string createTableSQL(const Database& db, const orvc::Resource& resource);

/// The INSERT statement of a resource, one "?" per field.
std::string insertSQL(const Database& db, const orvc::Resource& resource);

}  // namespace varndb
