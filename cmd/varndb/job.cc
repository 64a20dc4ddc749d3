#include "cmd/varndb/job.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/orvc/record_parser.h"
#include "pkg/strtext/strtext.h"

namespace varndb {

Result<size_t> CountReader::Read(std::span<char> buf) {
  Result<size_t> r = r_.Read(buf);
  N += static_cast<std::int64_t>(r.value);
  return r;
}

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// The runs of decimal digits in a text, in order.
std::vector<std::string_view> digitRuns(std::string_view s) {
  std::vector<std::string_view> runs;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    runs.push_back(s.substr(i, j - i));
    i = j;
  }
  return runs;
}

// The n-th run of digits of the path as a number; none when it is missing or
// beyond the 64-bit range.
std::optional<std::int64_t> pathNumber(const std::vector<std::string_view>& runs, size_t n) {
  if (n >= runs.size()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(runs[n].data(), runs[n].data() + runs[n].size(), v);
  if (ec != std::errc() || end != runs[n].data() + runs[n].size()) return std::nullopt;
  return v;
}

// The page size of a page path, or the largest 64-bit integer when it cannot
// be read.
std::int64_t pageSizeOf(const orvc::Path& path) {
  return pathNumber(digitRuns(path), 1).value_or(kMaxInt64);
}

}  // namespace

Rates perSecond(std::int64_t records, std::int64_t bytes, timeutil::Duration took) {
  // A clock set back, or an attempt too short to measure, has no rate.
  if (took <= timeutil::Duration::zero()) return {};
  const double seconds = std::chrono::duration<double>(took).count();
  return {static_cast<std::int64_t>(static_cast<double>(records) / seconds),
          static_cast<std::int64_t>(static_cast<double>(bytes) / seconds)};
}

void Job::logLine(const std::string& message) const {
  log::Printf("[{}:{}] {}", id, Resource.Name, message);
}

void Job::e(const Error& err) {
  errors.push_back(err);
  logf("Error: {}", err.Text());
}

void Job::reset() {
  inserts = 0;
  recordsSeen = 0;
  bytes = 0;
  fatal = Error();
  errors.clear();
}

pool::Result Job::Run(int worker) {
  using namespace std::chrono;
  reset();
  id = worker;
  const auto start = floor<milliseconds>(system_clock::now());
  logf("Downloading and inserting {}/{}", Resource.Plural, path);

  // A finished paged job's inserts are its total; the line shows the page's own.
  const std::int64_t committedBefore = totalinserts;
  auto [result, err] = run();
  fatal = err;
  if (err) {
    logf("Error: {}", err.Text());
    return result;
  }
  const auto end = round<milliseconds>(system_clock::now());
  const timeutil::Duration took = end - start;
  const std::int64_t count = lastpagejob ? totalinserts - committedBefore : inserts;
  const Rates rates = perSecond(count, bytes, took);
  logf("Processed {} records in {} ({} records/sec, {}/sec)", count, timeutil::FormatDuration(took),
       rates.records, strtext::Bytes(rates.bytes));
  return result;
}

std::pair<pool::Result, Error> Job::run() {
  Database& db = *jobContext->db;
  auto [tx, err] = db.Begin();
  if (err) return {pool::Failed, err};
  // From here on tx rolls back on every way out unless it was committed.

  auto [stmt, prepErr] = tx.Prepare(insertSQL(db, Resource));
  if (prepErr) return {pool::Failed, prepErr};

  auto [stream, openErr] = jobContext->c->OpenStream(Resource, path);
  if (openErr) return {pool::RetryAfterPause, openErr};

  // The cursor moves only with a committed page: an attempt that fails puts
  // it back, so that no key of rolled-back records is ever continued from.
  const std::int64_t committedLastId = lastId;
  struct CursorGuard {
    std::int64_t& id;
    std::int64_t saved;
    bool keep = false;
    ~CursorGuard() {
      if (!keep) id = saved;
    }
  } cursor{lastId, committedLastId};

  CountReader counter(*stream);
  // The dialect's check runs on the parser's thread, beside the inserts of
  // the records before; its findings follow each record's conversion errors.
  auto check = [&db](const orvc::Resource& resource, orvc::Object& object) {
    for (Error& found : db.Validate(resource, object)) object.Errors.push_back(std::move(found));
  };
  auto parse = orvc::ParseObjectStream(counter, jobContext->timezone, Resource, check);
  const bool cursorPages = lastpagejob && primaryKeyColIndex != -1;
  for (orvc::Object& object : parse.Objects()) {
    ++recordsSeen;
    for (const Error& found : object.Errors) e(found);
    auto [res, insertErr] = stmt.Exec(object.Values);
    if (insertErr) {
      // Only a refusal of this record's values is the record's own error.
      // Any other failure (busy, locked, killed, full, a lost connection, an
      // unknown code) says nothing about the record and would meet the next
      // ones too: the attempt ends and rolls back, and the pool tries the
      // same path again after the pause, as after a broken download. The same
      // when the engine ended the transaction with the failure, so that the
      // page would go on outside any transaction.
      if (!tx.Active() || !sqldb::IsRecordError(insertErr)) return {pool::RetryAfterPause, insertErr};
      e(insertErr);
      continue;
    }
    if (cursorPages && primaryKeyColIndex < static_cast<int>(object.Values.size())) {
      const orvc::FieldValue& key = object.Values[primaryKeyColIndex];
      // A null key (a target may accept one) gives no position to continue from.
      if (key.Kind() == sqldb::ValueKind::Int64) {
        lastId = key.AsInt64();
      } else if (key.Kind() == sqldb::ValueKind::Int32) {
        lastId = key.AsInt32();
      }
    }
    ++inserts;
  }
  if (Error parseErr = parse.Wait()) return {pool::RetryAfterPause, parseErr};

  // A full cursor page that did not move the cursor would be asked for again
  // and again; give the job up instead, keeping the pages committed before.
  if (cursorPages) {
    const std::int64_t size = pageSizeOf(path);
    if (recordsSeen == size && orvc::CursorPage(lastId, size) == path) {
      return {pool::Failed,
              Errorf("cursor did not advance: no record of the full page {} moved it", path)};
    }
  }

  if (Error commitErr = tx.Commit()) return {pool::Failed, commitErr};
  cursor.keep = true;
  bytes = counter.N;
  return {paginate() ? pool::Continue : pool::Done, Error()};
}

bool Job::paginate() {
  if (!lastpagejob) return false;
  totalinserts += inserts;
  totalerrors.insert(totalerrors.end(), errors.begin(), errors.end());

  const std::vector<std::string_view> runs = digitRuns(path);
  std::optional<std::int64_t> offset = pathNumber(runs, 0);
  if (!offset) logf("unable to get offset, should not happen");
  std::optional<std::int64_t> size = pathNumber(runs, 1);
  if (!size) logf("unable to get pagesize, should not happen");
  const std::int64_t o = offset.value_or(kMaxInt64);
  const std::int64_t s = size.value_or(kMaxInt64);

  if (primaryKeyColIndex == -1) {
    // Wraps instead of overflowing when a number could not be read.
    path = orvc::Page(static_cast<std::int64_t>(static_cast<std::uint64_t>(o) +
                                                static_cast<std::uint64_t>(s)),
                      s);
  } else {
    path = orvc::CursorPage(lastId, s);
  }
  if (recordsSeen == s) return true;
  inserts = totalinserts;
  errors = totalerrors;
  return false;
}

Job NewJob(const orvc::Resource& resource, orvc::Path path) {
  Job j;
  j.Resource = resource;
  j.path = std::move(path);
  return j;
}

Job NewLastPageJob(std::int64_t offset, std::int64_t pageSize, const orvc::Resource& resource) {
  int key = resource.GetFirstKeyFieldIndex();
  if (resource.KeyFields.size() > 1) key = -1;
  if (key != -1) {
    const std::string& type = resource.Fields[key].Type;
    if (type != "long" && type != "integer") key = -1;
  }
  Job j;
  j.Resource = resource;
  j.path = key != -1 ? orvc::CursorPage(offset, pageSize) : orvc::Page(offset, pageSize);
  j.lastpagejob = true;
  j.primaryKeyColIndex = key;
  return j;
}

std::vector<Job> NewDateJobs(int days, const timeutil::Time& first, const timeutil::Time& last,
                             const orvc::Resource& resource) {
  // The run passes at least 1; fewer would never reach the last date.
  if (days < 1) days = 1;
  std::vector<Job> jobs;
  timeutil::Time day = first;
  while (!day.After(last)) {
    if (day.Equal(last)) {
      jobs.push_back(NewJob(resource, orvc::Day(day)));
      break;
    }
    timeutil::Time end = day.AddDate(0, 0, days - 1);
    if (!end.Before(last)) end = last;
    jobs.push_back(NewJob(resource, orvc::Period(day, end)));
    day = day.AddDate(0, 0, days);
  }
  return jobs;
}

}  // namespace varndb
