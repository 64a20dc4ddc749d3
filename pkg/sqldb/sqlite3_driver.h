// What the "sqlite3" driver shows of itself besides its registration.
#pragma once

#include <string>

#include "pkg/timeutil/time.h"

namespace varndb::sqldb {

/// How a date-time is stored in SQLite: "YYYY-MM-DD hh:mm:ss[.fraction]±hh:mm"
/// in the value's own zone, the fraction without trailing zeros.
std::string SQLiteTimeText(const timeutil::Time& t);

}  // namespace varndb::sqldb
