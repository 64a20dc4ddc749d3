// DB, Tx, Stmt and Rows: the database access layer the tool writes through.
//
// DB is a handle to one database: a pool of connections of one driver, opened
// by driver name and connection string. Connections are made as concurrent
// work asks for them, up to a settable maximum; a caller that finds the
// maximum in use waits until one is released. Copies of a DB share the pool.
// Every statement is a real prepared statement of the engine: values travel
// as bound parameters, never as SQL text.
//
// Thread safety: DB may be used from any number of threads at once. A Tx, its
// Stmts and a Rows belong to one thread at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/sqldb/driver.h"
#include "pkg/sqldb/value.h"

namespace varndb::sqldb {

struct Pool;
struct TxState;

/// A connection taken from the pool, given back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<driver::Conn> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  driver::Conn* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  /// Gives the connection back now.
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<driver::Conn> conn_;
};

/// The rows of a query. The connection stays taken until the rows are
/// exhausted or closed.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  /// Moves to the next row; false at the end or on an error (see Err). The
  /// rows are closed when it returns false.
  bool Next();
  /// The error that ended the iteration, if any.
  Error Err() const { return err_; }
  int Columns() const;
  /// A column of the current row; null for a column that is not there.
  const Value& Get(int col) const;
  /// A column of the current row as text; NULL is an error.
  Result<std::string> Text(int col) const;
  /// Releases the rows and their connection. After Next has closed them, it
  /// reports once what that release failed with, if anything.
  Error Close();

 private:
  friend class DB;
  Rows(std::unique_ptr<driver::Rows> rows, Lease lease);
  std::unique_ptr<driver::Rows> rows_;
  Lease lease_;
  std::vector<Value> row_;
  Error err_;
  Error close_err_;  // of the release that Next made
};

/// A prepared statement inside a transaction; valid until the transaction ends.
class Stmt {
 public:
  Stmt() = default;

  /// Executes with one argument per placeholder. Another number of arguments
  /// fails with "expected N arguments, got M" and executes nothing.
  Result<ExecResult> Exec(std::span<const Value> args);
  /// Number of placeholders.
  int NumInput() const;

 private:
  friend class Tx;
  Stmt(std::shared_ptr<TxState> tx, driver::Stmt* stmt)
      : tx_(std::move(tx)), stmt_(stmt), num_input_(stmt->NumInput()) {}
  std::shared_ptr<TxState> tx_;
  driver::Stmt* stmt_ = nullptr;  // owned by tx_, closed when it ends
  int num_input_ = 0;
};

/// A transaction: holds one connection from Begin to Commit or Rollback. One
/// that is destroyed while still open rolls back.
///
/// The engine may end a transaction by itself (SQLite on a full disk or an I/O
/// error, MySQL on a deadlock, any engine when the connection is lost). When a
/// statement of the transaction fails that way, the transaction ends with it:
/// Active turns false, and every later use, Commit included, fails with
/// ErrTxDone instead of running outside the transaction.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  /// Prepares a statement on the transaction's connection. Preparing the
  /// first statement runs nothing, so when it finds the connection broken (a
  /// driver may begin without asking the server), the transaction begins
  /// again on another connection, as DB::Begin would, and the statement is
  /// prepared there.
  Result<Stmt> Prepare(std::string_view query);
  /// Runs one statement in the transaction.
  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args = {});
  Error Commit();
  Error Rollback();
  /// True from Begin until Commit, Rollback, or a failed statement after
  /// which the engine had ended the transaction by itself.
  bool Active() const;

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<TxState> s) : s_(std::move(s)) {}
  std::shared_ptr<TxState> s_;
};

class DB {
 public:
  /// No database; every operation fails.
  DB() = default;

  /// A handle for the driver registered under that name. Reads the connection
  /// string but does not connect yet.
  static Result<DB> Open(std::string_view driver_name, std::string_view dsn);

  /// The most connections open at once; 0 (the default) is no limit.
  void SetMaxOpenConns(int n);
  /// The most idle connections kept for reuse (default 8, so that a few
  /// workers taking turns do not reconnect each time).
  void SetMaxIdleConns(int n);
  /// Connections now open, idle or in use.
  int OpenConnections() const;

  /// Checks that a connection can be made (and makes the first).
  ///
  /// Ping and Begin send nothing that could take effect, so a connection
  /// found broken by them (one that died while idle, as after a restart of
  /// the server) is dropped and the call tried again: twice with a
  /// connection from the pool, then once with a new one. Exec and Query are
  /// never sent twice: their statement may have run.
  Error Ping();
  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args = {});
  Result<Rows> Query(std::string_view query, std::span<const Value> args = {});
  Result<Tx> Begin();
  /// Closes the idle connections now and the others as they come back; later
  /// calls fail.
  Error Close();

  explicit operator bool() const { return pool_ != nullptr; }

 private:
  /// A connection: an idle one if there is one, unless `fresh` asks for a
  /// new one.
  Result<Lease> Acquire(bool fresh = false) const;
  /// Runs `op` on a connection (a new one when `fresh`); when it fails and
  /// leaves that connection broken, tries again on another, as Ping says.
  template <class Op>
  Error OnLiveConn(Op op, bool fresh = false) const;
  /// A connection on which the driver has begun a transaction.
  Result<Lease> BeginLease(bool fresh = false) const;
  friend class Tx;
  std::shared_ptr<Pool> pool_;
};

/// True when a failed statement was refused for the values of its arguments
/// (a constraint, a value out of range, too long or of the wrong type), so
/// that the same arguments would fail again while other statements go through.
/// False for every other failure (the engine busy, locked, interrupted, full
/// or failing, the connection lost, a code the driver does not know) and for
/// success.
bool IsRecordError(const Error& err);

/// The error of any use of a transaction after Commit or Rollback.
extern const Error ErrTxDone;
/// The error of any use of a closed DB.
extern const Error ErrDBClosed;

}  // namespace varndb::sqldb
