// The driver interface of the database access layer: what an engine's C
// library has to offer so that DB, Tx and Stmt can run on it, and the registry
// of drivers by name.
//
// A driver::Conn is used by one thread at a time (the pool hands it to one
// caller); a Connector and a Driver may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/sqldb/value.h"

namespace varndb::sqldb {

/// What an executed statement reports.
struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

namespace driver {

/// The result rows of one query.
class Rows {
 public:
  virtual ~Rows() = default;
  /// Number of result columns.
  virtual int Columns() const = 0;
  /// Reads the next row into `row` (resized to Columns()); false at the end.
  virtual Result<bool> Next(std::vector<Value>& row) = 0;
  /// Releases the result on the engine's side; safe to call twice.
  virtual Error Close() = 0;
};

/// A prepared statement with positional "?" placeholders.
class Stmt {
 public:
  virtual ~Stmt() = default;
  /// Number of placeholders.
  virtual int NumInput() const = 0;
  /// Executes with exactly NumInput() arguments.
  virtual Result<ExecResult> Exec(std::span<const Value> args) = 0;
};

/// One open connection.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Error Ping() = 0;
  virtual Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) = 0;
  /// Runs one statement (the text may hold several when there are no arguments).
  virtual Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) = 0;
  /// Runs a query; the rows own what they need and stay valid while the
  /// connection is not used otherwise.
  virtual Result<std::unique_ptr<Rows>> Query(std::string_view query,
                                              std::span<const Value> args) = 0;
  virtual Error Begin() = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
  /// True once the connection is known to be broken; the pool then drops it.
  virtual bool Bad() const { return false; }
  /// Asked inside a transaction after one of its statements failed: true
  /// when the engine has ended the transaction by itself (rolled it back on a
  /// full disk, an I/O error or a deadlock, or lost the connection), so that
  /// what it did since Begin is gone and later statements would run outside it.
  virtual bool TxEnded() { return false; }
};

/// Makes connections to one database, from a parsed connection string.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<Conn>> Connect() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  /// Reads the connection string; fails when it is malformed, without
  /// connecting.
  virtual Result<std::unique_ptr<Connector>> OpenConnector(std::string_view dsn) = 0;
};

/// Registers a driver under a name, replacing any earlier one.
void Register(std::string name, std::shared_ptr<Driver> driver);

/// The driver of that name, or null. "sqlite3", "mysql" and "odbc" are built in.
std::shared_ptr<Driver> Lookup(std::string_view name);

/// The payload of an error by which the engine refused the values of one
/// statement: an integrity constraint (a duplicate key, NOT NULL, a check), a
/// data exception (out of range, an incorrect date or string, too long,
/// invalid text) or a type mismatch. Such a failure is the arguments' own and
/// would come back with them; every other failure of a statement (busy or
/// locked, a lock-wait timeout, a deadlock, an interruption, a full disk or
/// table, an I/O error, a lost connection, and any code a driver does not
/// know) is the engine's or the connection's. Each driver decides it from its
/// engine's own codes, in a table beside the driver.
class ValueRefusal final : public TextError {
 public:
  using TextError::TextError;
};

/// A new error with that text, made as a refusal of the arguments' values.
Error RefusedValues(std::string text);

/// Whether a five-character SQLSTATE refuses the values: class 22 (a data
/// exception: out of range, truncated, an invalid date-time or character
/// value) or 23 (an integrity constraint: a duplicate key, NOT NULL, a
/// foreign key, a check). Every other state (busy, a lock-wait timeout, a
/// rollback, a lost link, a cancellation, a full table, a general error) is
/// the engine's or the connection's failure.
bool RefusalState(std::string_view sqlstate);

/// The error of a call whose argument count differs from the placeholders: a
/// refusal of the arguments, since a record that lost a value has too few.
Error ArgCountError(int want, std::size_t got);

std::shared_ptr<Driver> NewSQLite3Driver();
std::shared_ptr<Driver> NewMySQLDriver();
std::shared_ptr<Driver> NewODBCDriver();

}  // namespace driver
}  // namespace varndb::sqldb
