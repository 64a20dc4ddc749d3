// The mssql dialect: square-bracket quotes, the listing from
// INFORMATION_SCHEMA, an ODBC connection string, and the checks that keep
// date-times within what SQL Server's DATETIME takes.
#include <fmt/format.h>

#include <cctype>

#include "cmd/varndb/database.h"
#include "cmd/varndb/dialect_common.h"

namespace varndb {

void dsnParts::add(std::string_view key, std::string_view value) {
  if (!value.empty()) parts_.push_back(fmt::format("{}={}", key, value));
}

std::string dsnParts::String() const { return fmt::format("{}", fmt::join(parts_, ";")); }

std::string mssql::EscapeName(std::string_view name) const { return dialect::quoteName(name, '[', ']'); }

Result<std::vector<std::string>> mssql::Tables() {
  return dialect::listTables(
      db_, "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE='BASE TABLE'", false);
}

std::string mssql::TypeFor(const orvc::Field& field) const {
  static const char* const kTypes[9] = {"TINYINT", "DATE",         "DATETIME",      "FLOAT(53)", "INT",
                                        "BIGINT",  "VARCHAR(255)", "NVARCHAR(MAX)", "TIME"};
  return dialect::typeFor(field, kTypes);
}

std::string mssql::BuildDSN(const DatabaseConfig& cfg, const std::optional<timeutil::Zone>&) const {
  dsnParts parts;
  parts.add("dsn", cfg.ODBC);
  parts.add("uid", cfg.Username);
  parts.add("pwd", cfg.Password);
  parts.add("database", cfg.Database);
  parts.add("server", cfg.Hostname);
  parts.add("port", cfg.Port);
  // The options are one more part, as written.
  std::string dsn = parts.String();
  if (!cfg.Options.empty()) dsn += (dsn.empty() ? "" : ";") + cfg.Options;
  return dsn;
}

// ODBC keywords are case-insensitive, so "PWD=" and "Pwd=" name the password
// as well as "pwd=" does; each one's value, up to the next ";" (or to the
// closing "}" of a braced value, which may hold ";"), becomes "***".
std::string mssql::SanitizeDSN(std::string_view dsn) const {
  std::string out;
  std::size_t i = 0;
  while (i < dsn.size()) {
    const bool key = i + 4 <= dsn.size() && std::tolower(static_cast<unsigned char>(dsn[i])) == 'p' &&
                     std::tolower(static_cast<unsigned char>(dsn[i + 1])) == 'w' &&
                     std::tolower(static_cast<unsigned char>(dsn[i + 2])) == 'd' && dsn[i + 3] == '=';
    if (!key) {
      out += dsn[i++];
      continue;
    }
    out.append(dsn.substr(i, 4));
    out += "***";
    std::size_t j = i + 4;
    if (j < dsn.size() && dsn[j] == '{') {
      // "}}" inside braces is a literal "}".
      for (++j; j < dsn.size(); ++j) {
        if (dsn[j] == '}') {
          if (j + 1 < dsn.size() && dsn[j + 1] == '}') {
            ++j;
            continue;
          }
          ++j;
          break;
        }
      }
    }
    while (j < dsn.size() && dsn[j] != ';') ++j;
    i = j;
  }
  return out;
}

std::vector<Error> mssql::Validate(const orvc::Resource& resource, orvc::Object& object) const {
  if (Error err = dialect::fieldCountError(resource, object, true)) return {err};
  const timeutil::Time& bound = SQLServerDateBound();
  static const timeutil::Time kReplacement = timeutil::Time::FromUnix(0, 0, timeutil::Zone::UTC());
  std::vector<Error> errs;
  for (std::size_t i = 0; i < resource.Fields.size(); ++i) {
    const orvc::Field& f = resource.Fields[i];
    orvc::FieldValue& v = object.Values[i];
    if (v.Kind() != sqldb::ValueKind::Time) continue;
    if (f.Type == "datetime" || f.Type == "date") {
      if (!v.AsTime().Before(bound)) continue;
      errs.push_back(Errorf("invalid {} value ({}), dates before {} are not supported by MSSQL ({} {} {})",
                            f.Name, sqldb::String(v), bound.UTC().Clock().year, resource.Name,
                            resource.Fields[0].Name, sqldb::String(object.Values[0])));
      v = orvc::FieldValue(kReplacement);
    } else if (f.Type == "time") {
      const timeutil::Civil c = v.AsTime().Clock();
      v = orvc::FieldValue(timeutil::Time::Date(2000, 1, 1, c.hour, c.minute, c.second, 0, timeutil::Zone::UTC()));
    }
  }
  return errs;
}

}  // namespace varndb
