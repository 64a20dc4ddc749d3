// Report: the outcome of one download run (failed jobs, record errors per
// resource, the run's settings and times), and its mail subject and body.
//
// The run fills a report after the worker pool has ended. A caller hands over
// plain values, so the report knows nothing of jobs: it sets TotalJobs, then
// takes the jobs in queue order and for each one
//   - calls JobError(resource name, path of the last attempt, error) when the
//     job was given up,
//   - calls ResourceError(resource name, error) once for every record error
//     the job kept, in their order,
//   - adds the job's committed records to RecordsCreated;
// then fills Config, and calls SetStartedAt and sets Duration and Host. Errors
// may be passed as Error values or as their texts.
//
// A report belongs to one thread (the run's main thread); it has no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/timeutil/time.h"

namespace varndb {

/// How many error texts a resource keeps for the report; later ones are only counted.
inline constexpr size_t maxKeptErrors = 25;

/// The run's settings as the mail shows them.
struct ReportConfig {
  std::string Start;          // first day of the download period, YYYY-MM-DD
  std::string End;            // last day, YYYY-MM-DD
  std::string Include;        // the configured list as written, possibly empty
  std::string Exclude;        // likewise
  std::string SchemaVersion;  // as the server delivered it, possibly empty
  int Threads = 0;            // threads that may execute at once, at the end of the run
};

/// One job that the pool gave up.
struct JobError {
  std::string Resource;  // the resource's singular name
  std::string Path;      // the download path of the attempt that failed last
  std::string Error;     // the error's text
};

/// The record errors of one resource: the first maxKeptErrors texts, and the
/// count of all of them.
class ResourceErrors {
 public:
  std::string Resource;
  std::vector<std::string> Errors;

  /// Every error of the resource, also those whose text was not kept.
  std::int64_t ErrorCount() const { return errcount_; }
  /// How many errors were counted but not kept (0 when all were kept).
  std::int64_t MaxErrorsExceeded() const;

 private:
  friend class Report;
  std::int64_t errcount_ = 0;
};

class Report {
 public:
  std::string Host;               // the environment URL of the run
  std::string StartedAt;          // start of the run, YYYY-MM-DD hh:mm:ss
  timeutil::Duration Duration{};  // length of the run, whole seconds
  std::int64_t RecordsCreated = 0;
  std::int64_t TotalJobs = 0;
  std::vector<varndb::JobError> JobErrors;             // in job order
  std::vector<varndb::ResourceErrors> ResourceErrors;  // in order of first error
  ReportConfig Config;

  /// Records one job that was given up.
  void JobError(std::string_view resource, std::string_view path, const Error& err);
  void JobError(std::string_view resource, std::string_view path, std::string_view err);

  /// Records one record error of a resource: its text is kept while the
  /// resource has fewer than maxKeptErrors texts; it is always counted.
  void ResourceError(std::string_view resource, const Error& err);
  void ResourceError(std::string_view resource, std::string_view err);

  /// Sets StartedAt to t's date and clock in t's own zone.
  void SetStartedAt(const timeutil::Time& t);

  /// The number of record errors over all resources.
  std::int64_t TotalResourceErrorCount() const;

  /// The mail subject, without a line feed.
  std::string Subject() const;

  /// The mail body, every line ended by a line feed; on failure the empty text
  /// and the error.
  Result<std::string> Body() const;
};

/// A new report with empty lists and zero counts.
Report NewReport();

/// "1 singular" for a count of 1, else the count and the plural word.
std::string pluralize(std::int64_t count, std::string_view singular, std::string_view plural);

/// The separator line of the mail (90 characters).
std::string separator();

/// The program's version text.
std::string version();

/// "first word second" when both are set, the one that is set, or "".
std::string join(std::string_view first, std::string_view second, std::string_view word);

}  // namespace varndb
