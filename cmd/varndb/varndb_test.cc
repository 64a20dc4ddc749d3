/*
 * Tests the download command: its pure helpers, run and Run, against a fake export service served
 * over TLS by a loopback server, with SQLite targets and one MySQL target. Service wires the fake
 * service, its server and a client holding a certificate from the shared fixture CA; Target opens
 * its own handle on the SQLite file to seed and inspect it. InTempDir, FdCapture and ShortPause
 * each change process-wide state (working directory, a standard descriptor, the pool's pause) for
 * the life of an object and restore it afterwards. RunPlanTest calls run directly with the log
 * captured; RunTest calls Run in a temporary working directory with standard output and error
 * redirected. The interrupt test runs this program again as a child, where a global test
 * environment performs an interrupted run before any test.
 */
#include "cmd/varndb/varndb.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/varndb/database.h"
#include "cmd/varndb/test_child.h"
#include "pkg/log/log.h"
#include "pkg/orvc/client.h"
#include "pkg/pool/pool.h"
#include "pkg/sqldb/db.h"
#include "pkg/sqldb/test_env.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/server.h"
#include "varndb/build_config.h"


namespace varndb {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The path prefix in the client's base URL; RecordRequests strips it from each request path.
constexpr char kPrefix[] = "/orvane-connect";
// Becomes the Customer of each configuration and appears in the mail body after "Omgeving: ".
constexpr char kCustomer[] = "https://klant.example.org";

// ---------------------------------------------------------------------------
// Fixtures: the export service over TLS, files, working directories, outputs.

const fakes::FixtureCA& CA() {
  // Created on the first call and shared by every Service; release hands the object to a static
  // pointer that lives until the process ends.
  static const fakes::FixtureCA* ca = [] {
    auto [created, err] = fakes::FixtureCA::Create();
    if (err) {
      ADD_FAILURE() << err.Text();
      return static_cast<fakes::FixtureCA*>(nullptr);
    }
    return created.release();
  }();
  return *ca;
}

// The fake export service on its own loopback server, and a certified client.
struct Service {
  // A server that fails to start records a failure and leaves server and client empty, which
  // InterruptedChild checks.
  explicit Service(fakes::DataSetOptions opts = {}) : exportService(opts) {
    fakes::ServerOptions o;
    o.ca = &CA();
    auto [started, err] = fakes::Server::Start(o);
    if (err) {
      ADD_FAILURE() << err.Text();
      return;
    }
    server = std::move(started);
    exportService.MountOn(*server);
    // The client certificate comes from the same CA whose PEM the client trusts, so both sides of
    // the TLS connection check out.
    auto [cert, cerr] = CA().IssueClient("customer-1");
    EXPECT_FALSE(cerr) << cerr.Text();
    http::Options t = orvc::TransportOptions("");
    t.caPEM = CA().CertPEM();
    client = std::make_unique<orvc::Client>(server->BaseURL() + kPrefix, "VarnDB/test", t);
    client->WithCertificate({cert.certPEM, cert.keyPEM});
  }

  // The resource paths asked for ("/plural/path"), in the order received.
  std::vector<std::string> RecordRequests() const {
    std::vector<std::string> out;
    for (const fakes::Call& c : server->Requests()) {
      // Only GET requests under the prefix; the schema and version calls are dropped so the list
      // holds just record downloads.
      if (c.method != "GET" || !c.path.starts_with(kPrefix)) continue;
      const std::string rest = c.path.substr(std::string_view(kPrefix).size());
      if (rest == "/schema" || rest == "/version") continue;
      out.push_back(rest);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the server stops before the service it calls is
  // gone.
  fakes::ExportService exportService;  // outlives the server that calls it
  std::unique_ptr<fakes::Server> server;
  std::unique_ptr<orvc::Client> client;
};

// A fault that answers with the given HTTP status.
fakes::Fault StatusFault(int status) {
  fakes::Fault f;
  f.status = status;
  return f;
}

// One resource of a schema of the test's own.
struct SchemaEntry {
  std::string name, plural, table;
  std::vector<std::string> capabilities;
};

// The "/schema" body for the entries: fields id (integer) and n (integer), no key,
// so paged resources page by offset.
std::string SchemaBody(const std::vector<SchemaEntry>& entries,
                       const std::string& version = "2.0") {
  std::string out;
  for (const SchemaEntry& e : entries) {
    std::string caps;
    for (const std::string& c : e.capabilities) caps += (caps.empty() ? "\"" : ",\"") + c + "\"";
    out += "{\"version\":\"" + version + "\",\"name\":\"" + e.name + "\",\"table\":\"" + e.table +
           "\",\"plural\":\"" + e.plural + "\",\"count\":0,\"capabilities\":[" + caps +
           "],\"structure\":[{\"name\":\"id\",\"type\":\"integer\"},{\"name\":\"n\",\"type\":"
           "\"integer\"}],\"keys\":[]}\n";
  }
  return out;
}

timeutil::Time Day(int y, int m, int d) {
  return timeutil::Time::Date(y, m, d, 0, 0, 0, 0, timeutil::Zone::UTC());
}

// A quarter from 2024-01-01 to 2024-03-31, two workers and pages of 100 records.
VarnDBConfig Config(const std::string& dsn) {
  VarnDBConfig c;
  c.Customer = kCustomer;
  c.Driver = "sqlite3";
  c.DSN = dsn;
  c.Begin = Day(2024, 1, 1);
  c.End = Day(2024, 3, 31);
  c.Workers = 2;
  c.PageSize = 100;
  return c;
}

// A SQLite file read and written beside the run.
class Target {
 public:
  explicit Target(const std::string& file) : file_(file) {
    auto [db, err] = sqldb::DB::Open("sqlite3", file);
    EXPECT_FALSE(err) << err.Text();
    db_ = db;
  }
  void Exec(const std::string& sql) {
    auto [res, err] = db_.Exec(sql);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
  }
  std::vector<std::string> Tables() {
    return Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  }
  std::int64_t Count(const std::string& table) {
    auto c = Column("SELECT COUNT(*) FROM \"" + table + "\"");
    // The table name is quoted; -1 means the query did not give exactly one row.
    return c.size() == 1 ? std::stoll(c[0]) : -1;
  }
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto [rows, err] = db_.Query(sql);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    if (err) return out;
    while (rows.Next()) out.push_back(sqldb::String(rows.Get(0)));
    EXPECT_FALSE(rows.Err()) << rows.Err().Text();
    return out;
  }

 private:
  std::string file_;
  sqldb::DB db_;
};

// Makes a fresh temporary directory the working directory, and restores the
// previous one at the end.
class InTempDir {
 public:
  // The previous directory is saved before switching; the destructor restores it with an
  // error_code so a failure there cannot throw from a destructor.
  InTempDir() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~InTempDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  sqldb::testenv::TempDir dir_;
  std::filesystem::path previous_;
};

// What a standard descriptor (1 or 2) receives until Stop.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    // Buffered stdio output is flushed first so earlier text is not captured.
    std::fflush(nullptr);
    char tmpl[] = "/tmp/varndb-capture.XXXXXX";
    file_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
    // The original descriptor is saved before dup2 points fd at the file.
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() { Stop(); }
  std::string Stop() {
    // A second call returns the stored text, so the destructor after an explicit Stop does nothing
    // more.
    if (saved_ < 0) return text_;
    // Flushed before restoring so buffered stdio output still lands in the file.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    ::close(file_);
    return text_;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The messages of log lines, time stamps ("YYYY/MM/DD HH:MM:SS ") removed.
// Other lines fail the test, or are skipped when they may be there.
std::vector<std::string> Messages(const std::string& text, bool othersAllowed = false) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Lines without a time stamp fail the test unless othersAllowed, as in the child's output
    // where the test program writes its own lines.
    if (!std::regex_search(line, stamp)) {
      EXPECT_TRUE(othersAllowed) << line;
      continue;
    }
    out.push_back(std::regex_replace(line, stamp, ""));
  }
  return out;
}

// The log files in the directory.
std::vector<std::string> LogFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Sorted, so with one file back() and [0] are the same.
    if (name.starts_with("varndb-") && name.ends_with(".log")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The pool's pause shortened to a millisecond, for the life of the object.
class ShortPause {
 public:
  // Replaces pool::sleep with a 1 ms sleep and puts the saved function back on destruction.
  ShortPause() : saved_(pool::sleep) {
    pool::sleep = [](timeutil::Duration) { std::this_thread::sleep_for(1ms); };
  }
  ~ShortPause() { pool::sleep = saved_; }

 private:
  std::function<void(timeutil::Duration)> saved_;
};

// ---------------------------------------------------------------------------
// The pure helpers.

TEST(VarnDBHelpersTest, ToMapTrimsAndDropsEmptyNames) {
  struct Case {
    const char* list;
    std::vector<std::string> in, out;
    size_t size;
  };
  // Each case lists names that must match and names that must not: matching is exact and
  // case-sensitive, inner spaces stay ("a b"), and a list of blanks and commas gives an empty set.
  const Case cases[] = {
      {"persons, Employee",
       {"persons", "Employee"},
       {"employee", " Employee", "persons, Employee"},
       2},
      {"", {}, {""}, 0},
      {" , ,\t,", {}, {"", " "}, 0},
      {" a b ,a", {"a b", "a"}, {"b"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const resourceMap m = toMap(c.list);
    EXPECT_EQ(m.size(), c.size);
    for (const auto& name : c.in) EXPECT_TRUE(m.contains(name)) << name;
    for (const auto& name : c.out) EXPECT_FALSE(m.contains(name)) << name;
  }
}

TEST(VarnDBHelpersTest, FilterSelectsByPluralOrNameAndExclusionWins) {
  auto res = [](std::string name, std::string plural) {
    orvc::Resource r;
    r.Name = std::move(name);
    r.Plural = std::move(plural);
    return r;
  };
  const std::vector<orvc::Resource> all = {res("person", "persons"), res("Employee", "employees"),
                                           res("project", "projects")};
  struct Case {
    const char* name;
    const char* include;
    const char* exclude;
    std::vector<std::string> selected;  // plurals
  };
  // Names match by Plural or Name, exclusion wins, letter case matters, and a list of only
  // separators includes everything.
  const Case cases[] = {
      {"both empty: all, in order", "", "", {"persons", "employees", "projects"}},
      {"by plural and by name", "projects, Employee", "", {"employees", "projects"}},
      {"exclusion by the singular wins", "persons", "person", {}},
      {"blanks and commas only include everything", " , ,", "project", {"persons", "employees"}},
      {"letter case matters", "Persons,employee", "", {}},
      {"exclude by plural", "", "employees", {"persons", "projects"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> plurals;
    for (const auto& r : filter(c.include, c.exclude, all)) plurals.push_back(r.Plural);
    EXPECT_EQ(plurals, c.selected);
  }
}

TEST(VarnDBHelpersTest, SplitAllKeepsBlanksAndEmptyPieces) {
  // No trimming: the blank after each comma stays, and a trailing comma gives an empty last piece.
  EXPECT_THAT(splitAll("a@x.nl, b@y.nl,", ','), ElementsAre("a@x.nl", " b@y.nl", ""));
  EXPECT_THAT(splitAll("", ','), ElementsAre(""));
  EXPECT_THAT(splitAll(",", ','), ElementsAre("", ""));
  EXPECT_THAT(splitAll("one", ','), ElementsAre("one"));
}

TEST(VarnDBHelpersTest, LogFileNameTakesTheStartToTheNearestSecond) {
  const timeutil::Zone cet = timeutil::Zone::Fixed("CET", 3600);
  struct Case {
    timeutil::Time t;
    const char* name;
    const char* clock;
  };
  // 499,999,999 ns rounds down, 500,000,000 up, and 23:59:59.7 on 31 December carries into the
  // next year; the zone stays CET throughout.
  const Case cases[] = {
      {timeutil::Time::Date(2024, 1, 31, 13, 5, 9, 0, cet), "varndb-2024-01-31_13-05-09.log",
       "13:05:09"},
      {timeutil::Time::Date(2024, 1, 31, 13, 5, 9, 499'999'999, cet),
       "varndb-2024-01-31_13-05-09.log", "13:05:09"},
      {timeutil::Time::Date(2024, 1, 31, 13, 5, 9, 500'000'000, cet),
       "varndb-2024-01-31_13-05-10.log", "13:05:10"},
      {timeutil::Time::Date(2024, 12, 31, 23, 59, 59, 700'000'000, cet),
       "varndb-2025-01-01_00-00-00.log", "00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const timeutil::Time r = roundToSecond(c.t);
    EXPECT_EQ(logFileName(r), c.name);
    EXPECT_EQ(r.Nanosecond(), 0);
    EXPECT_EQ(r.Location(), cet);
    Report report;
    report.SetStartedAt(r);
    EXPECT_THAT(report.StartedAt, ::testing::EndsWith(c.clock));
  }
}

TEST(VarnDBHelpersTest, CompletionStatusCountsErrors) {
  EXPECT_EQ(completionStatus(0), "successfully");
  EXPECT_EQ(completionStatus(-1), "successfully");
  EXPECT_EQ(completionStatus(1), "with 1 error");
  EXPECT_EQ(completionStatus(2), "with 2 errors");
}

TEST(VarnDBHelpersTest, RuntimeTextIsNameSlashVersion) {
  EXPECT_EQ(runtimeText(), runtimeName() + "/" + runtimeVersion());
  // The version is three dotted numbers, e.g. "12.2.0".
  EXPECT_TRUE(std::regex_match(runtimeVersion(), std::regex(R"(\d+\.\d+\.\d+)")))
      << runtimeVersion();
}

// ---------------------------------------------------------------------------
// run: tables, plans and the report, against the fake service and SQLite.

class RunPlanTest : public ::testing::Test {
 protected:
  // Serves a schema of the test's own, every listed path with the body.
  void Serve(const std::vector<SchemaEntry>& entries,
             const std::vector<std::pair<std::string, std::string>>& bodies) {
    svc_.exportService.SetBody("/schema", SchemaBody(entries));
    for (const auto& [path, body] : bodies) svc_.exportService.SetBody(path, body);
  }

  // A fresh target holding a stale table.
  VarnDBConfig FreshTarget() {
    // Each call makes a new file (t1.db, t2.db, ...) so cases never share a target; the seeded
    // stale table shows that run drops what it finds.
    file_ = dir_.path() + "/t" + std::to_string(++n_) + ".db";
    Target(file_).Exec("CREATE TABLE stale (x INTEGER)");
    return Config(file_);
  }

  Result<Report> RunWith(const VarnDBConfig& cfg) { return RunWith(svc_, cfg); }
  Result<Report> RunWith(Service& svc, const VarnDBConfig& cfg) {
    // Requests are cleared so RecordRequests shows only this run's downloads.
    svc.server->ClearRequests();
    std::ostringstream out;
    Result<Report> r;
    {
      // The capture is scoped so lines_ holds only this run's lines; run is called directly, so no
      // log file is written and no mail is sent.
      log::Capture capture(out);
      r = NewVarnDB(cfg, svc.client.get())->run();
    }
    lines_ = Messages(out.str());
    return r;
  }

  Service svc_;
  ShortPause pause_;
  sqldb::testenv::TempDir dir_;
  std::string file_;
  int n_ = 0;
  std::vector<std::string> lines_;
};

// PageSize 0 gives "0...50000" paths, DaySize -1 gives 7-day windows, and End on 15 January gives
// three date jobs; two page jobs, three date jobs and one whole job make 6, of which two bodies
// hold one record each.
TEST_F(RunPlanTest, QueueIsPagesThenDatesThenWholeResourcesWithDefaultSizes) {
  Serve({{"d", "ds", "ds", {"date"}},
         {"p1", "p1s", "p1s", {"pagination"}},
         {"w", "ws", "ws", {}},
         {"p2", "p2s", "p2s", {"pagination"}}},
        {{"/p1s/0...50000", "{\"id\":1,\"n\":1}\n"},
         {"/p2s/0...50000", ""},
         {"/ds/2024-01-01...2024-01-07", ""},
         {"/ds/2024-01-08...2024-01-14", "{\"id\":2,\"n\":2}\n"},
         {"/ds/2024-01-15", ""},
         {"/ws/data", ""}});
  struct Case {
    std::int64_t workers;
    int shown;
  };
  // Workers 0 and -3 both fall back to 4 in the logged line.
  for (const Case c : {Case{1, 1}, Case{0, 4}, Case{-3, 4}}) {
    SCOPED_TRACE(c.workers);
    VarnDBConfig cfg = FreshTarget();
    cfg.Workers = c.workers;
    cfg.PageSize = 0;
    cfg.DaySize = -1;
    cfg.End = Day(2024, 1, 15);
    auto [report, err] = RunWith(cfg);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(report.TotalJobs, 6);
    EXPECT_EQ(report.RecordsCreated, 2);
    EXPECT_TRUE(Contains(lines_, fmt::format("Starting {} workers ({} threads) for 6 jobs", c.shown,
                                             threadsInForce())));
    std::vector<std::string> paths = svc_.RecordRequests();
    const std::vector<std::string> queue = {"/p1s/0...50000",
                                            "/p2s/0...50000",
                                            "/ds/2024-01-01...2024-01-07",
                                            "/ds/2024-01-08...2024-01-14",
                                            "/ds/2024-01-15",
                                            "/ws/data"};
    // With one worker the requests follow the queue exactly; with more, only the set of requests
    // is compared.
    if (c.workers == 1) {
      EXPECT_EQ(paths, queue);
    } else {
      std::sort(paths.begin(), paths.end());
      std::vector<std::string> sorted = queue;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(paths, sorted);
    }
    // The stale table is gone and the four new ones are listed by name.
    EXPECT_THAT(Target(file_).Tables(), ElementsAre("ds", "p1s", "p2s", "ws"));
  }
}

TEST_F(RunPlanTest, ListsSelectResourcesAndDateRetrievalCanBeSwitchedOff) {
  Serve({{"person", "persons", "persons", {"date", "pagination"}},
         {"Employee", "employees", "employees", {"pagination"}},
         {"project", "projects", "projects", {"date"}},
         {"note", "notes", "notes", {}}},
        {{"/persons/2024-01-01", ""},
         {"/persons/0...100", ""},
         {"/employees/0...100", ""},
         {"/projects/2024-01-01", ""},
         {"/projects/data", ""},
         {"/notes/data", ""}});
  struct Case {
    const char* name;
    const char* include;
    const char* exclude;
    const char* noDates;
    timeutil::Time begin;
    std::vector<std::string> tables;
    std::vector<std::string> requests;
  };
  const timeutil::Time jan1 = Day(2024, 1, 1), jan2 = Day(2024, 1, 2);
  // person has both capabilities and is fetched by date unless date retrieval is off for it;
  // project, date-only, falls back to a "data" job when switched off; Begin after End still
  // creates the table but queues no job.
  const Case cases[] = {
      {"include by plural and name",
       "persons, Employee",
       "",
       "",
       jan1,
       {"employees", "persons"},
       {"/employees/0...100", "/persons/2024-01-01"}},
      {"including and excluding the same resource", "persons", "person", "", jan1, {}, {}},
      {"date retrieval off by name and by plural",
       "",
       "notes",
       "person, projects",
       jan1,
       {"employees", "persons", "projects"},
       {"/persons/0...100", "/employees/0...100", "/projects/data"}},
      {"begin after end: a table without jobs", "persons", "", "", jan2, {"persons"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VarnDBConfig cfg = FreshTarget();
    cfg.Workers = 1;
    cfg.Include = c.include;
    cfg.Exclude = c.exclude;
    cfg.ExcludeRetrievalByDate = c.noDates;
    cfg.Begin = c.begin;
    cfg.End = jan1;
    auto [report, err] = RunWith(cfg);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Target(file_).Tables(), c.tables);  // "stale" is gone in every case
    EXPECT_EQ(svc_.RecordRequests(), c.requests);
    EXPECT_EQ(report.TotalJobs, static_cast<std::int64_t>(c.requests.size()));
    EXPECT_TRUE(Contains(lines_, fmt::format("Starting 1 workers ({} threads) for {} jobs",
                                             threadsInForce(), c.requests.size())));
    EXPECT_EQ(report.Config.Include, c.include);
    EXPECT_EQ(report.Config.Exclude, c.exclude);
    EXPECT_EQ(report.Config.Start, c.begin.FormatDate());
    EXPECT_EQ(report.Config.End, "2024-01-01");
    EXPECT_EQ(report.Config.SchemaVersion, "2.0");
  }
}

TEST_F(RunPlanTest, GivenUpJobsCountOnlyWhatTheyCommitted) {
  auto good = [](int id) { return fmt::format("{{\"id\":{},\"n\":{}}}\n", id, id); };
  auto bad = [](int id, const char* n) {
    return fmt::format("{{\"id\":{},\"n\":\"{}\"}}\n", id, n);
  };
  const std::string broken = "{\"id\":99,\"n\":\n";
  // With page size 2 each of the first three pages holds one good and one bad record; the fourth
  // ends in broken JSON, so the page job fails after three committed pages, and the whole job
  // fails on its broken line.
  Serve({{"page", "pages", "pages", {"pagination"}}, {"whole", "wholes", "wholes", {}}},
        {{"/pages/0...2", good(1) + bad(2, "x1")},
         {"/pages/2...2", good(3) + bad(4, "x2")},
         {"/pages/4...2", good(5) + bad(6, "x3")},
         {"/pages/6...2", bad(7, "x4") + broken},
         {"/wholes/data", good(8) + bad(9, "w1") + broken}});
  VarnDBConfig cfg = FreshTarget();
  cfg.Workers = 1;
  cfg.PageSize = 2;
  auto [report, err] = RunWith(cfg);
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(report.TotalJobs, 2);
  ASSERT_EQ(report.JobErrors.size(), 2u);
  EXPECT_EQ(report.JobErrors[0].Resource, "page");
  // The job error names the path of the page that failed.
  EXPECT_EQ(report.JobErrors[0].Path, "6...2");  // the page that failed last
  EXPECT_EQ(report.JobErrors[1].Resource, "whole");
  EXPECT_EQ(report.JobErrors[1].Path, "data");
  EXPECT_EQ(report.RecordsCreated, 3);  // the good record of each committed page
  Target target(file_);
  EXPECT_EQ(target.Count("pages"), 3);
  // The whole job commits nothing, so its good record is not counted.
  EXPECT_EQ(target.Count("wholes"), 0);
  // Every attempt tried the pages again: the given-up page six times.
  const std::vector<std::string> requests = svc_.RecordRequests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/pages/6...2"), 6);

  // The record errors: those of the three committed pages in page order, then
  // those of the last failed attempt.
  auto errorsOf = [](const std::string& resource, const std::string& value) {
    return std::vector<std::string>{
        fmt::format("could not convert {} to integer ({}.n#string): parsing \"{}\": invalid syntax",
                    value, resource, value),
        fmt::format("validation error for {} object. Expected 2 fields, but was 1", resource),
        "expected 2 arguments, got 1"};
  };
  std::vector<std::string> pageErrors;
  for (const char* v : {"x1", "x2", "x3", "x4"})
    for (const std::string& e : errorsOf("page", v)) pageErrors.push_back(e);
  ASSERT_EQ(report.ResourceErrors.size(), 2u);
  EXPECT_EQ(report.ResourceErrors[0].Resource, "page");
  EXPECT_EQ(report.ResourceErrors[0].Errors, pageErrors);
  EXPECT_EQ(report.ResourceErrors[1].Resource, "whole");
  EXPECT_EQ(report.ResourceErrors[1].Errors, errorsOf("whole", "w1"));
  EXPECT_EQ(report.JobErrors[0].Error, "invalid JSON at offset 32: unexpected end of input");
}

TEST_F(RunPlanTest, FailuresEndTheRunWithTheirError) {
  // Two resources on one table: the second CREATE TABLE fails with "already exists".
  const std::string oneResource = SchemaBody({{"a", "as", "as", {}}});
  const std::string twoOnOneTable = SchemaBody({{"a", "as", "dup", {}}, {"b", "bs", "dup", {}}});
  struct Case {
    const char* name;
    std::function<void(Service&, VarnDBConfig&)> setup;
    std::function<void(const std::string&)> check;
    std::vector<std::string> tables;  // left in the target
  };
  const Case cases[] = {
      {"schema version not served (412)",
       [](Service& s, VarnDBConfig&) { s.client->SchemaVersion = "0.9-unknown"; },
       [&](const std::string& e) {
         EXPECT_EQ(e, "schema version is not supported by the server");
         EXPECT_TRUE(Contains(lines_, "Requesting schema version 0.9-unknown"));
       },
       {"stale"}},
      {"schema request fails",
       [](Service& s, VarnDBConfig&) {
         s.server->SetFault(std::string(kPrefix) + "/schema", StatusFault(500));
       },
       [](const std::string& e) {
         EXPECT_THAT(e,
                     StartsWith("error downloading schema: invalid HTTP response: 500 for url "));
       },
       {"stale"}},
      {"unknown target type",
       [&](Service& s, VarnDBConfig& c) {
         s.exportService.SetBody("/schema", oneResource);
         c.Driver = "oracle";
       },
       [](const std::string& e) {
         EXPECT_THAT(e, StartsWith("Could not connect to oracle database: "));
       },
       {"stale"}},
      {"target cannot be opened",
       [&](Service& s, VarnDBConfig& c) {
         s.exportService.SetBody("/schema", oneResource);
         c.DSN = "/nonexistent/dir/x.db";
       },
       [](const std::string& e) {
         EXPECT_THAT(e, StartsWith("Could not connect to sqlite3 database: "));
       },
       {"stale"}},
      {"CREATE TABLE fails",
       [&](Service& s, VarnDBConfig&) { s.exportService.SetBody("/schema", twoOnOneTable); },
       [](const std::string& e) { EXPECT_THAT(e, HasSubstr("already exists")); },
       {"dup"}},
  };
  // A fresh Service per case keeps faults and schema bodies from carrying over; in every case no
  // record is requested, and the stale table survives each failure that comes before the drops.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    VarnDBConfig cfg = FreshTarget();
    c.setup(svc, cfg);
    auto [report, err] = RunWith(svc, cfg);
    ASSERT_TRUE(err);
    c.check(err.Text());
    EXPECT_EQ(Target(file_).Tables(), c.tables);
    EXPECT_THAT(svc.RecordRequests(), IsEmpty());
  }
}

// A MySQL target lists its views with its tables; DROP TABLE of a view fails
// and ends the run there.
TEST(RunMySQLTest, AViewEndsTheRunAtItsDropTable) {
  auto server = sqldb::testenv::MySQL();
  ASSERT_TRUE(server);
  auto [admin, err] = sqldb::DB::Open("mysql", server->DSN());
  ASSERT_FALSE(err) << err.Text();
  // A database of its own: the run drops every table it finds.
  const std::string name = "varndb_run_" + std::to_string(::getpid());
  auto exec = [&](sqldb::DB& db, const std::string& sql) {
    auto [res, e] = db.Exec(sql);
    EXPECT_FALSE(e) << sql << ": " << e.Text();
  };
  exec(admin, "DROP DATABASE IF EXISTS " + name);
  exec(admin, "CREATE DATABASE " + name);
  // The destructor drops the database on every way out of the test, including a failed ASSERT.
  struct Drop {
    sqldb::DB& db;
    std::string name;
    ~Drop() { db.Exec("DROP DATABASE IF EXISTS " + name); }
  } drop{admin, name};

  sqldb::testenv::MySQLServer own = *server;
  own.db = name;
  auto [db, oerr] = sqldb::DB::Open("mysql", own.DSN());
  ASSERT_FALSE(oerr) << oerr.Text();
  exec(db, "CREATE TABLE a_first (x INT)");
  exec(db, "CREATE TABLE c_last (x INT)");
  exec(db, "CREATE VIEW b_view AS SELECT x FROM a_first");

  // The target's own table list, in the order run will drop them.
  auto [target, terr] = openDatabase("mysql", own.DSN());
  ASSERT_FALSE(terr) << terr.Text();
  auto [listed, lerr] = target->Tables();
  ASSERT_FALSE(lerr) << lerr.Text();
  const auto view = std::find(listed.begin(), listed.end(), "b_view");
  ASSERT_NE(view, listed.end());
  ASSERT_NE(view, listed.begin());  // a table comes before it, to be dropped first

  Service svc;
  VarnDBConfig cfg = Config(own.DSN());
  cfg.Driver = "mysql";
  std::ostringstream out;
  Result<Report> r;
  {
    log::Capture capture(out);
    r = NewVarnDB(cfg, svc.client.get())->run();
  }
  ASSERT_TRUE(r.err);
  // The view's own DROP error, unchanged.
  auto [again, dropErr] = target->Exec("DROP TABLE " + target->EscapeName("b_view"));
  ASSERT_TRUE(dropErr);
  EXPECT_EQ(r.err.Text(), dropErr.Text());

  auto [left, l2err] = target->Tables();
  ASSERT_FALSE(l2err) << l2err.Text();
  // Tables listed before the view were dropped; the view and all after it remain.
  std::vector<std::string> expected(view, listed.end());  // the view and all after it
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  const std::vector<std::string> lines = Messages(out.str());
  EXPECT_TRUE(Contains(lines, "Dropping all tables"));
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("Creating table"); }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // The logged DSN passes through SanitizeDSN, so the credential text must not appear.
    return l.starts_with("Connected to local database with DSN ") &&
           l.find("t@st:pw") == std::string::npos;
  }));
  target->Close();
}

// ---------------------------------------------------------------------------
// Run: log file, first line, totals and mail.

class RunTest : public ::testing::Test {
 protected:
  // The run in the temporary working directory, its outputs captured.
  Error RunCommand(const VarnDBConfig& cfg, Service& svc) {
    // Both descriptors are captured around Run and released before returning.
    FdCapture out(1), err(2);
    Error e = NewVarnDB(cfg, svc.client.get())->Run();
    stdout_ = out.Stop();
    stderr_ = err.Stop();
    return e;
  }

  std::string LogText() {
    const auto files = LogFiles(wd_.path());
    // Exactly one log file is expected in the working directory.
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? "" : ReadFile(wd_.path() + "/" + files.back());
  }

  ShortPause pause_;
  InTempDir wd_;
  std::string stdout_, stderr_;
};

TEST_F(RunTest, DownloadsEverythingLogsTotalsAndMailsTheReport) {
  Service svc;
  const std::string file = wd_.path() + "/target.db";
  Target(file).Exec("CREATE TABLE stale (x INTEGER)");
  Target(file).Exec("CREATE TABLE invoices (x INTEGER)");
  Target(file).Exec("INSERT INTO invoices VALUES (1)");
  VarnDBConfig cfg = Config(file);
  // A blank after the comma and a trailing comma: the mail's recipients field must equal this text
  // unchanged.
  cfg.Recipients = "ops@example.org, beheer@example.org,";

  Error err = RunCommand(cfg, svc);
  ASSERT_FALSE(err) << err.Text();

  const auto files = LogFiles(wd_.path());
  ASSERT_EQ(files.size(), 1u);
  std::smatch stamp;
  ASSERT_TRUE(std::regex_match(files[0], stamp,
                               std::regex(R"(varndb-(\d{4}-\d\d-\d\d)_(\d\d)-(\d\d)-(\d\d)\.log)")))
      << files[0];
  const std::string text = ReadFile(wd_.path() + "/" + files[0]);
  // Every log line goes to the file and to standard output alike.
  EXPECT_EQ(stdout_, text);  // every line to the file and to standard output
  const std::vector<std::string> lines = Messages(text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format("VarnDB {} {} (linux-amd64 {})", build::kVersion,
                                  build::kBuildEnv, runtimeText()));
  EXPECT_TRUE(Contains(lines, "Connected to local database with DSN " + file));
  EXPECT_TRUE(Contains(lines, "Dropping all tables"));
  EXPECT_TRUE(Contains(lines, "Received schema version " + svc.exportService.SchemaVersions().back()));
  EXPECT_TRUE(Contains(lines, "Creating table clients for resource client"));
  // 13 weeks of client days, one page job each for invoices and notes, one
  // whole job each for settings and anomalies.
  EXPECT_TRUE(Contains(
      lines, fmt::format("Starting 2 workers ({} threads) for 17 jobs", threadsInForce())));

  Target target(file);
  EXPECT_THAT(target.Tables(),
              ElementsAre("anomalies", "clients", "invoices", "notes", "settings"));
  EXPECT_EQ(target.Count("invoices"), 250);
  EXPECT_EQ(target.Count("settings"), 5);
  std::int64_t rows = 0;
  for (const auto& t : target.Tables()) rows += target.Count(t);

  // The totals, then nothing: the mail notice goes to standard error only.
  ASSERT_GE(lines.size(), 2u);
  // The logged record total equals the rows found in all tables, so RecordsCreated matches what
  // reached the target.
  EXPECT_EQ(lines[lines.size() - 2], fmt::format("Inserted {} records", rows));
  std::smatch done;
  ASSERT_TRUE(std::regex_match(lines.back(), done,
                               std::regex(R"(Completed with (\d+) errors in (\d+)s\.)")))
      << lines.back();
  EXPECT_EQ(stderr_, "Sending email to ops@example.org, beheer@example.org,\n");

  const auto mails = svc.exportService.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Field("recipients"), cfg.Recipients);
  EXPECT_THAT(mails[0].Field("subject"),
              StartsWith("VarnDB download voltooid in " + done[2].str() + "s. "));
  const std::string body = mails[0].Field("body");
  EXPECT_THAT(body, HasSubstr("Omgeving: " + std::string(kCustomer) + "\n"));
  // The start in the mail body matches the log file's stamp, since both come from the same rounded
  // start.
  EXPECT_THAT(body, HasSubstr(fmt::format("Gestart op: {} {}:{}:{}\n", stamp[1].str(),
                                          stamp[2].str(), stamp[3].str(), stamp[4].str())));
  // The mail's duration is the same whole seconds as the last log line.
  EXPECT_THAT(body, HasSubstr("Duur: " + done[2].str() + "s\n"));
  EXPECT_THAT(body, HasSubstr("Periode: 2024-01-01 t/m 2024-03-31\n"));
  EXPECT_THAT(body, HasSubstr("Totaal aantal jobs: 17\n"));
  // The error count of the last line is the failed jobs plus every record error.
  std::smatch failed, invalid;
  ASSERT_TRUE(std::regex_search(body, failed, std::regex(R"(Aantal jobs mislukt: (\d+)\n)")));
  ASSERT_TRUE(std::regex_search(body, invalid,
                                std::regex(R"(Aantal records met ongeldige data: (\d+)\n)")));
  EXPECT_EQ(std::stoll(done[1].str()), std::stoll(failed[1].str()) + std::stoll(invalid[1].str()));
  EXPECT_GT(std::stoll(invalid[1].str()), 0);
}

TEST_F(RunTest, WithoutRecipientsNothingIsSentAndNoErrorsReadSuccessfully) {
  fakes::DataSetOptions small;
  small.clients = 10;
  small.invoices = 10;
  small.notes = 0;
  small.anomalies = 0;
  Service svc(small);
  VarnDBConfig cfg = Config(wd_.path() + "/target.db");
  cfg.Begin = Day(2024, 1, 1);
  cfg.End = Day(2024, 1, 7);
  Error err = RunCommand(cfg, svc);
  ASSERT_FALSE(err) << err.Text();
  const std::vector<std::string> lines = Messages(LogText());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(Completed successfully in \d+s\.)")))
      << lines.back();
  EXPECT_EQ(stderr_, "");
  EXPECT_THAT(svc.exportService.Mails(), IsEmpty());
  // No POST request reaches the server when nothing is mailed.
  for (const fakes::Call& c : svc.server->Requests()) EXPECT_NE(c.method, "POST") << c.target;
}

TEST_F(RunTest, ARunFailureIsReturnedUnchangedWithoutTotalsOrMail) {
  Service svc;
  const std::string file = wd_.path() + "/target.db";
  Target(file).Exec("CREATE TABLE stale (x INTEGER)");
  svc.client->SchemaVersion = "0.9-unknown";
  VarnDBConfig cfg = Config(file);
  cfg.Recipients = "ops@example.org";
  Error err = RunCommand(cfg, svc);
  EXPECT_EQ(err.Text(), "schema version is not supported by the server");
  const std::vector<std::string> lines = Messages(LogText());
  // The run fails at the schema, so the log holds only the first line and the version request, and
  // the stale table is still there.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("VarnDB "));
  EXPECT_EQ(lines[1], "Requesting schema version 0.9-unknown");
  EXPECT_EQ(stderr_, "");
  EXPECT_THAT(svc.exportService.Mails(), IsEmpty());
  EXPECT_THAT(Target(file).Tables(), ElementsAre("stale"));
}

TEST_F(RunTest, AFailedMailFailsTheCommandAfterTheTotals) {
  fakes::DataSetOptions none{
      .clients = 0, .invoices = 0, .notes = 0, .settings = 1, .anomalies = 0};
  Service svc(none);
  svc.server->SetFault(std::string(kPrefix) + "/sendmail", StatusFault(500));
  VarnDBConfig cfg = Config(wd_.path() + "/target.db");
  cfg.Recipients = "ops@example.org";
  Error err = RunCommand(cfg, svc);
  EXPECT_THAT(err.Text(), StartsWith("Error sending email: invalid HTTP response: 500 for url "));
  const std::vector<std::string> lines = Messages(LogText());
  // The totals are logged before the mail is tried, and the notice reaches standard error before
  // the send fails.
  EXPECT_TRUE(Contains(lines, "Inserted 1 records"));
  EXPECT_EQ(stderr_, "Sending email to ops@example.org\n");
}

TEST_F(RunTest, LogFileIsCreatedWithModeLessMaskOrTruncated) {
  fakes::DataSetOptions none{
      .clients = 0, .invoices = 0, .notes = 0, .settings = 0, .anomalies = 0};
  Service svc(none);
  VarnDBConfig cfg = Config(wd_.path() + "/target.db");

  // umask is process-wide; with it at 0 the file's mode shows the 0666 the log file is created
  // with, and it is restored right after.
  const mode_t old = ::umask(0);
  Error err = RunCommand(cfg, svc);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  auto files = LogFiles(wd_.path());
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  std::filesystem::remove(files[0]);

  // Files of the coming seconds already exist: the run's own is truncated.
  const timeutil::Time now = roundToSecond(timeutil::Time::Now());
  std::vector<std::string> names;
  // Files for one second before to five seconds after now cover a run that starts a little late;
  // exactly one of them must be truncated and reused.
  for (int s = -1; s <= 5; ++s) {
    names.push_back(logFileName(now.Add(std::chrono::seconds(s))));
    std::ofstream(names.back()) << std::string(10000, 'j') << "\n";
  }
  err = RunCommand(cfg, svc);
  ASSERT_FALSE(err) << err.Text();
  int used = 0;
  for (const std::string& name : names) {
    const std::string text = ReadFile(name);
    if (text.starts_with("j")) continue;
    ++used;
    EXPECT_THAT(text, Not(HasSubstr("jjj")));
    EXPECT_THAT(Messages(text).front(), StartsWith("VarnDB "));
  }
  EXPECT_EQ(used, 1);
}

TEST_F(RunTest, AnUnopenableLogFileFailsBeforeAnythingHappens) {
  Service svc;
  VarnDBConfig cfg = Config(wd_.path() + "/target.db");
  std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"No such file or directory", [&] { std::filesystem::remove_all(wd_.path()); }},
  };
  // Permission bits do not hold back the superuser.
  if (::geteuid() != 0)
    cases.push_back({"Permission denied", [&] { ::chmod(wd_.path().c_str(), 0500); }});
  for (const auto& [reason, setup] : cases) {
    SCOPED_TRACE(reason);
    setup();
    std::ostringstream logged;
    Error err;
    {
      log::Capture capture(logged);
      err = RunCommand(cfg, svc);
    }
    ::chmod(wd_.path().c_str(), 0700);
    EXPECT_TRUE(std::regex_match(
        err.Text(),
        std::regex("open varndb-\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.log: " + reason)))
        << err.Text();
    // Nothing is logged, printed or requested before the failure.
    EXPECT_EQ(logged.str(), "");
    EXPECT_EQ(stdout_, "");
    EXPECT_EQ(stderr_, "");
    EXPECT_THAT(svc.server->Requests(), IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// The interrupt, in a child process: the test program runs itself with the
// child's directory in kChildDir, and the child's run is interrupted while a
// download hangs.

constexpr char kChildDir[] = "VARNDB_TEST_INTERRUPT_DIR";

// In the child: a run whose settings download hangs until SIGINT arrives.
[[noreturn]] void InterruptedChild(const char* dir) {
  // Exit codes 10, 11 and 12 tell a child's own failures apart from the expected status 1.
  if (::chdir(dir) != 0) ::_exit(10);
  fakes::DataSetOptions small{
      .clients = 0, .invoices = 5, .notes = 0, .settings = 2, .anomalies = 0};
  Service svc(small);
  if (!svc.server) ::_exit(11);
  const std::string hanging = std::string(kPrefix) + "/settings/data";
  fakes::Fault stall;
  // The settings download stalls 60 s before its headers, so the run is still busy when SIGINT
  // arrives.
  stall.stallBeforeHeaderMs = 60000;
  svc.server->SetFault(hanging, stall);
  VarnDBConfig cfg = Config(std::string(dir) + "/target.db");
  cfg.Recipients = "ops@example.org";
  // Polls the server every 5 ms and signals its own process once the hanging path has been
  // requested, so the interrupt lands mid-download.
  std::thread([&svc, hanging] {
    for (;;) {
      for (const fakes::Call& c : svc.server->Requests())
        if (c.path == hanging) {
          ::kill(::getpid(), SIGINT);
          return;
        }
      std::this_thread::sleep_for(5ms);
    }
  }).detach();
  // Run is not expected to return; if it does, the line on standard error and status 12 show it.
  Error err = NewVarnDB(cfg, svc.client.get())->Run();
  std::fprintf(stderr, "run returned: %s\n", err.Text().c_str());
  std::fflush(nullptr);
  ::_exit(12);
}

class InterruptChildEnvironment : public ::testing::Environment {
 public:
  // SetUp runs before any test, so in the child the interrupted run takes the place of the tests;
  // in the parent the variable is unset and nothing happens.
  void SetUp() override {
    if (const char* dir = std::getenv(kChildDir)) InterruptedChild(dir);
  }
};
// Registered during static initialisation, before main runs the tests.
[[maybe_unused]] ::testing::Environment* const kInterruptChild =
    ::testing::AddGlobalTestEnvironment(new InterruptChildEnvironment);

TEST(RunInterruptTest, CtrlCEndsTheRunWithStatusOneAndNothingAfter) {
  sqldb::testenv::TempDir dir;
  const std::string out = dir.path() + "/stdout", err = dir.path() + "/stderr";
  const testchild::Outcome child =
      testchild::RunSelf("RunInterruptTest.*", {std::string(kChildDir) + "=" + dir.path()}, out, err);
  ASSERT_TRUE(child.started);
  // A child not ended by itself was killed at RunSelf's time limit.
  if (!child.ended) FAIL() << "the interrupted child did not end";
  const int status = child.status;
  const std::string childOut = ReadFile(out), childErr = ReadFile(err);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << childErr;
  EXPECT_EQ(WEXITSTATUS(status), 1) << childErr;

  // The child's stdout also holds the test program's own lines.
  const std::vector<std::string> lines = Messages(childOut, true);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "CTRL+C received, shutting down...");
  const auto logs = LogFiles(dir.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::vector<std::string> logged = Messages(ReadFile(dir.path() + "/" + logs[0]));
  // The log file holds exactly the stamped stdout lines, ending with the interrupt notice: no
  // totals, no mail notice, and Run never returned.
  EXPECT_EQ(logged, lines);
  for (const std::string& l : logged) {
    EXPECT_THAT(l, Not(StartsWith("Inserted ")));
    EXPECT_THAT(l, Not(StartsWith("Completed ")));
  }
  EXPECT_THAT(childErr, Not(HasSubstr("Sending email")));
  EXPECT_THAT(childErr, Not(HasSubstr("run returned")));
}

}  // namespace
}  // namespace varndb
