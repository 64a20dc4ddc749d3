#include "pkg/sqldb/db.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace varndb::sqldb {

const Error ErrTxDone = Error::New("sqldb: transaction has already been committed or rolled back");
const Error ErrDBClosed = Error::New("sqldb: database is closed");
static const Error ErrNoDB = Error::New("sqldb: no database is open");

namespace driver {

namespace {

struct Registry {
  std::mutex mu;  // guards drivers
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

Registry& TheRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->drivers["sqlite3"] = NewSQLite3Driver();
    reg->drivers["mysql"] = NewMySQLDriver();
    reg->drivers["odbc"] = NewODBCDriver();
    return reg;
  }();
  return *r;
}

}  // namespace

void Register(std::string name, std::shared_ptr<Driver> driver) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.drivers[std::move(name)] = std::move(driver);
}

std::shared_ptr<Driver> Lookup(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.drivers.find(name);
  return it == r.drivers.end() ? nullptr : it->second;
}

Error RefusedValues(std::string text) { return Error::Make<ValueRefusal>(std::move(text)); }

bool RefusalState(std::string_view sqlstate) {
  return sqlstate.size() == 5 && (sqlstate.starts_with("22") || sqlstate.starts_with("23"));
}

Error ArgCountError(int want, std::size_t got) {
  return RefusedValues(fmt::format("expected {} arguments, got {}", want, got));
}

}  // namespace driver

// The pool of one DB. Shared by the DB's copies and by every Lease, so that a
// connection can come back after the last DB copy is gone.
struct Pool {
  std::unique_ptr<driver::Connector> connector;

  std::mutex mu;  // guards everything below
  std::condition_variable freed;  // a connection came back or a slot opened
  std::vector<std::unique_ptr<driver::Conn>> idle;
  int open = 0;      // connections open or being opened, idle or in use
  int max_open = 0;  // 0: no limit
  int max_idle = 8;
  bool closed = false;

  // Gives a connection back; a broken one, or one beyond the idle limit, is
  // closed.
  void Put(std::unique_ptr<driver::Conn> conn) {
    std::unique_ptr<driver::Conn> drop;
    {
      std::lock_guard lock(mu);
      if (closed || conn->Bad() || static_cast<int>(idle.size()) >= max_idle) {
        drop = std::move(conn);
        --open;
      } else {
        idle.push_back(std::move(conn));
      }
    }
    freed.notify_one();
    // drop closes the connection here, outside the lock.
  }
};

// The shared state of one transaction and its statements.
struct TxState {
  DB db;        // whose pool the connection is from
  Lease lease;  // the connection, until the transaction ends
  bool done = false;
  bool untouched = true;  // no statement prepared or run yet
  std::vector<std::unique_ptr<driver::Stmt>> stmts;  // closed when the transaction ends

  // Ends the transaction: closes its statements, commits or rolls back, and
  // gives the connection back.
  Error End(bool commit) {
    if (done) return ErrTxDone;
    done = true;
    stmts.clear();
    Error err = commit ? lease->Commit() : lease->Rollback();
    // A refused COMMIT can leave the transaction open (SQLite keeps it after a
    // deferred constraint fails): end it, so that the connection goes back to
    // the pool clean. When the commit did end it, this rollback fails harmlessly.
    if (commit && err) (void)lease->Rollback();
    lease.Release();
    return err;
  }

  // After a failed statement: when the engine has ended the transaction by
  // itself, ends it here too. The rollback clears what the engine may have
  // left (MySQL keeps the explicit start after a deadlock, so that later
  // statements would open a new transaction); where nothing is left it fails
  // harmlessly.
  void Failed() {
    if (done || !lease->TxEnded()) return;
    (void)End(false);
  }
};

// ---- Lease ----

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<driver::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (conn_) pool_->Put(std::move(conn_));
  pool_.reset();
}

// ---- DB ----

Result<DB> DB::Open(std::string_view driver_name, std::string_view dsn) {
  auto drv = driver::Lookup(driver_name);
  if (!drv) return {{}, Errorf("sqldb: unknown driver \"{}\"", driver_name)};
  auto [connector, err] = drv->OpenConnector(dsn);
  if (err) return {{}, err};
  DB db;
  db.pool_ = std::make_shared<Pool>();
  db.pool_->connector = std::move(connector);
  return {std::move(db), {}};
}

void DB::SetMaxOpenConns(int n) {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mu);
    pool_->max_open = n < 0 ? 0 : n;
  }
  pool_->freed.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  if (!pool_) return;
  std::vector<std::unique_ptr<driver::Conn>> drop;
  std::lock_guard lock(pool_->mu);
  pool_->max_idle = n < 0 ? 0 : n;
  while (static_cast<int>(pool_->idle.size()) > pool_->max_idle) {
    drop.push_back(std::move(pool_->idle.back()));
    pool_->idle.pop_back();
    --pool_->open;
  }
}

int DB::OpenConnections() const {
  if (!pool_) return 0;
  std::lock_guard lock(pool_->mu);
  return pool_->open;
}

Result<Lease> DB::Acquire(bool fresh) const {
  if (!pool_) return {{}, ErrNoDB};
  Pool& p = *pool_;
  {
    std::unique_lock lock(p.mu);
    for (;;) {
      if (p.closed) return {{}, ErrDBClosed};
      if (!fresh && !p.idle.empty()) {
        auto conn = std::move(p.idle.back());
        p.idle.pop_back();
        return {Lease(pool_, std::move(conn)), {}};
      }
      if (p.max_open == 0 || p.open < p.max_open) break;
      p.freed.wait(lock);
    }
    ++p.open;  // this slot is ours while we connect
  }
  auto [conn, err] = p.connector->Connect();
  if (err) {
    {
      std::lock_guard lock(p.mu);
      --p.open;
    }
    p.freed.notify_one();
    return {{}, err};
  }
  return {Lease(pool_, std::move(conn)), {}};
}

// Tries with a connection from the pool before a new one: an idle
// connection may have died while it waited (a restart of the server, an idle
// limit of its own), and so may the next one.
constexpr int kPooledTries = 2;

template <class Op>
Error DB::OnLiveConn(Op op, bool fresh) const {
  Error err;
  for (int i = 0; i <= kPooledTries; ++i) {
    auto [lease, aerr] = Acquire(fresh || i == kPooledTries);
    if (aerr) return aerr;
    err = op(lease);
    // A broken connection goes when the lease gives it back.
    if (!err || !lease->Bad()) return err;
  }
  return err;
}

Error DB::Ping() {
  return OnLiveConn([](Lease& lease) { return lease->Ping(); });
}

Result<ExecResult> DB::Exec(std::string_view query, std::span<const Value> args) {
  auto [lease, err] = Acquire();
  if (err) return {{}, err};
  return lease->Exec(query, args);
}

Result<Rows> DB::Query(std::string_view query, std::span<const Value> args) {
  auto [lease, err] = Acquire();
  if (err) return {{}, err};
  auto [rows, qerr] = lease->Query(query, args);
  if (qerr) return {{}, qerr};
  return {Rows(std::move(rows), std::move(lease)), {}};
}

Result<Lease> DB::BeginLease(bool fresh) const {
  Lease begun;
  Error err = OnLiveConn(
      [&begun](Lease& lease) {
        Error berr = lease->Begin();
        if (!berr) begun = std::move(lease);
        return berr;
      },
      fresh);
  return {std::move(begun), err};
}

Result<Tx> DB::Begin() {
  auto [lease, err] = BeginLease();
  if (err) return {{}, err};
  auto s = std::make_shared<TxState>();
  s->db = *this;
  s->lease = std::move(lease);
  return {Tx(std::move(s)), {}};
}

Error DB::Close() {
  if (!pool_) return {};
  std::vector<std::unique_ptr<driver::Conn>> drop;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    pool_->open -= static_cast<int>(pool_->idle.size());
    drop.swap(pool_->idle);
  }
  pool_->freed.notify_all();
  return {};
}

bool IsRecordError(const Error& err) { return err.As<driver::ValueRefusal>() != nullptr; }

// ---- Rows ----

Rows::Rows(std::unique_ptr<driver::Rows> rows, Lease lease)
    : rows_(std::move(rows)), lease_(std::move(lease)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    rows_ = std::move(o.rows_);
    lease_ = std::move(o.lease_);
    row_ = std::move(o.row_);
    err_ = std::move(o.err_);
    close_err_ = std::move(o.close_err_);
  }
  return *this;
}

Rows::~Rows() { Close(); }

int Rows::Columns() const { return rows_ ? rows_->Columns() : static_cast<int>(row_.size()); }

bool Rows::Next() {
  if (!rows_) return false;
  auto [more, err] = rows_->Next(row_);
  if (err) err_ = err;
  if (err || !more) {
    // A failed release is kept for Close to report; it is not the
    // iteration's error.
    close_err_ = Close();
    return false;
  }
  return true;
}

const Value& Rows::Get(int col) const {
  static const Value kNull;
  if (col < 0 || col >= static_cast<int>(row_.size())) return kNull;
  return row_[col];
}

Result<std::string> Rows::Text(int col) const {
  if (col < 0 || col >= static_cast<int>(row_.size()))
    return {{}, Errorf("sqldb: column {} out of range ({} columns)", col, row_.size())};
  const Value& v = row_[col];
  if (v.IsNull()) return {{}, Errorf("sqldb: column {} is NULL, not text", col)};
  return {String(v), {}};
}

Error Rows::Close() {
  Error err = std::exchange(close_err_, Error());
  if (rows_) {
    err = rows_->Close();
    rows_.reset();
  }
  lease_.Release();
  return err;
}

// ---- Tx and Stmt ----

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (s_ && !s_->done) s_->End(false);
    s_ = std::move(o.s_);
  }
  return *this;
}

Tx::~Tx() {
  if (s_ && !s_->done) s_->End(false);
}

Result<Stmt> Tx::Prepare(std::string_view query) {
  if (!s_ || s_->done) return {{}, ErrTxDone};
  Result<std::unique_ptr<driver::Stmt>> r = s_->lease->Prepare(query);
  // As many more tries as Begin makes: from the pool, then a new connection.
  for (int i = 1; r.err && s_->untouched && s_->lease->Bad() && i <= kPooledTries; ++i) {
    // The broken one goes first, so that a limit of open connections leaves
    // room for its replacement.
    s_->lease.Release();
    auto [lease, berr] = s_->db.BeginLease(i == kPooledTries);
    if (berr) {
      s_->done = true;  // nothing of it ran, and no connection is left to end it on
      return {{}, berr};
    }
    s_->lease = std::move(lease);
    r = s_->lease->Prepare(query);
  }
  if (r.err) {
    s_->Failed();
    return {{}, r.err};
  }
  s_->untouched = false;
  s_->stmts.push_back(std::move(r.value));
  return {Stmt(s_, s_->stmts.back().get()), {}};
}

Result<ExecResult> Tx::Exec(std::string_view query, std::span<const Value> args) {
  if (!s_ || s_->done) return {{}, ErrTxDone};
  s_->untouched = false;
  Result<ExecResult> r = s_->lease->Exec(query, args);
  if (r.err) s_->Failed();
  return r;
}

Error Tx::Commit() { return s_ ? s_->End(true) : ErrTxDone; }
Error Tx::Rollback() { return s_ ? s_->End(false) : ErrTxDone; }
bool Tx::Active() const { return s_ && !s_->done; }

Result<ExecResult> Stmt::Exec(std::span<const Value> args) {
  if (!tx_ || tx_->done) return {{}, ErrTxDone};
  if (static_cast<std::size_t>(num_input_) != args.size())
    return {{}, driver::ArgCountError(num_input_, args.size())};
  Result<ExecResult> r = stmt_->Exec(args);
  // stmt_ may be closed from here on, when the transaction ended with it.
  if (r.err) tx_->Failed();
  return r;
}

int Stmt::NumInput() const { return tx_ && !tx_->done ? num_input_ : 0; }

}  // namespace varndb::sqldb
