// Helpers the three dialects share; not part of the program's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/orvc/model.h"
#include "pkg/sqldb/db.h"

namespace varndb::dialect {

/// The name between the quotes, every closing quote written twice.
std::string quoteName(std::string_view name, char open, char close);

/// Runs a table listing and collects its one text column. With
/// `log_close_failure` the rows are also released here on every way out, and
/// a failed release is logged as "Can't close statement: %s".
Result<std::vector<std::string>> listTables(sqldb::DB& db, std::string_view query,
                                            bool log_close_failure);

/// Column types by field type, in the order boolean, date, datetime, double,
/// integer, long, string, text, time; any other type gets "varchar(255)".
std::string typeFor(const orvc::Field& field, const char* const (&types)[9]);

/// The field-count check of Validate: the one error when Values and Fields
/// differ in number, with the dialect's message format.
Error fieldCountError(const orvc::Resource& resource, const orvc::Object& object, bool mssql_form);

/// Validate of mysql and sqlite3: a "time" field's date-time becomes its time
/// of day as "hh:mm:ss" text.
std::vector<Error> validateTimeOfDay(const orvc::Resource& resource, orvc::Object& object);

}  // namespace varndb::dialect
