// Download jobs: one part of one resource (the whole resource, one day, one
// period of days, or a chain of pages) downloaded from the export service and
// inserted into the resource's table, one transaction per attempt.
//
// A Job is a pool runner: after each attempt it tells the pool to finish it,
// to retry it after the shared pause (the download or the parse failed, or
// the engine failed an insert for a reason other than the record's values),
// to give it up (the transaction could not begin, be prepared or commit) or
// to run it again at once for its next page. Retries, pauses and giving up
// are the pool's; a job never retries by itself.
//
// Threads: the pool runs a job on one worker at a time, so a Job needs no
// lock; the run reads its fields only after the pool has ended. The
// jobContext, with the client and the database handle it points to, is shared
// by all jobs of a run and only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cmd/varndb/database.h"
#include "pkg/errors/error.h"
#include "pkg/io/reader.h"
#include "pkg/orvc/client.h"
#include "pkg/orvc/model.h"
#include "pkg/pool/pool.h"
#include "pkg/timeutil/time.h"

namespace varndb {

/// What all jobs of one run share; made once by the run and only read.
struct jobContext {
  orvc::Client* c = nullptr;             // the export service
  Database* db = nullptr;                // the target
  std::optional<timeutil::Zone> timezone;  // for date-time values; none: as sent
};

/// A byte reader that counts the bytes read through it.
///
/// Used by one thread at a time, as any Reader.
class CountReader final : public io::Reader {
 public:
  explicit CountReader(io::Reader& r) : r_(r) {}
  /// Reads through the wrapped reader and adds what came back to N, also when
  /// an error came with it.
  Result<size_t> Read(std::span<char> buf) override;

  std::int64_t N = 0;  // bytes read so far

 private:
  io::Reader& r_;
};

class Job final : public pool::Runner {
 public:
  /// One attempt with its log lines; the pool's entry.
  pool::Result Run(int worker) override;

  /// The attempt itself: its result for the pool and the error that ended it.
  std::pair<pool::Result, Error> run();
  /// After a committed attempt of a paged job: moves to the next page and
  /// tells whether the committed page was full.
  bool paginate();
  /// Logs one line of the job: "[worker:resource] message".
  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
  }
  /// Keeps a record error of the current attempt and logs it.
  void e(const Error& err);
  /// Clears the counters of an attempt.
  void reset();

  // Fields, read by the run once the pool has ended.
  const varndb::jobContext* jobContext = nullptr;  // set by the run before Add
  orvc::Resource Resource;          // the job's own copy
  orvc::Path path;                  // what the next attempt downloads
  int id = 0;                       // worker of the current attempt; log lines only
  std::int64_t inserts = 0;         // this attempt's; a finished paged job's total
  std::int64_t bytes = 0;           // stream bytes of a committed attempt
  bool lastpagejob = false;         // downloads page after page
  int primaryKeyColIndex = -1;      // the cursor field, or -1 for offset pages
  std::int64_t lastId = 0;          // the cursor: key of the last record inserted
  std::int64_t totalinserts = 0;    // inserts of the committed pages
  std::int64_t recordsSeen = 0;     // records received in this attempt
  Error fatal;                      // what ended the last attempt
  std::vector<Error> errors;        // this attempt's record errors; a finished paged job's all
  std::vector<Error> totalerrors;   // record errors of the committed pages

 private:
  void logLine(const std::string& message) const;
};

/// Records and bytes per second of an attempt, fractions cut off; both 0 for a
/// span of zero or less (an attempt too short to measure, or a clock set back).
struct Rates {
  std::int64_t records = 0;
  std::int64_t bytes = 0;
};
Rates perSecond(std::int64_t records, std::int64_t bytes, timeutil::Duration took);

/// A job that downloads the path in one go (the whole resource, a day or a period).
Job NewJob(const orvc::Resource& resource, orvc::Path path);
/// A job that pages from the offset on: by cursor when the resource has one
/// key field of type "long" or "integer", else by offset.
Job NewLastPageJob(std::int64_t offset, std::int64_t pageSize, const orvc::Resource& resource);
/// The jobs, in date order, that cover the days from first to last: periods of
/// `days` days, the last one shorter, or a single day where a step lands on
/// the last date.
std::vector<Job> NewDateJobs(int days, const timeutil::Time& first, const timeutil::Time& last,
                             const orvc::Resource& resource);

}  // namespace varndb
