// The sqlite3 dialect: backtick quotes, the table listing from sqlite_master,
// a file name with driver parameters as connection string.
#include "cmd/varndb/database.h"
#include "cmd/varndb/dialect_common.h"

namespace varndb {

std::string sqlite3::EscapeName(std::string_view name) const { return dialect::quoteName(name, '`', '`'); }

// Only the tables a DROP TABLE can and must take: not the engine's own
// (sqlite_sequence and the like, which cannot be dropped), and not the shadow
// tables that hold a virtual table's data (FTS5, R*Tree), which go with it.
Result<std::vector<std::string>> sqlite3::Tables() {
  return dialect::listTables(db_,
                             "SELECT name FROM sqlite_master WHERE type='table' "
                             "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                             "AND name NOT IN (SELECT name FROM pragma_table_list "
                             "WHERE schema='main' AND type='shadow');",
                             true);
}

std::string sqlite3::TypeFor(const orvc::Field& field) const {
  static const char* const kTypes[9] = {"BOOL",   "date",         "DATETIME", "FLOAT", "INT",
                                        "BIGINT", "VARCHAR(255)", "TEXT",     "TIME"};
  return dialect::typeFor(field, kTypes);
}

std::string sqlite3::BuildDSN(const DatabaseConfig& cfg, const std::optional<timeutil::Zone>&) const {
  // The driver takes the name up to the first "?" and reads "%" as the start
  // of an escape, so both are escaped: the file opened is the one named.
  std::string dsn;
  for (char c : cfg.Database) {
    if (c == '%') dsn += "%25";
    else if (c == '?') dsn += "%3F";
    else dsn += c;
  }
  dsn += ".db";
  if (cfg.Options.empty()) return dsn + "?cache=shared";
  dsn += "?" + cfg.Options;
  if (cfg.Options.find("cache") == std::string::npos) dsn += "&cache=shared";
  return dsn;
}

// The string holds no password.
std::string sqlite3::SanitizeDSN(std::string_view dsn) const { return std::string(dsn); }

std::vector<Error> sqlite3::Validate(const orvc::Resource& resource, orvc::Object& object) const {
  return dialect::validateTimeOfDay(resource, object);
}

}  // namespace varndb
