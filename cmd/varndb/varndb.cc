/*
 * Implements the download command and its helpers. Run takes the start time rounded to the second,
 * opens the log file named after it, installs the interrupt watcher, calls run, then logs totals
 * and either prints the report (development builds) or mails it. run fetches the schema, opens the
 * target and drops every table in it, creates one table per selected resource, queues page, date
 * and whole-resource jobs, runs them through the pool and folds each job's outcome into a Report.
 * An interrupt travels from the signal handler through a pipe to a watcher thread, which logs one
 * line and ends the process with status 1.
 */
#include "cmd/varndb/varndb.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "cmd/varndb/database.h"
#include "cmd/varndb/job.h"
#include "pkg/log/log.h"
#include "pkg/pool/pool.h"
#include "pkg/strtext/strtext.h"
#include "varndb/build_config.h"

namespace varndb {

namespace {

// Defaults used when the configured value is zero or negative, e.g. PageSize 0 gives pages of
// 50000 records.
constexpr std::int64_t kDefaultPageSize = 50000;
constexpr std::int64_t kDefaultDaySize = 7;
constexpr std::int64_t kDefaultWorkers = 4;
// The retry limit and pause handed to the pool for every job.
constexpr int kRetryLimit = 5;
constexpr timeutil::Duration kRetryPause = std::chrono::seconds(30);

// Decided at compile time: in a development build Run prints the report to standard output and
// never mails.
constexpr bool kDevelopmentBuild = std::string_view(build::kBuildEnv) == "development";

// Takes a plain char, so unlike std::isspace it needs no cast to unsigned char for bytes above
// 127.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trims both ends; a text of only white space becomes empty, which toMap then leaves out.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Runs the action when the scope ends, however it ends.
template <class F>
class atExit {
 public:
  // Copying is deleted, so each action runs exactly once, from the destructor, on a normal return
  // and on an early one alike.
  explicit atExit(F f) : f_(std::move(f)) {}
  ~atExit() { f_(); }
  atExit(const atExit&) = delete;
  atExit& operator=(const atExit&) = delete;

 private:
  F f_;
};

// The interrupt notices: the signal handler writes one byte, the watcher reads it.
int interruptPipe[2] = {-1, -1};

// Calls only write, which may be used inside a signal handler; errno is saved and restored so the
// interrupted code never sees the handler's errno.
void onInterrupt(int) {
  const int saved = errno;
  const char b = 1;
  // Non-blocking: a burst of interrupts must never block the handler.
  [[maybe_unused]] ssize_t n = ::write(interruptPipe[1], &b, 1);
  errno = saved;
}

void interruptWatcher() {
  char b = 0;
  for (;;) {
    // Blocks until the handler writes a byte or the pipe fails.
    const ssize_t n = ::read(interruptPipe[0], &b, 1);
    if (n == 1) break;
    // A read cut short by another signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone; nothing can reach the watcher any more
  }
  // The line is logged before _exit, which skips atexit handlers and static destructors.
  log::Print("CTRL+C received, shutting down...");
  // At once: running jobs are abandoned, not committed or rolled back, and no
  // exit handler runs while workers are still busy.
  ::_exit(1);
}

}  // namespace

// Chosen at compile time; clang is tested first because clang also defines the GCC macros.
std::string runtimeName() {
#if defined(__clang__)
  return "clang";
#else
  return "gcc";
#endif
}

std::string runtimeVersion() {
#if defined(__clang__)
  return fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#else
  return fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
}

// For example "gcc/12.2.0".
std::string runtimeText() { return runtimeName() + "/" + runtimeVersion(); }

// substr(0, npos) takes the rest of the text as the last piece, so "a,,b," gives "a", "", "b", ""
// and no trimming is done.
std::vector<std::string> splitAll(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const size_t at = text.find(separator);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Pieces are trimmed and empty ones skipped; repeated names collapse into one set entry.
resourceMap toMap(std::string_view list) {
  resourceMap m;
  for (const std::string& piece : splitAll(list, ',')) {
    std::string_view name = trimSpace(piece);
    if (!name.empty()) m.add(std::string(name));
  }
  return m;
}

std::vector<orvc::Resource> filter(std::string_view include, std::string_view exclude,
                                   const std::vector<orvc::Resource>& resources) {
  // With both lists empty every resource is returned as given, without building the sets.
  if (include.empty() && exclude.empty()) return resources;
  const resourceMap in = toMap(include);
  const resourceMap out = toMap(exclude);
  std::vector<orvc::Resource> selected;
  for (const orvc::Resource& r : resources) {
    // Exclusion is checked first, so a resource named in both lists is left out.
    if (out.contains(r.Plural) || out.contains(r.Name)) continue;
    // An empty include set, including one from a list of only blanks and commas, lets every
    // resource that is not excluded through.
    if (!in.empty() && !in.contains(r.Plural) && !in.contains(r.Name)) continue;
    selected.push_back(r);
  }
  return selected;
}

// Adds one second when the fraction is at least 0.5 s, e.g. 13:05:09.5 becomes 13:05:10 and
// 23:59:59.7 on 31 December becomes midnight of the next year; the location is kept so the stamp
// stays in local time.
timeutil::Time roundToSecond(const timeutil::Time& t) {
  const std::int64_t sec = t.Unix() + (t.Nanosecond() >= 500'000'000 ? 1 : 0);
  return timeutil::Time::FromUnix(sec, 0, t.Location());
}

// Runs that start in the same rounded second get the same file name.
std::string logFileName(const timeutil::Time& start) {
  return "varndb-" + start.FormatFileStamp() + ".log";
}

std::string completionStatus(std::int64_t errors) {
  // Negative counts also read "successfully".
  if (errors <= 0) return "successfully";
  return fmt::format("with {} {}", errors, strtext::Pluralize(errors, "error", "errors"));
}

// call_once makes a second call do nothing; the pipe and the watcher exist before the handler is
// installed, so the handler never writes to a missing pipe.
void watchInterrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // O_CLOEXEC keeps both ends out of programs this process starts.
    if (::pipe2(interruptPipe, O_CLOEXEC) != 0) return;  // SIGINT keeps its default
    ::fcntl(interruptPipe[1], F_SETFL, ::fcntl(interruptPipe[1], F_GETFL) | O_NONBLOCK);
    std::thread(interruptWatcher).detach();
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by SIGINT in other threads resume instead of
    // failing with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
  });
}

std::unique_ptr<VarnDB> NewVarnDB(VarnDBConfig cfg, orvc::Client* client) {
  return std::make_unique<VarnDB>(std::move(cfg), client);
}

Error VarnDB::Run() {
  // The same rounded instant names the log file and becomes the report's start, and the duration
  // is taken between two rounded instants, so it is whole seconds.
  const timeutil::Time start = roundToSecond(timeutil::Time::Now());
  // A log file that cannot be opened ends the run here, before anything is logged, downloaded or
  // dropped.
  if (Error err = log::ToFileAndStdout(logFileName(start))) return err;
  // Lines go back to standard error when the run ends, which closes the file.
  atExit restore([] { log::ToStderr(); });

  log::Printf("VarnDB {} {} ({}-{} {})", build::kVersion, build::kBuildEnv, kOS, kArch,
              runtimeText());
  watchInterrupt();

  // A failure of run is returned unchanged: no totals are logged and no mail is sent.
  auto [report, err] = run();
  if (err) return err;

  report.SetStartedAt(start);
  report.Duration = roundToSecond(timeutil::Time::Now()).Sub(start);
  report.Host = cfg.Customer;

  // The error count is the failed jobs plus every record error of every resource.
  const std::int64_t errors =
      static_cast<std::int64_t>(report.JobErrors.size()) + report.TotalResourceErrorCount();
  log::Printf("Inserted {} records", report.RecordsCreated);
  log::Printf("Completed {} in {}.", completionStatus(errors),
              timeutil::FormatDuration(report.Duration));

  auto [body, bodyErr] = report.Body();
  if (bodyErr) return Errorf("Error preparing email: {}", bodyErr.Text());

  if constexpr (kDevelopmentBuild) {
    fmt::print(stdout, "{}\n\n{}", report.Subject(), body);
    std::fflush(stdout);
    return {};
  }

  // Without recipients nothing is printed to standard error and no mail is sent.
  if (!cfg.Recipients.empty()) {
    fmt::print(stderr, "Sending email to {}\n", cfg.Recipients);
    // SendEmail joins the list with "," again, so the relay gets the text as configured.
    const std::vector<std::string> recipients = splitAll(cfg.Recipients, ',');
    if (Error sendErr = client->SendEmail(recipients, report.Subject(), body))
      return Errorf("Error sending email: {}", sendErr.Text());
  }
  return {};
}

Result<Report> VarnDB::run() {
  if (!client->SchemaVersion.empty())
    log::Printf("Requesting schema version {}", client->SchemaVersion);
  auto [schema, schemaErr] = client->Schema();
  // Checked before the general test so an unsupported version gets its own message.
  if (schemaErr == orvc::SchemaVersionNotSupported)
    return {{}, Error::New("schema version is not supported by the server")};
  if (schemaErr) return {{}, Errorf("error downloading schema: {}", schemaErr.Text())};
  if (!schema->Version.empty()) log::Printf("Received schema version {}", schema->Version);

  auto [db, openErr] = openDatabase(cfg.Driver, cfg.DSN);
  if (openErr)
    return {{}, Errorf("Could not connect to {} database: {}", cfg.Driver, openErr.Text())};
  // The handle is closed last, on every way out; a failed close changes nothing.
  atExit closeDB([&db = db] { db->Close(); });

  log::Printf("Connected to local database with DSN {}", db->SanitizeDSN(cfg.DSN));

  log::Print("Dropping all tables");
  // Tables are dropped in the order the target lists them; the first DROP that fails ends the run
  // with its own error, leaving that table and the ones after it.
  auto [tables, tablesErr] = db->Tables();
  if (tablesErr) return {{}, tablesErr};
  for (const std::string& table : tables) {
    auto [res, dropErr] = db->Exec("DROP TABLE " + db->EscapeName(table));
    if (dropErr) return {{}, dropErr};
  }

  const resourceMap ignoreDates = toMap(cfg.ExcludeRetrievalByDate);
  const std::vector<orvc::Resource> resources = filter(cfg.Include, cfg.Exclude, schema->Resources);
  const std::int64_t pageSize = cfg.PageSize > 0 ? cfg.PageSize : kDefaultPageSize;
  // daySize is the length of each date window in days.
  const int daySize = static_cast<int>(cfg.DaySize > 0 ? cfg.DaySize : kDefaultDaySize);

  std::vector<Job> pageJobs, dateJobs, wholeJobs;
  for (const orvc::Resource& r : resources) {
    log::Printf("Creating table {} for resource {}", r.Table, r.Name);
    // The table is created even when the resource gets no jobs, e.g. when Begin lies after End.
    auto [res, createErr] = db->Exec(createTableSQL(*db, r));
    if (createErr) return {{}, createErr};

    // A resource with date support that is not excluded from date retrieval by Plural or Name gets
    // one job per date window between Begin and End; otherwise a paged resource gets one job
    // starting at offset 0, and any other resource one "data" job.
    if (r.Supports("date") && !ignoreDates.contains(r.Plural) && !ignoreDates.contains(r.Name)) {
      for (Job& j : NewDateJobs(daySize, cfg.Begin, cfg.End, r)) dateJobs.push_back(std::move(j));
    } else if (r.Supports("pagination")) {
      pageJobs.push_back(NewLastPageJob(0, pageSize, r));
    } else {
      wholeJobs.push_back(NewJob(r, "data"));
    }
  }

  // The queue: pages first, then dates, then whole resources. The vector is
  // complete before the pool takes references into it.
  std::vector<Job> jobs = std::move(pageJobs);
  for (Job& j : dateJobs) jobs.push_back(std::move(j));
  for (Job& j : wholeJobs) jobs.push_back(std::move(j));

  // Zero or negative falls back to 4 workers.
  const int workers = static_cast<int>(cfg.Workers > 0 ? cfg.Workers : kDefaultWorkers);
  log::Printf("Starting {} workers ({} threads) for {} jobs", workers, threadsInForce(),
              jobs.size());

  // ctx lives on this frame; Work returns before run reads the jobs again, so the pointer each job
  // keeps is in use only while ctx exists.
  const jobContext ctx{client, db.get(), cfg.Timezone};
  auto workPool = pool::New(workers, kRetryLimit, kRetryPause);
  for (Job& j : jobs) {
    j.jobContext = &ctx;
    // The pool holds references into jobs, so the vector must not grow or move from here on.
    workPool->Add(j);
  }
  // Blocks until every job has finished or been given up.
  workPool->Work();

  Report report = NewReport();
  report.TotalJobs = static_cast<std::int64_t>(jobs.size());
  for (const Job& j : jobs) {
    // A job the pool gave up counts only what its committed pages hold, and
    // the record errors of those pages and of the attempt that failed.
    if (j.fatal) {
      report.JobError(j.Resource.Name, j.path, j.fatal);
      for (const Error& e : j.totalerrors) report.ResourceError(j.Resource.Name, e);
    }
    for (const Error& e : j.errors) report.ResourceError(j.Resource.Name, e);
    // A job the pool gave up counts totalinserts, a finished one its inserts.
    report.RecordsCreated += j.fatal ? j.totalinserts : j.inserts;
  }

  report.Config.Start = cfg.Begin.FormatDate();
  report.Config.End = cfg.End.FormatDate();
  report.Config.Include = cfg.Include;
  report.Config.Exclude = cfg.Exclude;
  report.Config.SchemaVersion = schema->Version;
  // The thread count reported is the one in force, as logged at the start of the pool.
  report.Config.Threads = threadsInForce();
  return {std::move(report), {}};
}

}  // namespace varndb
