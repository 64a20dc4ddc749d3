// What the "sqlite3" driver shows of itself besides its registration.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/timeutil/time.h"

namespace varndb::sqldb {

/// Room that FormatSQLiteTime needs at most: a 64-bit year with its sign,
/// the rest of the date and clock, nine digits of fraction and an offset of
/// any size.
inline constexpr std::size_t kSQLiteTimeTextMax = 80;

/// How a date-time is stored in SQLite: "YYYY-MM-DD hh:mm:ss[.fraction]±hh:mm"
/// in the value's own zone, the fraction without trailing zeros.
std::string SQLiteTimeText(const timeutil::Time& t);

/// The same text written into out (kSQLiteTimeTextMax bytes), without an
/// allocation; returns its length. It is written once per date-time value
/// inserted, so it costs what a few stores cost.
std::size_t FormatSQLiteTime(const timeutil::Time& t, char* out);

/// Stops the engine keeping memory statistics, which nothing here reads and
/// which cost a process-wide mutex around each of its allocations (this engine
/// build has no lookaside, so that is every small one). It is a setting of the
/// whole process, shared by every user of the library (the ODBC SQLite driver
/// too), and it takes effect only before the engine first starts: call it at
/// the start of main. False when it came too late.
bool DisableSQLiteMemoryStatistics();

}  // namespace varndb::sqldb
