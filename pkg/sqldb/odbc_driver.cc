// The "odbc" driver over the unixODBC driver manager. The connection string
// goes to SQLDriverConnect unchanged; every statement is prepared
// (SQLPrepare) and its arguments bound with SQLBindParameter. Texts travel as
// UTF-16, converted from UTF-8.
#include <sql.h>
#include <sqlext.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "pkg/sqldb/driver.h"
#include "pkg/utf8/utf8.h"

namespace varndb::sqldb::driver {
namespace {

// Plain success and success with diagnostics attached both count; every other return code,
// SQL_NO_DATA included, does not.
bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The driver's diagnostic records of a handle, as "op: {SQLSTATE} message"
// lines; `states` receives the SQLSTATEs, five bytes each.
Error Diag(std::string_view op, SQLSMALLINT type, SQLHANDLE h, std::string* states = nullptr) {
  std::string text;
  // Records are numbered from 1, and the loop ends at the first index for which SQLGetDiagRec is
  // not Ok, so a handle without records falls through to "unknown error".
  for (SQLSMALLINT i = 1;; ++i) {
    // Five SQLSTATE characters plus the terminator, which the zero fill supplies.
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR msg[1024] = {};
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len);
    if (!Ok(rc)) break;
    if (!text.empty()) text += "\n";
    // Braces are doubled to print literally, giving lines such as "{HY000} no such table:
    // missing".
    text += fmt::format("{{{}}} {}", reinterpret_cast<char*>(state), reinterpret_cast<char*>(msg));
    // Exactly five bytes per record, so callers step through states in strides of five.
    if (states) states->append(reinterpret_cast<char*>(state), 5);
  }
  if (text.empty()) text = "unknown error";
  return Errorf("{}: {}", op, text);
}

// Creates the process's one ODBC environment on first use; call_once lets only the first caller
// allocate it, and a failure is kept in init_err and copied into err for every later caller.
SQLHENV Env(Error& err) {
  static SQLHENV env = SQL_NULL_HENV;
  static Error init_err;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
      init_err = Error::New("SQLAllocHandle: cannot make an ODBC environment");
      env = SQL_NULL_HENV;
      return;
    }
    // ODBC 3 behaviour is declared before any connection handle is allocated from this
    // environment; the return code is not checked.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  });
  err = init_err;
  return env;
}

// Storage of one bound parameter, kept until the execution returns.
struct ParamSlot {
  // Each parameter binds one number at most, so the numeric kinds share storage and Run fills the
  // member matching the C type it binds.
  union {
    unsigned char bit;
    SQLINTEGER i32;
    SQLBIGINT i64;
    double d;
  } n{};
  SQL_TIMESTAMP_STRUCT ts{};
  // The UTF-16 form of a text argument; the driver reads it through the bound pointer during
  // SQLExecute, so it must live in the slot until then.
  std::u16string wide;
  // The length/indicator SQLBindParameter points at: 0 for fixed-size values, the byte length for
  // text, SQL_NULL_DATA for NULL.
  SQLLEN ind = 0;
};

// UTF-8 to UTF-16. A text that is not UTF-8 is refused rather than changed:
// the error names the parameter and where the text stops being UTF-8.
Error ToUTF16(std::string_view in, std::size_t param, std::u16string& out) {
  out.clear();
  // One unit per input byte is enough, since no code point needs more UTF-16 units than UTF-8
  // bytes.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char32_t cp = 0;
    // Decode gives the length in bytes of the sequence at i, or 0 when none valid starts there; i
    // is then the offset the error reports.
    const std::size_t len = utf8::Decode(in, i, &cp);
    if (len == 0)
      return RefusedValues(
          fmt::format("odbc: parameter {} is not valid UTF-8 text (byte 0x{:02X} at offset {})", param,
                      static_cast<unsigned char>(in[i]), i));
    // Above U+FFFF a surrogate pair is written: for U+1F600, minus 0x10000 leaves 0xF600, whose
    // top ten bits 0x3D give 0xD83D and low ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return {};
}

class ODBCConn;

// Holds a prepared handle and one ParamSlot per marker counted at prepare time, so bound buffers
// live as long as the statement. Exec closes the cursor after reading the row count, while
// ODBCConn::Query runs it and then moves the handle out with Take.
class ODBCStmt : public Stmt {
 public:
  ODBCStmt(ODBCConn* conn, SQLHSTMT h, int params) : conn_(conn), h_(h), slots_(params) {}
  ~ODBCStmt() override {
    // After Take the handle is null and the ODBCRows that received it frees it.
    if (h_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_);
  }

  int NumInput() const override { return static_cast<int>(slots_.size()); }

  // Binds and executes; the result set, if any, stays open.
  Error Run(std::span<const Value> args);

  Result<ExecResult> Exec(std::span<const Value> args) override {
    if (Error err = Run(args)) return {{}, err};
    SQLLEN count = 0;
    // A count of -1, meaning unknown to the driver, becomes 0 below; this call's return code is
    // not checked.
    SQLRowCount(h_, &count);
    // Closing any cursor lets the same handle be executed again.
    SQLFreeStmt(h_, SQL_CLOSE);
    return {{static_cast<std::int64_t>(count < 0 ? 0 : count), 0}, {}};
  }

  // Hands over the handle, so this object's destructor no longer frees it.
  SQLHSTMT Take() {
    SQLHSTMT h = h_;
    h_ = SQL_NULL_HSTMT;
    return h;
  }
  SQLHSTMT Handle() const { return h_; }

 private:
  ODBCConn* conn_;
  SQLHSTMT h_;
  std::vector<ParamSlot> slots_;
};

// Rows read with SQLGetData: whole numbers as Int64, floats as Double, the
// rest as text.
class ODBCRows : public Rows {
 public:
  explicit ODBCRows(SQLHSTMT h) : h_(h) {}
  ~ODBCRows() override { Close(); }

  // Must run before Next. Records one ValueKind per result column; a statement with no result set
  // has zero columns, and Next then returns false at once.
  Error Init() {
    SQLSMALLINT n = 0;
    if (!Ok(SQLNumResultCols(h_, &n))) return Diag("SQLNumResultCols", SQL_HANDLE_STMT, h_);
    kinds_.resize(n);
    for (SQLSMALLINT i = 0; i < n; ++i) {
      // Names are read only because the call needs a buffer; longer names are cut and never used.
      SQLCHAR name[256];
      SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!Ok(SQLDescribeCol(h_, i + 1, name, sizeof name, &name_len, &type, &size, &digits, &nullable)))
        return Diag("SQLDescribeCol", SQL_HANDLE_STMT, h_);
      // Integer types, BIT included, are read as Int64 and floating types as Double; dates,
      // decimals, texts and all else come back as character data.
      switch (type) {
        case SQL_BIT: case SQL_TINYINT: case SQL_SMALLINT: case SQL_INTEGER: case SQL_BIGINT:
          kinds_[i] = ValueKind::Int64;
          break;
        case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE:
          kinds_[i] = ValueKind::Double;
          break;
        default:
          kinds_[i] = ValueKind::Text;
      }
    }
    return {};
  }

  int Columns() const override { return static_cast<int>(kinds_.size()); }

  Result<bool> Next(std::vector<Value>& row) override {
    // A closed handle or a result without columns reads as an empty set.
    if (h_ == SQL_NULL_HSTMT || kinds_.empty()) return {false, {}};
    const SQLRETURN rc = SQLFetch(h_);
    if (rc == SQL_NO_DATA) return {false, {}};
    if (!Ok(rc)) return {false, Diag("SQLFetch", SQL_HANDLE_STMT, h_)};
    row.resize(kinds_.size());
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      const auto col = static_cast<SQLUSMALLINT>(i + 1);
      SQLLEN ind = 0;
      if (kinds_[i] == ValueKind::Int64) {
        SQLBIGINT v = 0;
        // Columns are fetched in ascending order within each row, as SQLGetData requires of most
        // drivers.
        if (!Ok(SQLGetData(h_, col, SQL_C_SBIGINT, &v, 0, &ind))) return {false, Diag("SQLGetData", SQL_HANDLE_STMT, h_)};
        // The indicator, not the buffer, tells whether the column was NULL.
        row[i] = ind == SQL_NULL_DATA ? Value() : Value(std::int64_t{v});
      } else if (kinds_[i] == ValueKind::Double) {
        double v = 0;
        if (!Ok(SQLGetData(h_, col, SQL_C_DOUBLE, &v, 0, &ind))) return {false, Diag("SQLGetData", SQL_HANDLE_STMT, h_)};
        row[i] = ind == SQL_NULL_DATA ? Value() : Value(v);
      } else {
        // In pieces: each call fills the buffer but its last byte, the terminator.
        std::string text;
        char buf[4096];
        bool null = false;
        for (;;) {
          const SQLRETURN r = SQLGetData(h_, col, SQL_C_CHAR, buf, sizeof buf, &ind);
          // A call after the whole column has been read returns SQL_NO_DATA.
          if (r == SQL_NO_DATA) break;
          if (!Ok(r)) return {false, Diag("SQLGetData", SQL_HANDLE_STMT, h_)};
          if (ind == SQL_NULL_DATA) {
            null = true;
            break;
          }
          // ind holds the bytes left before this call; when it is unknown or too big, the buffer
          // was filled with 4095 bytes. For example, 10000 bytes arrive as 4095, 4095 and then
          // 1810 with SQL_SUCCESS.
          const std::size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf))
                                      ? sizeof buf - 1
                                      : static_cast<std::size_t>(ind);
          text.append(buf, got);
          // SQL_SUCCESS_WITH_INFO means the data was cut and more remains; plain success ends the
          // column.
          if (r == SQL_SUCCESS) break;
        }
        row[i] = null ? Value() : Value(std::move(text));
      }
    }
    return {true, {}};
  }

  Error Close() override {
    if (h_ == SQL_NULL_HSTMT) return {};
    Error err;
    // The handle is freed whatever the close returned, and h_ is nulled, so a second Close returns
    // at once.
    if (!Ok(SQLFreeStmt(h_, SQL_CLOSE))) err = Diag("SQLFreeStmt", SQL_HANDLE_STMT, h_);
    SQLFreeHandle(SQL_HANDLE_STMT, h_);
    h_ = SQL_NULL_HSTMT;
    return err;
  }

 private:
  SQLHSTMT h_;
  std::vector<ValueKind> kinds_;
};

// Owns one connection handle and two flags that Fail sets from SQLSTATEs: bad_ once the link is
// lost and rolled_back_ once the engine has ended the open transaction. A transaction is
// autocommit turned off by Begin, and End turns it back on.
class ODBCConn : public Conn {
 public:
  explicit ODBCConn(SQLHDBC dbc) : dbc_(dbc) {}
  ~ODBCConn() override {
    // A connected handle must be disconnected before it can be freed.
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  Error Ping() override {
    // A connection that the driver manager knows to be dead says so here.
    SQLUINTEGER dead = SQL_CD_FALSE;
    // If the attribute cannot be read the connection counts as alive; only a definite SQL_CD_TRUE
    // marks it bad.
    if (Ok(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE) {
      bad_ = true;
      return Error::New("odbc: the connection is dead");
    }
    return {};
  }

  Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) override {
    auto [st, err] = PrepareStmt(query);
    if (err) return {{}, err};
    return {std::move(st), {}};
  }

  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) override {
    auto [st, err] = PrepareStmt(query);
    if (err) return {{}, err};
    // The statement prepared here is destroyed on return, freeing its handle.
    return st->Exec(args);
  }

  Result<std::unique_ptr<Rows>> Query(std::string_view query,
                                      std::span<const Value> args) override {
    auto [st, err] = PrepareStmt(query);
    if (err) return {{}, err};
    if (Error rerr = st->Run(args)) return {{}, rerr};
    // Run left the result set open; Take moves the handle into the rows, so destroying st does not
    // free it.
    auto rows = std::make_unique<ODBCRows>(st->Take());
    // On failure rows is destroyed, and its Close frees the handle.
    if (Error ierr = rows->Init()) return {{}, ierr};
    return {std::move(rows), {}};
  }

  Error Begin() override {
    // Cleared on each Begin, as it speaks only of the current transaction.
    rolled_back_ = false;
    return SetAutocommit(false);
  }
  Error Commit() override { return End(SQL_COMMIT); }
  Error Rollback() override { return End(SQL_ROLLBACK); }
  bool Bad() const override { return bad_; }
  // A failure of class 40 says that the engine rolled the transaction back;
  // a broken or dead connection took it with it.
  bool TxEnded() override { return bad_ || rolled_back_ || Ping(); }

  // Builds the error of a failed call and notes a broken connection or a
  // transaction that the engine rolled back. The first diagnostic's SQLSTATE
  // says whether the values were refused.
  Error Fail(std::string_view op, SQLSMALLINT type, SQLHANDLE h) {
    std::string states;
    Error err = Diag(op, type, h, &states);
    // Every record is checked, so states "01000" then "08S01" still mark the link lost.
    for (std::size_t i = 0; i + 5 <= states.size(); i += 5) {
      const std::string_view state(states.data() + i, 5);
      // ODBC's states for a communication link failure, a connection not open and a connection
      // failure during a transaction.
      if (state == "08S01" || state == "08003" || state == "08007") bad_ = true;
      if (state.starts_with("40")) rolled_back_ = true;
    }
    // Only the first record's state decides a refusal, and only while link and transaction are
    // intact; the driver's text is kept but returned as a refused-values error.
    if (!bad_ && !rolled_back_ && RefusalState(std::string_view(states).substr(0, 5)))
      return RefusedValues(err.Text());
    // Some drivers file a lost link under another state (the MariaDB
    // connector under HY001); the driver's own check of the link tells.
    if (!bad_) (void)Ping();
    return err;
  }

 private:
  Error SetAutocommit(bool on) {
    const auto v = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    // ODBC takes an integer attribute value in the pointer argument itself.
    if (!Ok(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(v), 0)))
      return Fail("SQLSetConnectAttr", SQL_HANDLE_DBC, dbc_);
    return {};
  }

  Error End(SQLSMALLINT how) {
    Error err;
    if (!Ok(SQLEndTran(SQL_HANDLE_DBC, dbc_, how))) err = Fail("SQLEndTran", SQL_HANDLE_DBC, dbc_);
    // Autocommit is restored even when SQLEndTran failed; that earlier error wins over a failed
    // reset.
    Error aerr = SetAutocommit(true);
    return err ? err : aerr;
  }

  Result<std::unique_ptr<ODBCStmt>> PrepareStmt(std::string_view query) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h))) return {{}, Fail("SQLAllocHandle", SQL_HANDLE_DBC, dbc_)};
    // SQLPrepare takes a non-const pointer, and with the explicit length the view need not be
    // NUL-terminated.
    auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.data()));
    if (!Ok(SQLPrepare(h, text, static_cast<SQLINTEGER>(query.size())))) {
      Error err = Fail("SQLPrepare", SQL_HANDLE_STMT, h);
      // Fail reads the handle's diagnostics, so the handle is freed only afterwards.
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      return {{}, err};
    }
    SQLSMALLINT params = 0;
    if (!Ok(SQLNumParams(h, &params))) {
      Error err = Fail("SQLNumParams", SQL_HANDLE_STMT, h);
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      return {{}, err};
    }
    // The marker count sizes the slots and so fixes how many arguments Run accepts.
    return {std::make_unique<ODBCStmt>(this, h, params), {}};
  }

  SQLHDBC dbc_;
  bool bad_ = false;
  bool rolled_back_ = false;  // since Begin
};

Error ODBCStmt::Run(std::span<const Value> args) {
  // A wrong count fails before anything is bound, for example 7 arguments for 8 markers.
  if (args.size() != slots_.size()) return ArgCountError(NumInput(), args.size());
  // A cursor left open by an earlier run would make SQLExecute fail.
  SQLFreeStmt(h_, SQL_CLOSE);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    ParamSlot& s = slots_[i];
    SQLSMALLINT ctype = SQL_C_CHAR, sqltype = SQL_VARCHAR, digits = 0;
    SQLULEN size = 0;
    SQLPOINTER ptr = nullptr;
    SQLLEN buflen = 0;
    // Reset for each argument, so a slot reused after a NULL or text argument does not keep its
    // old indicator.
    s.ind = 0;
    switch (v.Kind()) {
      case ValueKind::Null:
        // NULL is bound as a one-character VARCHAR with a null indicator and no buffer.
        size = 1;
        s.ind = SQL_NULL_DATA;
        break;
      case ValueKind::Bool:
        s.n.bit = v.AsBool() ? 1 : 0;
        ctype = SQL_C_BIT, sqltype = SQL_BIT, size = 1, ptr = &s.n.bit;
        break;
      case ValueKind::Int32:
        s.n.i32 = v.AsInt32();
        // Column sizes count digits: 10 for 32-bit and 19 for 64-bit integers, and 15 for a
        // double.
        ctype = SQL_C_SLONG, sqltype = SQL_INTEGER, size = 10, ptr = &s.n.i32;
        break;
      case ValueKind::Int64:
        s.n.i64 = v.AsInt64();
        ctype = SQL_C_SBIGINT, sqltype = SQL_BIGINT, size = 19, ptr = &s.n.i64;
        break;
      case ValueKind::Double:
        s.n.d = v.AsDouble();
        ctype = SQL_C_DOUBLE, sqltype = SQL_DOUBLE, size = 15, ptr = &s.n.d;
        break;
      case ValueKind::Text: {
        // As UTF-16, the one text form whose meaning does not depend on the
        // driver's or the process's character set.
        if (Error err = ToUTF16(v.AsText(), i + 1, s.wide)) return err;
        const std::size_t units = s.wide.size();
        // Indicator and buffer length count bytes, two per UTF-16 unit: é is 1 unit and 2 bytes,
        // and a code point above U+FFFF is 2 units and 4 bytes.
        s.ind = static_cast<SQLLEN>(units * sizeof(char16_t));
        ctype = SQL_C_WCHAR;
        // Over 4000 units the parameter is declared as long text; column size counts characters
        // and may not be 0, so an empty text declares size 1 with length 0.
        sqltype = units > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        size = units == 0 ? 1 : units;
        ptr = s.wide.data();
        buflen = s.ind;
        break;
      }
      case ValueKind::Time: {
        // The wall clock in the value's own zone, to 100 ns (the finest a
        // SQL Server date-time parameter takes).
        const timeutil::Civil c = v.AsTime().Clock();
        // The timestamp struct takes years 0 to 9999, and others are refused before binding.
        if (c.year < 0 || c.year > 9999)
          return RefusedValues(fmt::format("odbc: year {} of a date-time is out of range", c.year));
        s.ts.year = static_cast<SQLSMALLINT>(c.year);
        s.ts.month = static_cast<SQLUSMALLINT>(c.month);
        s.ts.day = static_cast<SQLUSMALLINT>(c.day);
        s.ts.hour = static_cast<SQLUSMALLINT>(c.hour);
        s.ts.minute = static_cast<SQLUSMALLINT>(c.minute);
        s.ts.second = static_cast<SQLUSMALLINT>(c.second);
        // Cut down to whole 100 ns, so 123456789 ns becomes 123456700; ODBC counts the fraction in
        // nanoseconds.
        s.ts.fraction = static_cast<SQLUINTEGER>(c.nanosecond / 100 * 100);
        // 27 is the width of yyyy-mm-dd hh:mm:ss.fffffff and 7 the fraction digits.
        ctype = SQL_C_TYPE_TIMESTAMP, sqltype = SQL_TYPE_TIMESTAMP, size = 27, digits = 7;
        ptr = &s.ts;
        buflen = sizeof s.ts;
        break;
      }
    }
    const SQLRETURN rc = SQLBindParameter(h_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, ctype,
                                          sqltype, size, digits, ptr, buflen, &s.ind);
    if (!Ok(rc)) return conn_->Fail("SQLBindParameter", SQL_HANDLE_STMT, h_);
  }
  const SQLRETURN rc = SQLExecute(h_);
  // SQL_NO_DATA, returned for example by an UPDATE or DELETE that touched no row, is not an error.
  if (!Ok(rc) && rc != SQL_NO_DATA) return conn_->Fail("SQLExecute", SQL_HANDLE_STMT, h_);
  return {};
}

// Keeps the connection string and opens a new connection from it on each Connect; the string is
// not checked before then.
class ODBCConnector : public Connector {
 public:
  explicit ODBCConnector(std::string dsn) : dsn_(std::move(dsn)) {}

  Result<std::unique_ptr<Conn>> Connect() override {
    Error eerr;
    SQLHENV env = Env(eerr);
    if (eerr) return {{}, eerr};
    SQLHDBC dbc = SQL_NULL_HDBC;
    // No connection handle exists yet, so diagnostics come from the environment.
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return {{}, Diag("SQLAllocHandle", SQL_HANDLE_ENV, env)};
    SQLCHAR out[1024];
    SQLSMALLINT out_len = 0;
    // NOPROMPT makes missing or wrong attributes fail instead of prompting; the completed string
    // written to out is not used.
    const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(dsn_.data()),
                                          static_cast<SQLSMALLINT>(dsn_.size()), out, sizeof out, &out_len,
                                          SQL_DRIVER_NOPROMPT);
    if (!Ok(rc)) {
      // Diagnostics are read while the handle still exists.
      Error err = Diag("SQLDriverConnect", SQL_HANDLE_DBC, dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return {{}, err};
    }
    return {std::make_unique<ODBCConn>(dbc), {}};
  }

 private:
  std::string dsn_;
};

class ODBCDriver : public Driver {
 public:
  Result<std::unique_ptr<Connector>> OpenConnector(std::string_view dsn) override {
    // Any string is accepted here; its errors show only at Connect.
    return {std::make_unique<ODBCConnector>(std::string(dsn)), {}};
  }
};

}  // namespace

// Each call returns a new driver object.
std::shared_ptr<Driver> NewODBCDriver() { return std::make_shared<ODBCDriver>(); }

}  // namespace varndb::sqldb::driver
