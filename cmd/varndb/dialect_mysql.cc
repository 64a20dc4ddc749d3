// The mysql dialect: backtick quotes, "SHOW TABLES", the MySQL driver's
// connection string.
#include <fmt/format.h>

#include "cmd/varndb/database.h"
#include "cmd/varndb/dialect_common.h"

namespace varndb {

std::string mysql::EscapeName(std::string_view name) const { return dialect::quoteName(name, '`', '`'); }

// Views are listed too, as the server lists them.
Result<std::vector<std::string>> mysql::Tables() { return dialect::listTables(db_, "SHOW TABLES", false); }

std::string mysql::TypeFor(const orvc::Field& field) const {
  // "DOUBLE", not "FLOAT": a FLOAT column holds 4 bytes, and the parser's
  // values have 8.
  static const char* const kTypes[9] = {"BOOL", "DATE",         "DATETIME",   "DOUBLE", "INT",
                                        "BIGINT", "VARCHAR(255)", "MEDIUMTEXT", "TIME"};
  return dialect::typeFor(field, kTypes);
}

std::string mysql::BuildDSN(const DatabaseConfig& cfg, const std::optional<timeutil::Zone>& zone) const {
  std::string dsn = cfg.Username + ":" + cfg.Password + "@";
  if (!cfg.Hostname.empty() && !cfg.Port.empty()) dsn += "tcp(" + cfg.Hostname + ":" + cfg.Port + ")";
  dsn += "/" + cfg.Database;
  if (zone || !cfg.Options.empty()) {
    dsn += "?";
    if (zone) {
      dsn += "loc=";
      for (char c : zone->Name()) {
        if (c == '/') dsn += "%2F";
        else dsn += c;
      }
      if (!cfg.Options.empty()) dsn += "&";
    }
    dsn += cfg.Options;
  }
  return dsn;
}

// Everything from the first ":" up to the last "@" after it goes, as the
// pattern ":(.*)@" would take it.
std::string mysql::SanitizeDSN(std::string_view dsn) const {
  const auto colon = dsn.find(':');
  const auto at = dsn.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) return std::string(dsn);
  return std::string(dsn.substr(0, colon)) + ":***@" + std::string(dsn.substr(at + 1));
}

std::vector<Error> mysql::Validate(const orvc::Resource& resource, orvc::Object& object) const {
  return dialect::validateTimeOfDay(resource, object);
}

}  // namespace varndb
