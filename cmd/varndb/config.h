// VarnDBConfig: the validated configuration of one process, and loadConfig,
// which makes it from the settings of the configuration file.
//
// loadConfig tests the keys in a fixed order and stops at the first value
// that fails, with the operator's message (in Dutch) as the error's text.
// Besides its result it sets the process-wide number of threads that may
// execute at once ("varndb:threads"); threadsInForce is the one place to read
// that figure.
//
// loadConfig runs once, on the main thread, before other threads exist; the
// record is a plain value that is copied afterwards. threadsInForce may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/conf/config.h"
#include "pkg/errors/error.h"
#include "pkg/timeutil/time.h"

namespace varndb {

struct VarnDBConfig {
  std::string Customer;  // the environment URL; set by the entry after loadConfig
  std::string Driver;    // "mssql", "mysql" or "sqlite3"
  std::string DSN;       // the connection string of the chosen dialect
  timeutil::Time Begin;  // first day, 00:00:00 UTC of its date
  timeutil::Time End;    // last day, likewise
  std::string Include;   // comma-separated resource names, as written
  std::string Exclude;
  std::string Recipients;                  // comma-separated mail addresses, as written
  std::int64_t Threads = 0;                // 1 to 4, else 0
  std::int64_t Workers = 0;                // 1 to 4, else 0 (the run then uses its default)
  std::int64_t PageSize = 0;               // 1 to 200000, else 0
  std::int64_t DaySize = 0;                // 1 to 14, else 0
  std::optional<timeutil::Zone> Timezone;  // none when absent or empty
  std::string ExcludeRetrievalByDate;      // comma-separated resource names, as written
  std::string CertName;
  std::string CertEmail;
  std::string CertPhone;
  std::string CertId;
};

/// The longest accepted include, exclude and exclude-retrieval-by-date list, in bytes.
inline constexpr size_t kMaxResourceListBytes = 20000;
/// The longest accepted recipient list, in bytes.
inline constexpr size_t kMaxRecipientsBytes = 512;

// The placeholders of the sample configuration (varndb.conf.example). A value
// that still holds one was not filled in, and is refused as missing.
inline constexpr std::string_view kSampleURLPrefix = "klantnaam";
inline constexpr std::string_view kSampleCertName = "Voornaam Achternaam";
inline constexpr std::string_view kSampleCertEmail = "naam@voorbeeld.nl";
inline constexpr std::string_view kSampleCertPhone = "0612345678";

/// 2000-01-01 00:00:00 UTC, the earliest accepted start and end date.
const timeutil::Time& earliestDate();

/// Reads and tests the settings into a VarnDBConfig; on failure the error's
/// text is the operator's message and the record is not to be used.
Result<VarnDBConfig> loadConfig(const conf::Config& settings);
/// loadConfig with the given instant as the present (the local clock's date
/// is its date in its own zone).
Result<VarnDBConfig> loadConfigAt(const conf::Config& settings, const timeutil::Time& now);

/// Reads "today", "now", "yesterday", YYYY-MM-DD or an RFC 3339 date-time as
/// a date: 00:00:00 UTC of that date, in UTC.
Result<timeutil::Time> parseDate(std::string_view text);
/// parseDate with the given instant as the present.
Result<timeutil::Time> parseDateAt(std::string_view text, const timeutil::Time& now);

/// 1 January of last year of the local clock, as YYYY-MM-DD.
std::string defaultStart();
/// defaultStart with the given instant as the present.
std::string defaultStartAt(const timeutil::Time& now);

/// Restricts the process to n of the processors it may use (to all of them
/// when it may use fewer) and makes n the figure in force. Only 1 to 4 are
/// meant; any other n changes nothing.
void limitThreads(std::int64_t n);

/// The number of threads that may execute at once: the figure set by
/// limitThreads, else the number of processors the process may use.
int threadsInForce();

/// Forgets the figure set by limitThreads, leaving the processors as they
/// are; for tests, which restore the processors themselves.
void clearThreadLimit();

}  // namespace varndb
