// The mssql dialect: square-bracket quotes, the listing from
// INFORMATION_SCHEMA, an ODBC connection string, and the checks that keep
// date-times within what SQL Server's DATETIME takes.
#include <fmt/format.h>

#include <cctype>

#include "cmd/varndb/database.h"
#include "cmd/varndb/dialect_common.h"

namespace varndb {

// A value that holds ";", "{" or "}", or starts with a blank, would be cut or
// misread as written: it goes in braces, with every "}" doubled, as ODBC
// connection strings quote values.
void dsnParts::add(std::string_view key, std::string_view value) {
  if (value.empty()) return;
  if (value.find_first_of(";{}") == std::string_view::npos && value.front() != ' ') {
    parts_.push_back(fmt::format("{}={}", key, value));
    return;
  }
  std::string braced = "{";
  for (char c : value) {
    braced += c;
    if (c == '}') braced += '}';
  }
  braced += '}';
  parts_.push_back(fmt::format("{}={}", key, braced));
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

// The string is read as ODBC does, attribute by attribute: "key=value"
// parts joined by ";", where a value in braces may hold ";" and writes "}"
// as "}}". The value of every password attribute becomes "***" whole, however
// it is written: braced or not, the key in any letter case ("PWD", "Pwd"),
// with blanks around it, or as "Password". Everything else stays as it is.
std::string mssql::SanitizeDSN(std::string_view dsn) const {
  auto isPasswordKey = [](std::string_view key) {
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::string lower(key);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "pwd" || lower == "password";
  };
  std::string out;
  std::size_t i = 0;
  while (i < dsn.size()) {
    // The key, up to "=" (or a part without one, up to ";").
    const std::size_t stop = dsn.find_first_of("=;", i);
    if (stop == std::string_view::npos || dsn[stop] == ';') {
      const std::size_t end = stop == std::string_view::npos ? dsn.size() : stop + 1;
      out.append(dsn.substr(i, end - i));
      i = end;
      continue;
    }
    const std::string_view key = dsn.substr(i, stop - i);
    // The value: a braced part ends at its closing "}" (not at a doubled
    // one), then, like an unbraced value, at the next ";".
    std::size_t j = stop + 1;
    std::size_t k = j;
    while (k < dsn.size() && dsn[k] == ' ') ++k;
    if (k < dsn.size() && dsn[k] == '{') {
      for (++k; k < dsn.size(); ++k) {
        if (dsn[k] != '}') continue;
        if (k + 1 < dsn.size() && dsn[k + 1] == '}') {
          ++k;
          continue;
        }
        ++k;
        break;
      }
      j = k;
    }
    while (j < dsn.size() && dsn[j] != ';') ++j;
    out.append(key);
    out += '=';
    if (isPasswordKey(key)) {
      out += "***";
    } else {
      out.append(dsn.substr(stop + 1, j - stop - 1));
    }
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
