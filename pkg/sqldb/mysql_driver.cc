// The "mysql" driver over MariaDB Connector/C, with server-side prepared
// statements (mysql_stmt_*) for every statement that has arguments and for
// every query.
#include <mysql.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "pkg/sqldb/driver.h"
#include "pkg/sqldb/mysql_dsn.h"

namespace varndb::sqldb::driver {
namespace {

// The server's refusals of a statement's values: by SQLSTATE (RefusalState),
// and by error number, for the data errors of strict mode that the server
// files under another state (a truncation under the warning state 01000,
// incorrect values under HY000 in some versions) and the check constraints.
// Every other error (a table full, a lock-wait timeout, a deadlock, a query
// killed, a lost connection, an unknown number) is the server's or the
// connection's failure.
constexpr unsigned kValueRefusalErrors[] = {
    1048,  // column cannot be null
    1062,  // duplicate entry for a key
    1263,  // NULL supplied to a NOT NULL column
    1264,  // out of range value
    1265,  // data truncated
    1292,  // incorrect date, time or other value
    1300,  // invalid character string
    1366,  // incorrect string or integer value
    1367,  // illegal value
    1406,  // data too long
    1452,  // foreign key constraint fails
    1690,  // value out of range in an expression
    3819,  // check constraint violated (MySQL)
    4025,  // check constraint failed (MariaDB)
};

bool RefusesValues(unsigned errnum, std::string_view sqlstate) {
  return RefusalState(sqlstate) ||
         std::ranges::find(kValueRefusalErrors, errnum) != std::end(kValueRefusalErrors);
}

Error ServerError(unsigned errnum, const char* sqlstate, const char* message) {
  std::string text = fmt::format("Error {} ({}): {}", errnum, sqlstate, message);
  return RefusesValues(errnum, sqlstate) ? RefusedValues(std::move(text)) : Error::New(std::move(text));
}

Error ConnError(MYSQL* m) { return ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

Error StmtError(MYSQL_STMT* st) {
  return ServerError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

bool Lost(unsigned int errnum) {
  return errnum == 2006 /* server gone */ || errnum == 2013 /* lost */ || errnum == 2055;
}

// The storage behind one bound parameter.
struct ParamSlot {
  union {
    signed char b;
    int i32;
    long long i64;
    double d;
  } n{};
  MYSQL_TIME t{};
  unsigned long length = 0;
};

// Fills `bind` for `v`; date-times are written as their clock in `loc`. The
// zero date-time becomes the server's zero date.
Error BindParam(const Value& v, const timeutil::Zone& loc, MYSQL_BIND& bind, ParamSlot& slot) {
  std::memset(&bind, 0, sizeof bind);
  switch (v.Kind()) {
    case ValueKind::Null: bind.buffer_type = MYSQL_TYPE_NULL; break;
    case ValueKind::Bool:
      slot.n.b = v.AsBool() ? 1 : 0;
      bind.buffer_type = MYSQL_TYPE_TINY;
      bind.buffer = &slot.n.b;
      break;
    case ValueKind::Int32:
      slot.n.i32 = v.AsInt32();
      bind.buffer_type = MYSQL_TYPE_LONG;
      bind.buffer = &slot.n.i32;
      break;
    case ValueKind::Int64:
      slot.n.i64 = v.AsInt64();
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &slot.n.i64;
      break;
    case ValueKind::Double:
      slot.n.d = v.AsDouble();
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &slot.n.d;
      break;
    case ValueKind::Text:
      slot.length = v.AsText().size();
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(v.AsText().data());
      bind.buffer_length = slot.length;
      bind.length = &slot.length;
      break;
    case ValueKind::Time: {
      std::memset(&slot.t, 0, sizeof slot.t);
      slot.t.time_type = MYSQL_TIMESTAMP_DATETIME;
      if (!v.AsTime().IsZero()) {
        const timeutil::Civil c = v.AsTime().In(loc).Clock();
        if (c.year < 0 || c.year > 9999)
          return RefusedValues(fmt::format("mysql: year {} of a date-time is out of range", c.year));
        slot.t.year = static_cast<unsigned>(c.year);
        slot.t.month = static_cast<unsigned>(c.month);
        slot.t.day = static_cast<unsigned>(c.day);
        slot.t.hour = static_cast<unsigned>(c.hour);
        slot.t.minute = static_cast<unsigned>(c.minute);
        slot.t.second = static_cast<unsigned>(c.second);
        slot.t.second_part = static_cast<unsigned long>(c.nanosecond / 1000);
      }
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &slot.t;
      break;
    }
  }
  return {};
}

// A prepared statement with its parameter storage.
class MySQLStmt : public Stmt {
 public:
  MySQLStmt(MYSQL_STMT* st, const timeutil::Zone& loc)
      : st_(st), loc_(loc), binds_(mysql_stmt_param_count(st)), slots_(binds_.size()) {}
  ~MySQLStmt() override {
    if (st_) mysql_stmt_close(st_);
  }

  int NumInput() const override { return static_cast<int>(binds_.size()); }

  Error Run(std::span<const Value> args) {
    if (args.size() != binds_.size()) return ArgCountError(NumInput(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
      if (Error err = BindParam(args[i], loc_, binds_[i], slots_[i])) return err;
    if (!binds_.empty() && mysql_stmt_bind_param(st_, binds_.data())) return StmtError(st_);
    if (mysql_stmt_execute(st_)) return StmtError(st_);
    return {};
  }

  Result<ExecResult> Exec(std::span<const Value> args) override {
    if (Error err = Run(args)) return {{}, err};
    ExecResult r{static_cast<std::int64_t>(mysql_stmt_affected_rows(st_)),
                 static_cast<std::int64_t>(mysql_stmt_insert_id(st_))};
    // A statement that returns rows is executed for its effect; drop them.
    if (mysql_stmt_field_count(st_) > 0) mysql_stmt_free_result(st_);
    return {r, {}};
  }

  MYSQL_STMT* Handle() const { return st_; }
  MYSQL_STMT* Take() { return std::exchange(st_, nullptr); }

 private:
  MYSQL_STMT* st_;
  timeutil::Zone loc_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<ParamSlot> slots_;
};

// The rows of an executed statement, buffered on the client. Whole numbers
// read as Int64, floats as Double, all else as text.
class MySQLRows : public Rows {
 public:
  explicit MySQLRows(MYSQL_STMT* st) : st_(st) {}
  ~MySQLRows() override { Close(); }

  Error Init() {
    MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
    if (meta == nullptr) return {};  // no result columns
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    cols_.resize(n);
    binds_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      Col& c = cols_[i];
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      switch (fields[i].type) {
        case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
          c.kind = ValueKind::Int64;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.i64;
          break;
        case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
          c.kind = ValueKind::Double;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &c.d;
          break;
        default:
          c.kind = ValueKind::Text;
          c.text.resize(256);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = c.text.data();
          b.buffer_length = c.text.size();
      }
      b.length = &c.length;
      b.is_null = &c.is_null;
      b.error = &c.error;
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(st_, binds_.data())) return StmtError(st_);
    if (mysql_stmt_store_result(st_)) return StmtError(st_);
    return {};
  }

  int Columns() const override { return static_cast<int>(cols_.size()); }

  Result<bool> Next(std::vector<Value>& row) override {
    if (st_ == nullptr || cols_.empty()) return {false, {}};
    const int rc = mysql_stmt_fetch(st_);
    if (rc == MYSQL_NO_DATA) return {false, {}};
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return {false, StmtError(st_)};
    row.resize(cols_.size());
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      Col& c = cols_[i];
      if (c.is_null) {
        row[i] = Value();
      } else if (c.kind == ValueKind::Int64) {
        row[i] = Value(std::int64_t{c.i64});
      } else if (c.kind == ValueKind::Double) {
        row[i] = Value(c.d);
      } else if (c.length <= c.text.size()) {
        row[i] = Value(std::string(c.text.data(), c.length));
      } else {
        // Longer than the buffer: fetch this column again, whole.
        std::string whole(c.length, '\0');
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = whole.size();
        b.length = &len;
        if (mysql_stmt_fetch_column(st_, &b, static_cast<unsigned>(i), 0)) return {false, StmtError(st_)};
        row[i] = Value(std::move(whole));
      }
    }
    return {true, {}};
  }

  Error Close() override {
    if (st_ == nullptr) return {};
    mysql_stmt_free_result(st_);
    const bool failed = mysql_stmt_close(st_);
    st_ = nullptr;
    return failed ? Error::New("mysql: closing the statement failed") : Error();
  }

 private:
  struct Col {
    ValueKind kind = ValueKind::Text;
    long long i64 = 0;
    double d = 0;
    std::string text;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };
  MYSQL_STMT* st_;
  std::vector<Col> cols_;
  std::vector<MYSQL_BIND> binds_;
};

class MySQLConn : public Conn {
 public:
  MySQLConn(MYSQL* m, const MySQLConfig& cfg) : m_(m), loc_(cfg.loc) {}
  ~MySQLConn() override { mysql_close(m_); }

  Error Ping() override { return Check(mysql_ping(m_) != 0); }

  Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) override {
    auto [st, err] = PrepareStmt(query);
    if (err) return {{}, err};
    return {std::move(st), {}};
  }

  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) override {
    if (args.empty()) {
      if (Error err = Check(mysql_real_query(m_, query.data(), query.size()) != 0)) return {{}, err};
      if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
      return {{static_cast<std::int64_t>(mysql_affected_rows(m_)),
               static_cast<std::int64_t>(mysql_insert_id(m_))},
              {}};
    }
    auto [st, err] = PrepareStmt(query);
    if (err) return {{}, err};
    auto r = st->Exec(args);
    Note(st->Handle());
    return r;
  }

  Result<std::unique_ptr<Rows>> Query(std::string_view query,
                                      std::span<const Value> args) override {
    auto [st, err] = PrepareStmt(query);
    if (err) return {{}, err};
    if (Error rerr = st->Run(args)) {
      Note(st->Handle());
      return {{}, rerr};
    }
    auto rows = std::make_unique<MySQLRows>(st->Take());
    if (Error ierr = rows->Init()) return {{}, ierr};
    return {std::move(rows), {}};
  }

  Error Begin() override { return Exec("START TRANSACTION", {}).err; }
  Error Commit() override { return Check(mysql_commit(m_) != 0); }
  Error Rollback() override { return Check(mysql_rollback(m_) != 0); }
  bool Bad() const override { return bad_; }

  // The server sends its status flags with every answer but an error, so a
  // cheap statement fetches them fresh. After a deadlock the server has
  // rolled back and cleared "in transaction" (though a later statement would
  // open a new one); a connection that no longer answers took its
  // transaction with it.
  bool TxEnded() override {
    if (bad_) return true;
    if (Check(mysql_real_query(m_, "DO 0", 4) != 0)) return true;
    unsigned int status = 0;
    if (mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;
    return (status & SERVER_STATUS_IN_TRANS) == 0;
  }

  MYSQL* Handle() const { return m_; }

 private:
  Error Check(bool failed) {
    if (!failed) return {};
    if (Lost(mysql_errno(m_))) bad_ = true;
    return ConnError(m_);
  }

  void Note(MYSQL_STMT* st) {
    if (Lost(mysql_stmt_errno(st))) bad_ = true;
  }

  Result<std::unique_ptr<MySQLStmt>> PrepareStmt(std::string_view query) {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (st == nullptr) return {{}, Check(true)};
    if (mysql_stmt_prepare(st, query.data(), query.size())) {
      Error err = StmtError(st);
      Note(st);
      mysql_stmt_close(st);
      return {{}, err};
    }
    return {std::make_unique<MySQLStmt>(st, loc_), {}};
  }

  MYSQL* m_;
  timeutil::Zone loc_;
  bool bad_ = false;
};

unsigned Seconds(timeutil::Duration d) {
  const auto s = (d.count() + 999'999'999) / 1'000'000'000;
  return static_cast<unsigned>(s);
}

class MySQLConnector : public Connector {
 public:
  explicit MySQLConnector(MySQLConfig cfg) : cfg_(std::move(cfg)) {}

  Result<std::unique_ptr<Conn>> Connect() override {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return {{}, Error::New("mysql: out of memory")};
    std::unique_ptr<MYSQL, void (*)(MYSQL*)> guard(m, mysql_close);
    if (cfg_.timeout.count() > 0) {
      unsigned s = Seconds(cfg_.timeout);
      mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
    }
    if (cfg_.read_timeout.count() > 0) {
      unsigned s = Seconds(cfg_.read_timeout);
      mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s);
    }
    if (cfg_.write_timeout.count() > 0) {
      unsigned s = Seconds(cfg_.write_timeout);
      mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
    }
    mysql_options(m, MYSQL_SET_CHARSET_NAME, cfg_.charset.c_str());
    my_bool yes = 1, no = 0;
    switch (cfg_.tls) {
      case MySQLTLS::Off: break;
      case MySQLTLS::Verify:
        mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
        break;
      case MySQLTLS::SkipVerify:
        mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        break;
      case MySQLTLS::Preferred:
        mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        break;
    }

    std::string host;
    unsigned port = 0;
    const char* socket = nullptr;
    if (cfg_.net == "unix") {
      host = "localhost";
      socket = cfg_.addr.c_str();
    } else {
      const auto colon = cfg_.addr.rfind(':');
      host = cfg_.addr.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      port = static_cast<unsigned>(std::strtoul(cfg_.addr.c_str() + colon + 1, nullptr, 10));
      unsigned proto = MYSQL_PROTOCOL_TCP;
      mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
    }
    if (!mysql_real_connect(m, host.c_str(), cfg_.user.c_str(), cfg_.password.c_str(),
                            cfg_.dbname.empty() ? nullptr : cfg_.dbname.c_str(), port, socket, 0))
      return {{}, ConnError(m)};
    // The client library demands TLS only together with verification; a
    // connection that was to use TLS without verification is checked here.
    if (cfg_.tls == MySQLTLS::SkipVerify && mysql_get_ssl_cipher(m) == nullptr)
      return {{}, Error::New("mysql: TLS is required (tls=skip-verify), but the server does not support it")};

    auto conn = std::make_unique<MySQLConn>(guard.release(), cfg_);
    if (!cfg_.collation.empty()) {
      const Value v(cfg_.collation);
      if (Error err = conn->Exec("SET collation_connection = ?", {&v, 1}).err) return {{}, err};
    }
    for (const auto& [name, raw] : cfg_.session_vars) {
      // The name was checked to be a plain name; the value travels as a
      // parameter, a whole number as a number.
      std::string value = raw;
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
      char* end = nullptr;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      const bool integer = !value.empty() && *end == '\0';
      const Value v = integer ? Value(std::int64_t{n}) : Value(value);
      if (Error err = conn->Exec(fmt::format("SET SESSION {} = ?", name), {&v, 1}).err)
        return {{}, err};
    }
    return {std::move(conn), {}};
  }

 private:
  MySQLConfig cfg_;
};

class MySQLDriver : public Driver {
 public:
  MySQLDriver() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  }

  Result<std::unique_ptr<Connector>> OpenConnector(std::string_view dsn) override {
    auto [cfg, err] = ParseMySQLDSN(dsn);
    if (err) return {{}, err};
    return {std::make_unique<MySQLConnector>(std::move(cfg)), {}};
  }
};

}  // namespace

std::shared_ptr<Driver> NewMySQLDriver() { return std::make_shared<MySQLDriver>(); }

}  // namespace varndb::sqldb::driver
