#include "cmd/varndb/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/orvc/client.h"
#include "pkg/sqldb/db.h"
#include "pkg/sqldb/test_env.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/raw_server.h"
#include "testing/fakes/server.h"

namespace varndb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kPrefix[] = "/orvane-connect";

// A route of the test's own under the export service's prefix that serves, for
// each path, its replies in turn (the last one for ever after).
class ScriptedRoute {
 public:
  void Set(const std::string& rest, std::vector<fakes::Reply> replies) {
    std::lock_guard<std::mutex> lock(m_);
    replies_[rest] = std::move(replies);
    served_[rest] = 0;
  }
  fakes::Reply operator()(const fakes::Call& call) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = replies_.find(call.rest);
    if (it == replies_.end()) return fakes::Reply{404, "text/plain", "no script\n", {}};
    int& n = served_[call.rest];
    const fakes::Reply& r = it->second[std::min<size_t>(n, it->second.size() - 1)];
    ++n;
    return r;
  }
  int Served(const std::string& rest) {
    std::lock_guard<std::mutex> lock(m_);
    return served_[rest];
  }

 private:
  std::mutex m_;
  std::map<std::string, std::vector<fakes::Reply>> replies_;
  std::map<std::string, int> served_;
};

fakes::Reply Body(std::string body) { return fakes::Reply{200, "application/x-ndjson", body, {}}; }

// One record of the test resource "thing": id (long key), name, n (integer).
std::string Thing(long long id, const std::string& n = "1") {
  return "{\"id\":" + std::to_string(id) + ",\"name\":\"thing " + std::to_string(id) +
         "\",\"n\":" + n + "}\n";
}
std::string NullKeyThing() { return "{\"id\":null,\"name\":\"anonymous\",\"n\":1}\n"; }
std::string Things(std::initializer_list<long long> ids) {
  std::string s;
  for (long long id : ids) s += Thing(id);
  return s;
}

orvc::Resource ThingResource(const std::string& plural, std::vector<std::string> keys = {"id"}) {
  orvc::Resource r;
  r.Name = "thing";
  r.Plural = plural;
  r.Table = plural;
  r.Capabilities = {"pagination"};
  r.Fields = {{"id", "long"}, {"name", "string"}, {"n", "integer"}};
  r.KeyFields = std::move(keys);
  return r;
}

// The export service, a route of scripted answers and a certified client,
// shared by every test of the program.
struct Service {
  std::unique_ptr<fakes::FixtureCA> ca;
  fakes::ExportService exportService;
  std::unique_ptr<fakes::Server> server;
  std::shared_ptr<ScriptedRoute> script = std::make_shared<ScriptedRoute>();
  std::unique_ptr<orvc::Client> client;
  std::shared_ptr<orvc::Schema> schema;
};

Service* service = nullptr;

class JobTest : public ::testing::Test {
 public:
  // An export client of the service at the base URL, with its certificate.
  static std::unique_ptr<orvc::Client> CertifiedClient(const std::string& base) {
    http::Options t = orvc::TransportOptions("");
    t.caPEM = service->ca->CertPEM();
    auto client = std::make_unique<orvc::Client>(base + kPrefix, "VarnDB/test", t);
    auto [cert, cerr] = service->ca->IssueClient("customer-1");
    EXPECT_FALSE(cerr) << cerr.Text();
    client->WithCertificate({cert.certPEM, cert.keyPEM});
    return client;
  }

  // A raw export service whose handler answers each request of a things page
  // with the number of times that target was asked for, from 1; Targets()
  // lists what was asked.
  struct RawService {
    std::vector<std::string> Targets() {
      std::lock_guard<std::mutex> lock(m);
      return targets;
    }
    std::mutex m;
    std::vector<std::string> targets;  // guarded by m
    std::unique_ptr<fakes::RawServer> server;  // last: stopped before the rest goes
  };
  static void StartRaw(RawService& raw,
                       std::function<bool(fakes::RawConn&, const std::string&, int)> answer) {
    auto [server, err] = fakes::RawServer::Start({service->ca.get()}, [&raw, answer](fakes::RawConn& conn) {
      fakes::RawRequest req;
      while (conn.ReadRequest(&req)) {
        int seen;
        {
          std::lock_guard<std::mutex> lock(raw.m);
          raw.targets.push_back(req.target);
          seen = static_cast<int>(std::count(raw.targets.begin(), raw.targets.end(), req.target));
        }
        if (!answer(conn, req.target, seen)) return;
      }
    });
    ASSERT_FALSE(err) << err.Text();
    raw.server = std::move(server);
  }

  static void SetUpTestSuite() {
    if (service) return;
    service = new Service;
    auto [ca, err] = fakes::FixtureCA::Create();
    ASSERT_FALSE(err) << err.Text();
    service->ca = std::move(ca);
    fakes::ServerOptions o;
    o.ca = service->ca.get();
    auto [server, serr] = fakes::Server::Start(o);
    ASSERT_FALSE(serr) << serr.Text();
    service->server = std::move(server);
    service->exportService.MountOn(*service->server);
    auto script = service->script;
    service->server->Mount(std::string(kPrefix) + "/scripted",
                           [script](const fakes::Call& c) { return (*script)(c); });
    service->client = CertifiedClient(service->server->BaseURL());
    auto [schema, scerr] = service->client->Schema();
    ASSERT_FALSE(scerr) << scerr.Text();
    service->schema = schema;
  }

  void SetUp() override {
    ASSERT_NE(service, nullptr);
    ASSERT_NE(service->client, nullptr);
    service->server->ClearFaults();
    service->server->ClearRequests();
  }

  // Opens a fresh SQLite target; the DSN may carry parameters.
  void OpenSQLite(const std::string& params = "") {
    file_ = dir_.path() + "/target" + std::to_string(++files_) + ".db";
    auto [db, err] = openDatabase("sqlite3", file_ + params);
    ASSERT_FALSE(err) << err.Text();
    db_ = db;
    auto [reader, rerr] = sqldb::DB::Open("sqlite3", file_);
    ASSERT_FALSE(rerr) << rerr.Text();
    reader_ = reader;
    ctx_ = jobContext{service->client.get(), db_.get(), std::nullopt};
  }

  void Create(const orvc::Resource& r) {
    auto [res, err] = db_->Exec(createTableSQL(*db_, r));
    ASSERT_FALSE(err) << err.Text();
  }

  // The ids in a table of things, in id order.
  std::vector<std::string> Column(const std::string& table, const std::string& col = "id") {
    std::vector<std::string> out;
    auto [rows, err] = reader_.Query("SELECT " + col + " FROM " + table + " ORDER BY id");
    EXPECT_FALSE(err) << err.Text();
    if (err) return out;
    while (rows.Next()) out.push_back(rows.Get(0).IsNull() ? "NULL" : sqldb::String(rows.Get(0)));
    EXPECT_FALSE(rows.Err()) << rows.Err().Text();
    return out;
  }
  std::int64_t Count(const std::string& table) {
    auto [rows, err] = reader_.Query("SELECT COUNT(*) FROM " + table);
    EXPECT_FALSE(err) << err.Text();
    if (err || !rows.Next()) return -1;
    return rows.Get(0).AsInt64();
  }

  // Works the jobs off in a pool with a short pause.
  void Work(std::vector<Job>& jobs, int workers = 1) {
    auto p = pool::New(workers, 5, 1ms);
    for (Job& j : jobs) {
      j.jobContext = &ctx_;
      p->Add(j);
    }
    p->Work();
  }
  void Work(Job& job, int workers = 1) {
    std::vector<Job> jobs{job};
    Work(jobs, workers);
    job = jobs[0];
  }

  // The paths below a resource that the service was asked for, in order.
  std::vector<std::string> Requested(const std::string& plural) {
    std::vector<std::string> out;
    const std::string prefix = std::string(kPrefix) + "/" + plural + "/";
    for (const auto& c : service->server->Requests())
      if (c.path.starts_with(prefix)) out.push_back(c.path.substr(prefix.size()));
    return out;
  }

  const orvc::Resource& Schema(const std::string& plural) {
    for (const auto& r : service->schema->Resources)
      if (r.Plural == plural) return r;
    ADD_FAILURE() << "no resource " << plural;
    static orvc::Resource none;
    return none;
  }

  static void SetBody(const std::string& rest, const std::string& body) {
    service->exportService.SetBody(rest, body);
  }

  sqldb::testenv::TempDir dir_;
  std::string file_;
  int files_ = 0;
  std::shared_ptr<Database> db_;
  sqldb::DB reader_;
  jobContext ctx_;
};

// The log lines of the job, without their time stamps.
std::vector<std::string> Lines(const std::ostringstream& out) {
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY/MM/DD HH:MM:SS " comes first.
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return lines;
}

std::vector<std::string> Texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const Error& e : errs) out.push_back(e.Text());
  return out;
}

TEST(JobMakersTest, PagedJobsPageByCursorOnlyOnOneIntegerKey) {
  struct Case {
    const char* name;
    std::vector<orvc::Field> fields;
    std::vector<std::string> keys;
    const char* path;
    int keyIndex;
  };
  const Case cases[] = {
      {"long key", {{"a", "string"}, {"id", "long"}}, {"id"}, "cursor/0...50000", 1},
      {"integer key", {{"id", "integer"}}, {"id"}, "cursor/0...50000", 0},
      {"text key", {{"id", "string"}}, {"id"}, "0...50000", -1},
      {"type in other case", {{"id", "Long"}}, {"id"}, "0...50000", -1},
      {"two keys", {{"id", "long"}, {"b", "long"}}, {"id", "b"}, "0...50000", -1},
      {"no key", {{"id", "long"}}, {}, "0...50000", -1},
      {"key not among the fields", {{"id", "long"}}, {"other"}, "0...50000", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvc::Resource r;
    r.Fields = c.fields;
    r.KeyFields = c.keys;
    Job j = NewLastPageJob(0, 50000, r);
    EXPECT_EQ(j.path, c.path);
    EXPECT_EQ(j.primaryKeyColIndex, c.keyIndex);
    EXPECT_TRUE(j.lastpagejob);
    EXPECT_EQ(j.lastId, 0);
  }
  EXPECT_FALSE(NewJob(orvc::Resource{}, "data").lastpagejob);
}

TEST(JobMakersTest, DateJobsCoverTheDaysFromFirstToLast) {
  auto [amsterdam, zerr] = timeutil::LoadZone("Europe/Amsterdam");
  ASSERT_FALSE(zerr) << zerr.Text();
  auto date = [](int y, int m, int d, timeutil::Zone z = timeutil::Zone::UTC()) {
    return timeutil::Time::Date(y, m, d, 0, 0, 0, 0, z);
  };
  struct Case {
    const char* name;
    int days;
    timeutil::Time first, last;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"7 days, 1st to 15th", 7, date(2024, 3, 1), date(2024, 3, 15),
       {"2024-03-01...2024-03-07", "2024-03-08...2024-03-14", "2024-03-15"}},
      {"7 days, 1st to 14th", 7, date(2024, 3, 1), date(2024, 3, 14),
       {"2024-03-01...2024-03-07", "2024-03-08...2024-03-14"}},
      {"7 days, 1st to 10th", 7, date(2024, 3, 1), date(2024, 3, 10),
       {"2024-03-01...2024-03-07", "2024-03-08...2024-03-10"}},
      {"first equals last", 7, date(2024, 3, 5), date(2024, 3, 5), {"2024-03-05"}},
      {"one day per job", 1, date(2024, 2, 28), date(2024, 3, 1),
       {"2024-02-28...2024-02-28", "2024-02-29...2024-02-29", "2024-03-01"}},
      {"first after last", 7, date(2024, 3, 2), date(2024, 3, 1), {}},
      {"calendar days across a clock change", 1, date(2024, 3, 30, amsterdam),
       date(2024, 4, 1, amsterdam), {"2024-03-30...2024-03-30", "2024-03-31...2024-03-31", "2024-04-01"}},
  };
  orvc::Resource r;
  r.Name = "client";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const Job& j : NewDateJobs(c.days, c.first, c.last, r)) {
      EXPECT_FALSE(j.lastpagejob);
      EXPECT_EQ(j.Resource.Name, "client");
      paths.push_back(j.path);
    }
    EXPECT_EQ(paths, c.paths);
  }
}

TEST(JobRatesTest, RatesCutTheFractionAndAreZeroWithoutADuration) {
  struct Case {
    std::int64_t records, bytes;
    timeutil::Duration took;
    std::int64_t perSecond, bytesPerSecond;
  };
  const Case cases[] = {
      {10, 3000, 2s, 5, 1500},
      {10, 1000, 3s, 3, 333},
      {1, 1, 1500ms, 0, 0},
      {7, 7000, 1ms, 7000, 7000000},
      {5, 100, 0ms, 0, 0},
      {5, 100, -3ms, 0, 0},
  };
  for (const Case& c : cases) {
    Rates r = perSecond(c.records, c.bytes, c.took);
    EXPECT_EQ(r.records, c.perSecond) << c.took.count();
    EXPECT_EQ(r.bytes, c.bytesPerSecond) << c.took.count();
  }
}

TEST_F(JobTest, OffsetPagesUntilAShortOrEmptyPage) {
  // notes: 60 records, a text key, so they page by offset.
  struct Case {
    std::int64_t size;
    std::vector<std::string> requested;
    std::string lastPath;
    std::vector<std::string> processed;  // the count of each "Processed" line
  };
  const Case cases[] = {
      {25, {"0...25", "25...25", "50...25"}, "75...25", {"25", "25", "10"}},
      {20, {"0...20", "20...20", "40...20", "60...20"}, "80...20", {"20", "20", "20", "0"}},
      {100, {"0...100"}, "100...100", {"60"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    service->server->ClearRequests();
    OpenSQLite();
    const orvc::Resource& notes = Schema("notes");
    Create(notes);
    std::ostringstream out;
    Job job = NewLastPageJob(0, c.size, notes);
    {
      log::Capture capture(out);
      Work(job);
    }
    EXPECT_EQ(Requested("notes"), c.requested);
    EXPECT_EQ(Count("notes"), 60);
    // The state of a finished paged job: its totals, and the path after its last page.
    EXPECT_FALSE(job.fatal);
    EXPECT_EQ(job.inserts, 60);
    EXPECT_EQ(job.totalinserts, 60);
    EXPECT_TRUE(job.errors.empty());
    EXPECT_EQ(job.path, c.lastPath);
    std::vector<std::string> processed;
    std::regex line(R"(\[1:note\] Processed (\d+) records in (0s|\d+ms|[\d.]+s) \((\d+) records/sec, \d+(\.\d\d)? (B|KB|MB|GB)/sec\))");
    for (const std::string& l : Lines(out)) {
      std::smatch m;
      if (std::regex_match(l, m, line)) processed.push_back(m[1]);
    }
    EXPECT_EQ(processed, c.processed) << out.str();
    db_->Close();
  }
}

TEST_F(JobTest, APageLongerThanItsSizeEndsTheJob) {
  OpenSQLite();
  orvc::Resource r = ThingResource("longpage", {"name"});
  Create(r);
  SetBody("/longpage/0...2", Things({1, 2, 3}));
  Job job = NewLastPageJob(0, 2, r);
  Work(job);
  EXPECT_THAT(Requested("longpage"), ElementsAre("0...2"));
  EXPECT_EQ(job.inserts, 3);
  EXPECT_EQ(job.path, "2...2");
}

TEST_F(JobTest, CursorPagesContinueAfterTheLastInsertedKey) {
  // invoices: 250 records with long keys 5000000000, 5000000003, ...
  OpenSQLite();
  const orvc::Resource& invoices = Schema("invoices");
  Create(invoices);
  Job job = NewLastPageJob(0, 100, invoices);
  Work(job);
  EXPECT_THAT(Requested("invoices"),
              ElementsAre("cursor/0...100", "cursor/5000000297...100", "cursor/5000000597...100"));
  EXPECT_EQ(Count("invoices"), 250);
  EXPECT_EQ(job.inserts, 250);
  EXPECT_EQ(job.lastId, 5000000747);
  EXPECT_EQ(job.path, "cursor/5000000747...100");
  EXPECT_FALSE(job.fatal);
}

TEST_F(JobTest, CursorPagesWithNegativeAndNullKeys) {
  OpenSQLite();
  orvc::Resource r = ThingResource("negatives");
  Create(r);
  // A null key (SQLite takes one in a BIGINT key column) does not move the cursor.
  SetBody("/negatives/cursor/0...3", Thing(-7) + Thing(-5) + NullKeyThing());
  SetBody("/negatives/cursor/-5...3", Things({4}));
  Job job = NewLastPageJob(0, 3, r);
  Work(job);
  EXPECT_THAT(Requested("negatives"), ElementsAre("cursor/0...3", "cursor/-5...3"));
  EXPECT_THAT(Column("negatives"), ElementsAre("NULL", "-7", "-5", "4"));
  EXPECT_EQ(job.inserts, 4);
  EXPECT_EQ(job.path, "cursor/4...3");
}

TEST_F(JobTest, FailedLastRecordsOfACursorPageAreAskedForAgain) {
  OpenSQLite();
  orvc::Resource r = ThingResource("tails");
  Create(r);
  const std::string bad = Thing(3, "\"x\"");  // n does not convert
  SetBody("/tails/cursor/0...3", Things({1, 2}) + bad);
  SetBody("/tails/cursor/2...3", bad + Things({4}));
  Job job = NewLastPageJob(0, 3, r);
  Work(job);
  EXPECT_THAT(Requested("tails"), ElementsAre("cursor/0...3", "cursor/2...3"));
  EXPECT_THAT(Column("tails"), ElementsAre("1", "2", "4"));
  EXPECT_EQ(job.inserts, 3);
  // The bad record's three errors, once for each page that delivered it.
  ASSERT_EQ(job.errors.size(), 6u);
  EXPECT_EQ(job.totalerrors.size(), 6u);
  EXPECT_EQ(job.path, "cursor/4...3");
}

TEST_F(JobTest, AFullCursorPageThatDoesNotMoveTheCursorEndsTheJob) {
  struct Case {
    const char* name;
    std::string page2;
  };
  const Case cases[] = {
      {"no insert succeeded", Thing(3, "\"x\"") + Thing(4, "\"y\"")},
      {"only null keys inserted", NullKeyThing() + NullKeyThing()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSQLite();
    orvc::Resource r = ThingResource("stuck");
    r.KeyFields = {"id"};
    Create(r);
    SetBody("/stuck/cursor/0...2", Things({1, 2}));
    SetBody("/stuck/cursor/2...2", c.page2);
    service->server->ClearRequests();
    Job job = NewLastPageJob(0, 2, r);
    Work(job);
    // Given up at once with the page's path; the first page stays committed,
    // the page that did not advance is rolled back.
    EXPECT_THAT(Requested("stuck"), ElementsAre("cursor/0...2", "cursor/2...2"));
    EXPECT_THAT(job.fatal.Text(), HasSubstr("cursor did not advance"));
    EXPECT_EQ(job.path, "cursor/2...2");
    EXPECT_EQ(job.totalinserts, 2);
    EXPECT_THAT(Column("stuck"), ElementsAre("1", "2"));
    db_->Close();
  }
}

TEST_F(JobTest, AFailedAttemptDoesNotMoveTheCursor) {
  // The first attempt at the second page inserts 3 and 4 and then breaks, so
  // they are rolled back; the retry inserts nothing. Continuing after 4 would
  // skip records that were never committed.
  OpenSQLite();
  orvc::Resource r = ThingResource("scripted");
  Create(r);
  service->script->Set("/cursor/0...2", {Body(Things({1, 2}))});
  service->script->Set("/cursor/2...2", {Body(Things({3, 4}) + "{\"id\":"),
                                         Body(Thing(3, "\"x\"") + Thing(4, "\"y\""))});
  Job job = NewLastPageJob(0, 2, r);
  Work(job);
  EXPECT_EQ(service->script->Served("/cursor/2...2"), 2);
  EXPECT_EQ(service->script->Served("/cursor/4...2"), 0);
  EXPECT_EQ(job.lastId, 2);
  EXPECT_THAT(job.fatal.Text(), HasSubstr("cursor did not advance"));
  EXPECT_THAT(Column("scripted"), ElementsAre("1", "2"));
}

TEST_F(JobTest, WholeResourceAndDateJobs) {
  OpenSQLite();
  const orvc::Resource& settings = Schema("settings");
  const orvc::Resource& clients = Schema("clients");
  Create(settings);
  Create(clients);
  const timeutil::Time first = timeutil::Time::Date(2024, 1, 1, 0, 0, 0, 0, timeutil::Zone::UTC());
  const timeutil::Time last = timeutil::Time::Date(2024, 1, 15, 0, 0, 0, 0, timeutil::Zone::UTC());
  std::vector<Job> jobs = NewDateJobs(7, first, last, clients);
  jobs.push_back(NewJob(settings, "data"));
  Work(jobs, 2);

  // Records whose day lies in the range, from the service's own data set.
  std::int64_t inRange = 0;
  for (const auto& fr : service->exportService.Resources()) {
    if (fr.plural != "clients") continue;
    for (const auto& rec : fr.records) {
      const std::int64_t day = static_cast<std::int64_t>(rec.day) * 86400;
      if (day >= first.Unix() && day <= last.Unix()) ++inRange;
    }
  }
  ASSERT_GT(inRange, 0);
  EXPECT_EQ(Count("clients"), inRange);
  std::int64_t inserted = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(jobs[i].fatal) << jobs[i].fatal.Text();
    inserted += jobs[i].inserts;
  }
  EXPECT_EQ(inserted, inRange);
  // A finished job that does not page: its own inserts and path, no totals.
  const Job& whole = jobs[3];
  EXPECT_FALSE(whole.fatal);
  EXPECT_EQ(whole.inserts, 5);
  EXPECT_EQ(whole.path, "data");
  EXPECT_EQ(whole.totalinserts, 0);
  EXPECT_TRUE(whole.totalerrors.empty());
  EXPECT_GT(whole.bytes, 0);
  EXPECT_EQ(Count("settings"), 5);
}

TEST_F(JobTest, ARecordThatDoesNotConvertGivesThreeErrorsAndIsSkipped) {
  OpenSQLite();
  orvc::Resource r = ThingResource("mixed");
  r.Capabilities = {};
  Create(r);
  SetBody("/mixed/data", Things({1}) + Thing(2, "\"abc\"") + Things({3}));
  std::ostringstream out;
  Job job = NewJob(r, "data");
  {
    log::Capture capture(out);
    Work(job);
  }
  EXPECT_FALSE(job.fatal);
  EXPECT_EQ(job.inserts, 2);
  EXPECT_EQ(job.recordsSeen, 3);
  EXPECT_THAT(Column("mixed"), ElementsAre("1", "3"));
  std::vector<std::string> texts = Texts(job.errors);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_THAT(texts[0], HasSubstr("could not convert abc to integer (thing.n#"));
  EXPECT_EQ(texts[1], "validation error for thing object. Expected 3 fields, but was 2");
  EXPECT_THAT(texts[2], HasSubstr("expected 3 arguments, got 2"));
  std::vector<std::string> errorLines;
  for (const std::string& l : Lines(out))
    if (l.starts_with("[1:thing] Error: ")) errorLines.push_back(l.substr(17));
  EXPECT_EQ(errorLines, texts);
  EXPECT_EQ(Lines(out).front(), "[1:thing] Downloading and inserting mixed/data");
  EXPECT_THAT(Lines(out).back(), HasSubstr("[1:thing] Processed 2 records in "));
}

TEST_F(JobTest, ABrokenDownloadIsRetriedOnTheSamePathAndCommittedOnce) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;  // part of the logged error of the failed attempt
  };
  const std::string good = Things({1, 2, 3, 4, 5, 6, 7, 8});
  const Case cases[] = {
      {"body cut off mid-stream",
       [&] {
         service->script->Set("/data", {Body(good)});
         fakes::Fault f;
         f.cutAfter = 40;
         f.gzip = false;
         f.times = 1;
         service->server->SetFault(std::string(kPrefix) + "/scripted/data", f);
       },
       "Error: "},
      {"malformed stream after two records",
       [&] { service->script->Set("/data", {Body(Things({1, 2}) + "{\"id\":3,"), Body(good)}); },
       "Error: "},
      {"answer 503", [&] { service->script->Set("/data", {fakes::Reply{503, "text/plain", "busy", {}}, Body(good)}); },
       "Error: invalid HTTP response: 503 for url "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSQLite();
    orvc::Resource r = ThingResource("scripted");
    Create(r);
    service->server->ClearFaults();
    service->server->ClearRequests();
    c.arrange();
    std::ostringstream out;
    Job job = NewJob(r, "data");
    {
      log::Capture capture(out);
      Work(job);
    }
    EXPECT_THAT(Requested("scripted"), ElementsAre("data", "data"));
    EXPECT_FALSE(job.fatal);
    EXPECT_EQ(job.inserts, 8);
    EXPECT_EQ(Count("scripted"), 8);
    std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), 4u) << out.str();
    EXPECT_EQ(lines[0], "[1:thing] Downloading and inserting scripted/data");
    EXPECT_THAT(lines[1], HasSubstr(std::string("[1:thing] ") + c.error));
    EXPECT_EQ(lines[2], "[1:thing] Downloading and inserting scripted/data");
    EXPECT_THAT(lines[3], HasSubstr("[1:thing] Processed 8 records in "));
    db_->Close();
  }
}

// An answer that ends cleanly but too soon, at a record boundary, looks whole
// to everything but what frames it: a gzip stream without its end, or two
// lengths of which libcurl would take the shorter.
TEST_F(JobTest, APageCutAtARecordBoundaryIsRetriedAndStoredOnce) {
  std::string page, first8;
  for (long long id = 1; id <= 14; ++id) {
    page += Thing(id);
    if (id == 8) first8 = page;
  }
  struct Case {
    std::string name;
    // Sends the first answer; false when the connection is to close after it.
    std::function<bool(fakes::RawConn&)> first;
    std::string error;  // what the failed attempt logs after the URL
  };
  std::vector<Case> cases;
  for (fakes::Framing framing :
       {fakes::Framing::kLength, fakes::Framing::kChunked, fakes::Framing::kClose}) {
    cases.push_back({fmt::format("gzip cut, framing {}", static_cast<int>(framing)),
                     [&, framing](fakes::RawConn& conn) {
                       conn.Respond(200,
                                    {{"Content-Type", "application/x-ndjson"},
                                     {"Content-Encoding", "gzip"}},
                                    fakes::GzipCut(page, first8.size()), framing);
                       return framing != fakes::Framing::kClose;
                     },
                     "unexpected end of gzip stream"});
  }
  cases.push_back({"two lengths",
                   [&](fakes::RawConn& conn) {
                     conn.Write(fmt::format(
                         "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                         "Content-Length: {}\r\nContent-Length: {}\r\n\r\n{}",
                         page.size(), first8.size(), page));
                     return false;
                   },
                   fmt::format("conflicting Content-Length values \"{}\" and \"{}\"",
                               page.size(), first8.size())});
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawService raw;
    StartRaw(raw, [&](fakes::RawConn& conn, const std::string& target, int seen) {
      const bool firstPage = target == std::string(kPrefix) + "/things/cursor/0...14";
      if (firstPage && seen == 1) return tc.first(conn);
      return conn.Respond(200, {{"Content-Type", "application/x-ndjson"}, {"Content-Encoding", "gzip"}},
                          fakes::Gzip(firstPage ? page : ""));
    });
    auto client = CertifiedClient(raw.server->BaseURL());

    OpenSQLite();
    ctx_.c = client.get();
    orvc::Resource r = ThingResource("things");
    Create(r);
    std::ostringstream out;
    Job job = NewLastPageJob(0, 14, r);
    {
      log::Capture capture(out);
      Work(job);
    }
    EXPECT_FALSE(job.fatal);
    EXPECT_EQ(job.inserts, 14);
    EXPECT_TRUE(job.errors.empty());
    EXPECT_EQ(Count("things"), 14);
    EXPECT_EQ(Column("things").size(), 14u);
    const std::string prefix = std::string(kPrefix) + "/things/";
    EXPECT_THAT(raw.Targets(), ElementsAre(prefix + "cursor/0...14", prefix + "cursor/0...14",
                                           prefix + "cursor/14...14"));
    EXPECT_THAT(out.str(), HasSubstr("Error: Get \"" + raw.server->BaseURL() + prefix +
                                     "cursor/0...14\": " + tc.error));
    db_->Close();
  }
}

TEST_F(JobTest, AParseErrorRollsBackTheAttemptsInserts) {
  OpenSQLite();
  orvc::Resource r = ThingResource("scripted");
  Create(r);
  service->script->Set("/data", {Body(Things({1, 2}) + "[1]\n")});
  Job job = NewJob(r, "data");
  job.jobContext = &ctx_;
  EXPECT_EQ(job.Run(3), pool::RetryAfterPause);
  EXPECT_TRUE(job.fatal);
  EXPECT_EQ(job.inserts, 2);
  EXPECT_EQ(job.bytes, 0);
  EXPECT_EQ(job.id, 3);
  EXPECT_EQ(Count("scripted"), 0);
}

TEST_F(JobTest, DatabaseFailuresGiveTheJobUp) {
  struct Case {
    const char* name;
    std::string params;
    std::function<void(JobTest&, const orvc::Resource&)> arrange;
    bool downloads;  // the failure comes after the download
  };
  const Case cases[] = {
      {"begin on a closed handle", "",
       [](JobTest& t, const orvc::Resource& r) {
         t.Create(r);
         t.db_->Close();
       },
       false},
      {"prepare without the table", "", [](JobTest&, const orvc::Resource&) {}, false},
      {"commit refused by a deferred foreign key", "?_foreign_keys=1",
       [](JobTest& t, const orvc::Resource& r) {
         for (const char* sql :
              {"CREATE TABLE parent(x INT PRIMARY KEY)",
               "CREATE TABLE failing(id BIGINT, name VARCHAR(255), n INT, "
               "FOREIGN KEY(n) REFERENCES parent(x) DEFERRABLE INITIALLY DEFERRED)"}) {
           auto [res, err] = t.db_->Exec(sql);
           ASSERT_FALSE(err) << err.Text();
         }
         (void)r;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSQLite(c.params);
    orvc::Resource r = ThingResource("failing");
    r.Capabilities = {};
    SetBody("/failing/data", Things({1, 2}));
    service->server->ClearRequests();
    c.arrange(*this, r);
    Job job = NewJob(r, "data");
    job.jobContext = &ctx_;
    EXPECT_EQ(job.Run(1), pool::Failed);
    EXPECT_TRUE(job.fatal);
    EXPECT_EQ(Requested("failing").size(), c.downloads ? 1u : 0u);
    if (c.downloads) {
      EXPECT_EQ(job.inserts, 2);
      EXPECT_EQ(Count("failing"), 0);
      // The handle is usable again: the failed commit left no transaction open.
      auto [tx, err] = db_->Begin();
      ASSERT_FALSE(err) << err.Text();
      EXPECT_FALSE(tx.Rollback());
    }
    db_->Close();
  }
}

TEST_F(JobTest, GivenUpJobsKeepWhatTheirCommittedPagesHeld) {
  OpenSQLite();
  orvc::Resource paged = ThingResource("scripted", {"name"});
  Create(paged);
  const std::string bad = Thing(9, "\"x\"");
  // Offset pages of 2: two full pages, then a third that breaks every time
  // after one good and one bad record.
  service->script->Set("/0...2", {Body(Things({1, 2}))});
  service->script->Set("/2...2", {Body(Thing(3) + bad)});
  service->script->Set("/4...2", {Body(Thing(5) + bad + "{\"id\":")});
  Job job = NewLastPageJob(0, 2, paged);
  Work(job);
  EXPECT_EQ(service->script->Served("/4...2"), 6);
  EXPECT_TRUE(job.fatal);
  EXPECT_EQ(job.path, "4...2");
  EXPECT_EQ(job.totalinserts, 3);
  EXPECT_EQ(job.totalerrors.size(), 3u);
  EXPECT_EQ(job.inserts, 1);
  EXPECT_EQ(job.errors.size(), 3u);
  EXPECT_THAT(Column("scripted"), ElementsAre("1", "2", "3"));

  // A job without pages keeps nothing beyond its last attempt.
  orvc::Resource whole = ThingResource("scripted");
  service->script->Set("/data", {Body(Thing(7) + "{")});
  Job wholeJob = NewJob(whole, "data");
  Work(wholeJob);
  EXPECT_EQ(service->script->Served("/data"), 6);
  EXPECT_TRUE(wholeJob.fatal);
  EXPECT_EQ(wholeJob.inserts, 1);
  EXPECT_EQ(wholeJob.totalinserts, 0);
  EXPECT_TRUE(wholeJob.totalerrors.empty());
  EXPECT_EQ(wholeJob.path, "data");
  EXPECT_EQ(Count("scripted"), 3);
}

TEST_F(JobTest, AnEmptyStreamCommitsNothingAndIsDone) {
  OpenSQLite();
  orvc::Resource r = ThingResource("empty");
  Create(r);
  SetBody("/empty/cursor/0...5", "");
  std::ostringstream out;
  Job job = NewLastPageJob(0, 5, r);
  {
    log::Capture capture(out);
    Work(job);
  }
  EXPECT_FALSE(job.fatal);
  EXPECT_EQ(job.inserts, 0);
  EXPECT_EQ(job.path, "cursor/0...5");
  EXPECT_THAT(Lines(out).back(), HasSubstr("Processed 0 records in "));
}

// The engine may end the transaction by itself in the middle of a page. The
// attempt then ends at the failed insert, as a failure of the engine that the
// pool retries after the pause until its limit, and nothing of the page
// stays: what the report counts (the committed pages) is what the table holds.
TEST_F(JobTest, AFullDatabaseMidPageEndsTheAttemptAndKeepsNothingOfThePage) {
  OpenSQLite();
  orvc::Resource r = ThingResource("fullpage", {});
  Create(r);
  std::string page2;
  for (int id = 4; id <= 4000; ++id) page2 += Thing(id);
  SetBody("/fullpage/0...3", Things({1, 2, 3}));
  SetBody("/fullpage/3...3", page2);
  // A few pages more than the file has: the first page fits, the second
  // makes the database full after some hundred records.
  auto [rows, qerr] = reader_.Query("PRAGMA page_count");
  ASSERT_FALSE(qerr) << qerr.Text();
  ASSERT_TRUE(rows.Next());
  const std::int64_t pages = rows.Get(0).AsInt64();
  rows.Close();
  auto [res, perr] = db_->Exec(fmt::format("PRAGMA max_page_count = {}", pages + 4));
  ASSERT_FALSE(perr) << perr.Text();

  std::ostringstream out;
  Job job = NewLastPageJob(0, 3, r);
  {
    log::Capture capture(out);
    Work(job);
  }
  EXPECT_THAT(Requested("fullpage"), ElementsAre("0...3", "3...3", "3...3", "3...3", "3...3", "3...3", "3...3"));
  EXPECT_THAT(job.fatal.Text(), HasSubstr("database or disk is full"));
  EXPECT_TRUE(job.errors.empty()) << Texts(job.errors).size();
  EXPECT_EQ(job.path, "3...3");
  EXPECT_EQ(job.totalinserts, 3);
  EXPECT_EQ(Count("fullpage"), job.totalinserts);
  const std::vector<std::string> lines = Lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[1:thing] Error: " + job.fatal.Text());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Error: ") != std::string::npos; }),
            6)
      << out.str();
  // The handle is usable again.
  auto [tx, err] = db_->Begin();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(tx.Rollback());
}

// A MariaDB target through the "mysql" driver or through the MariaDB ODBC
// connector (with the mysql dialect's names), and how each sets a session
// variable for all its connections.
struct MariaDBTarget {
  const char* name;
  std::function<std::shared_ptr<Database>(const sqldb::testenv::MySQLServer&, const std::string& session)> open;
};

std::vector<MariaDBTarget> MariaDBTargets() {
  return {
      {"mysql driver",
       [](const sqldb::testenv::MySQLServer& s, const std::string& session) -> std::shared_ptr<Database> {
         auto [db, err] = openDatabase("mysql", s.DSN(session));
         EXPECT_FALSE(err) << err.Text();
         return db;
       }},
      {"ODBC connector",
       [](const sqldb::testenv::MySQLServer& s, const std::string& session) -> std::shared_ptr<Database> {
         std::string dsn = s.ODBC();
         if (!session.empty()) dsn += ";INITSTMT={SET SESSION " + session + "}";
         auto [db, err] = sqldb::DB::Open("odbc", dsn);
         EXPECT_FALSE(err) << err.Text();
         Error perr = db.Ping();
         EXPECT_FALSE(perr) << perr.Text();
         return std::make_shared<mysql>(db);
       }},
  };
}

// The engine fails an insert in the middle of a page for a reason that is
// not the record's: the attempt ends there, nothing of the page stays, no
// record error is counted, and the pool's retry stores the page whole.
TEST_F(JobTest, AnEngineFailureMidPageEndsTheAttemptAndTheRetryStoresThePage) {
  auto server = sqldb::testenv::MySQL();
  ASSERT_TRUE(server);
  orvc::Resource r = ThingResource("txend");
  r.Capabilities = {};
  std::string body;
  for (int id = 1; id <= 100; ++id) body += Thing(id);
  SetBody("/txend/data", body);
  struct Case {
    const char* name;
    const char* table;
    std::string session;  // a session variable of the job's connections
    // Ends the job's insert of id 50 while it waits for the lock; nothing
    // for a failure that comes by itself.
    std::function<void(sqldb::testenv::RowLock&, std::int64_t waiter, const std::string& table)> end;
    const char* error;  // part of the attempt's error
    bool odbc;          // tried through the ODBC connector too
  };
  const Case cases[] = {
      {"connection killed", "kill", "",
       [](sqldb::testenv::RowLock& lock, std::int64_t waiter, const std::string&) {
         lock.Exec("KILL " + std::to_string(waiter));
       },
       "", false},
      // The lock holder has done more, so the job is the deadlock's victim.
      {"deadlock", "deadlock", "",
       [](sqldb::testenv::RowLock& lock, std::int64_t, const std::string& table) {
         lock.Exec("INSERT INTO " + table + "(id, name, n) VALUES (10, 'holder', 1)");
       },
       "1213", false},
      {"KILL QUERY", "killquery", "",
       [](sqldb::testenv::RowLock& lock, std::int64_t waiter, const std::string&) {
         lock.Exec("KILL QUERY " + std::to_string(waiter));
       },
       "Query execution was interrupted", true},
      {"lock-wait timeout", "lockwait", "innodb_lock_wait_timeout=1", nullptr, "Lock wait timeout exceeded",
       true},
  };
  for (const MariaDBTarget& target : MariaDBTargets()) {
    for (const Case& c : cases) {
      if (std::string(target.name) != "mysql driver" && !c.odbc) continue;
      SCOPED_TRACE(std::string(target.name) + ": " + c.name);
      std::shared_ptr<Database> db = target.open(*server, c.session);
      ASSERT_TRUE(db);
      r.Table = fmt::format("txend_{}_{}", getpid(), c.table);
      const std::string table = db->EscapeName(r.Table);
      db->Exec("DROP TABLE IF EXISTS " + table);
      auto [res, cerr] = db->Exec(createTableSQL(*db, r));
      ASSERT_FALSE(cerr) << cerr.Text();
      std::string weight = "INSERT INTO " + table + "(id, name, n) VALUES (1000, 'holder', 1)";
      for (int id = 1001; id < 1200; ++id) weight += fmt::format(", ({}, 'holder', 1)", id);
      ctx_ = jobContext{service->client.get(), db.get(), std::nullopt};
      Job job = NewJob(r, "data");
      job.jobContext = &ctx_;
      pool::Result result = pool::Done;
      std::ostringstream out;
      {
        sqldb::testenv::RowLock lock(*server, {weight, "INSERT INTO " + table + "(id, name, n) VALUES (50, 'held', 1)"});
        log::Capture capture(out);
        std::thread worker([&] { result = job.Run(1); });
        const std::int64_t waiter = lock.Waiter();
        if (waiter != 0 && c.end) c.end(lock, waiter, table);
        worker.join();
      }
      auto [check, oerr] = sqldb::DB::Open("mysql", server->DSN());
      ASSERT_FALSE(oerr) << oerr.Text();
      auto count = [&] {
        auto [rows, qerr] = check.Query("SELECT COUNT(*) FROM " + table);
        EXPECT_FALSE(qerr) << qerr.Text();
        return qerr || !rows.Next() ? std::string("?") : sqldb::String(rows.Get(0));
      };
      EXPECT_EQ(result, pool::RetryAfterPause);
      EXPECT_THAT(job.fatal.Text(), HasSubstr(c.error));
      EXPECT_TRUE(job.errors.empty()) << Texts(job.errors).size() << " record errors, the first: "
                                      << (job.errors.empty() ? "" : job.errors[0].Text());
      EXPECT_EQ(job.inserts, 49);  // the attempt's, all rolled back
      EXPECT_THAT(Lines(out).back(), HasSubstr("[1:thing] Error: " + job.fatal.Text()));
      EXPECT_EQ(count(), "0");

      // The lock is gone: the retry stores the page whole.
      EXPECT_EQ(job.Run(1), pool::Done);
      EXPECT_FALSE(job.fatal) << job.fatal.Text();
      EXPECT_TRUE(job.errors.empty());
      EXPECT_EQ(job.inserts, 100);
      EXPECT_EQ(count(), "100");
      check.Close();
      db->Exec("DROP TABLE " + table);
      db->Close();
    }
  }
}

// The server restarts between jobs: the later jobs find the idle
// connections of the handle dead, take new ones and store their data. While
// the server stays down, a job fails at its Begin with what a new connection
// says, as any job does that finds the server down.
TEST_F(JobTest, ARestartOfTheServerBetweenJobsCostsNoJob) {
  sqldb::testenv::PrivateMariaDB* server = sqldb::testenv::PrivateMariaDB::Shared();
  ASSERT_TRUE(server);
  const sqldb::testenv::MySQLServer s = server->Server();
  SetBody("/restart/data", Things({1, 2, 3, 4, 5}));
  for (const MariaDBTarget& target : MariaDBTargets()) {
    SCOPED_TRACE(target.name);
    std::shared_ptr<Database> db = target.open(s, "");
    ASSERT_TRUE(db);
    ctx_ = jobContext{service->client.get(), db.get(), std::nullopt};
    // One table per job, all filled from the same download.
    auto jobFor = [&](const std::string& table) {
      orvc::Resource r = ThingResource("restart");
      r.Capabilities = {};
      r.Table = table;
      db->Exec("DROP TABLE IF EXISTS " + db->EscapeName(table));
      EXPECT_FALSE(db->Exec(createTableSQL(*db, r)).err);
      return NewJob(r, "data");
    };
    std::vector<Job> before{jobFor("restart_a"), jobFor("restart_b")};
    std::vector<Job> after{jobFor("restart_c"), jobFor("restart_d")};
    std::vector<Job> down{jobFor("restart_e")};
    // Through ODBC one worker: the MariaDB connector's own connect races
    // with another connect of the process (ThreadSanitizer sees it write
    // shared memory), which is not what this test is about.
    const int workers = std::string(target.name) == "ODBC connector" ? 1 : 2;
    Work(before, workers);

    server->Stop();
    ASSERT_TRUE(server->Start());
    Work(after, workers);
    for (const Job& j : after) {
      EXPECT_FALSE(j.fatal) << j.fatal.Text();
      EXPECT_EQ(j.inserts, 5);
    }
    auto [check, oerr] = sqldb::DB::Open("mysql", s.DSN());
    ASSERT_FALSE(oerr);
    for (const char* table : {"restart_c", "restart_d"}) {
      auto [rows, qerr] = check.Query(std::string("SELECT COUNT(*) FROM ") + table);
      ASSERT_FALSE(qerr) << qerr.Text();
      ASSERT_TRUE(rows.Next());
      EXPECT_EQ(sqldb::String(rows.Get(0)), "5") << table;
    }
    check.Close();

    server->Stop();
    std::string newConnection;
    {
      const std::string dsn = std::string(target.name) == "mysql driver" ? s.DSN() : s.ODBC();
      auto [fresh, ferr] = sqldb::DB::Open(std::string(target.name) == "mysql driver" ? "mysql" : "odbc", dsn);
      ASSERT_FALSE(ferr);
      newConnection = fresh.Ping().Text();
    }
    service->server->ClearRequests();
    Work(down, 1);
    EXPECT_EQ(down[0].fatal.Text(), newConnection);
    EXPECT_TRUE(Requested("restart").empty());  // given up at once, before any download
    ASSERT_TRUE(server->Start());
    db->Close();
  }
}

// A full table fails every insert of the page: the attempts end, the pool
// gives the job up at its limit, and the job counts as failed instead of
// holding record errors. A MEMORY table made while the session allowed it
// the least memory; that engine keeps what it took, so the table has no key
// for the retries to meet.
TEST_F(JobTest, AFullTableFailsTheJobNotItsRecords) {
  auto server = sqldb::testenv::MySQL();
  ASSERT_TRUE(server);
  orvc::Resource r = ThingResource("fulltable", {});
  r.Capabilities = {};
  r.Table = fmt::format("fulltable_{}", getpid());
  std::string body;
  for (int id = 1; id <= 200; ++id) body += Thing(id);
  SetBody("/fulltable/data", body);
  for (const MariaDBTarget& target : MariaDBTargets()) {
    SCOPED_TRACE(target.name);
    std::shared_ptr<Database> db = target.open(*server, "");
    ASSERT_TRUE(db);
    {
      auto [small, err] = openDatabase("mysql", server->DSN("max_heap_table_size=16384&default_storage_engine=MEMORY"));
      ASSERT_FALSE(err) << err.Text();
      small->Exec("DROP TABLE IF EXISTS " + small->EscapeName(r.Table));
      auto [res, cerr] = small->Exec(createTableSQL(*small, r));
      ASSERT_FALSE(cerr) << cerr.Text();
      small->Close();
    }
    ctx_ = jobContext{service->client.get(), db.get(), std::nullopt};
    service->server->ClearRequests();
    Job job = NewJob(r, "data");
    std::ostringstream out;
    {
      log::Capture capture(out);
      Work(job);
    }
    EXPECT_EQ(Requested("fulltable").size(), 6u);
    EXPECT_THAT(job.fatal.Text(), HasSubstr("The table '" + r.Table + "' is full"));
    EXPECT_TRUE(job.errors.empty()) << Texts(job.errors).size() << " record errors, the first: "
                                    << (job.errors.empty() ? "" : job.errors[0].Text());
    EXPECT_TRUE(job.totalerrors.empty());
    db->Exec("DROP TABLE " + db->EscapeName(r.Table));
    db->Close();
  }
}

// Another connection holds SQLite's write lock past the busy timeout: the
// attempt ends at its first insert instead of skipping record after record,
// and once the lock is gone the retry stores the page whole.
TEST_F(JobTest, ALockedSQLiteFileEndsTheAttemptAndTheRetryStoresThePage) {
  struct Case {
    const char* name;
    std::string type;  // of the target
    std::string dsn;   // after the file's name
  };
  const Case cases[] = {
      {"sqlite3", "sqlite3", "?_busy_timeout=50"},
      {"SQLite ODBC driver", "mssql", ";Timeout=50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.path() + "/locked" + std::to_string(++files_) + ".db";
    std::shared_ptr<Database> db;
    if (c.type == "sqlite3") {
      auto [d, err] = openDatabase("sqlite3", file + c.dsn);
      ASSERT_FALSE(err) << err.Text();
      db = d;
    } else {
      auto [d, err] = openDatabase("mssql", "DRIVER=SQLite3;Database=" + file + c.dsn);
      ASSERT_FALSE(err) << err.Text();
      db = d;
    }
    auto [reader, rerr] = sqldb::DB::Open("sqlite3", file);
    ASSERT_FALSE(rerr) << rerr.Text();
    reader_ = reader;
    orvc::Resource r = ThingResource("locked");
    r.Capabilities = {};
    ASSERT_FALSE(db->Exec(createTableSQL(*db, r)).err);
    SetBody("/locked/data", Things({1, 2, 3, 4, 5, 6, 7, 8}));
    ctx_ = jobContext{service->client.get(), db.get(), std::nullopt};
    Job job = NewJob(r, "data");
    job.jobContext = &ctx_;

    auto [holder, herr] = sqldb::DB::Open("sqlite3", file);
    ASSERT_FALSE(herr) << herr.Text();
    holder.SetMaxOpenConns(1);
    ASSERT_FALSE(holder.Exec("BEGIN IMMEDIATE").err);
    std::ostringstream out;
    pool::Result result;
    {
      log::Capture capture(out);
      result = job.Run(1);
    }
    EXPECT_EQ(result, pool::RetryAfterPause);
    EXPECT_THAT(job.fatal.Text(), HasSubstr("database is locked"));
    EXPECT_TRUE(job.errors.empty()) << Texts(job.errors).size();
    EXPECT_EQ(job.inserts, 0);
    EXPECT_EQ(Count("locked"), 0);
    ASSERT_FALSE(holder.Exec("ROLLBACK").err);
    holder.Close();

    EXPECT_EQ(job.Run(1), pool::Done);
    EXPECT_FALSE(job.fatal) << job.fatal.Text();
    EXPECT_TRUE(job.errors.empty());
    EXPECT_EQ(Count("locked"), 8);
    db->Close();
  }
}

// A record that the engine refuses (here a duplicate key) leaves the
// transaction open: the record is an error of its own and the page goes on,
// on SQLite and on MariaDB through its own driver and through ODBC.
TEST_F(JobTest, ARefusedInsertKeepsTheTransactionOpen) {
  auto server = sqldb::testenv::MySQL();
  ASSERT_TRUE(server);
  orvc::Resource r = ThingResource("dupkeys");
  r.Capabilities = {};
  SetBody("/dupkeys/data", Things({1, 2, 2, 3}));
  for (const std::string target : {"sqlite3", "mysql driver", "ODBC connector"}) {
    SCOPED_TRACE(target);
    std::shared_ptr<Database> db;
    if (target == "sqlite3") {
      OpenSQLite();
      db = db_;
    } else {
      for (const MariaDBTarget& t : MariaDBTargets())
        if (t.name == target) db = t.open(*server, "");
      ASSERT_TRUE(db);
      r.Table = fmt::format("dupkeys_{}", getpid());
      db->Exec("DROP TABLE IF EXISTS " + db->EscapeName(r.Table));
    }
    auto [res, cerr] = db->Exec(createTableSQL(*db, r));
    ASSERT_FALSE(cerr) << cerr.Text();
    ctx_ = jobContext{service->client.get(), db.get(), std::nullopt};
    Job job = NewJob(r, "data");
    job.jobContext = &ctx_;
    EXPECT_EQ(job.Run(1), pool::Done);
    EXPECT_FALSE(job.fatal) << job.fatal.Text();
    EXPECT_EQ(job.inserts, 3);
    ASSERT_EQ(job.errors.size(), 1u);
    EXPECT_TRUE(sqldb::IsRecordError(job.errors[0])) << job.errors[0].Text();
    auto [rows, qerr] = db->Exec("SELECT 1");
    EXPECT_FALSE(qerr);
    auto [tx, berr] = db->Begin();
    ASSERT_FALSE(berr) << berr.Text();
    const orvc::FieldValue id(std::int64_t{1});
    auto [dup, derr] = tx.Exec("INSERT INTO " + db->EscapeName(r.Table) + "(id) VALUES (?)", {&id, 1});
    EXPECT_TRUE(derr);  // the three rows are there
    EXPECT_TRUE(tx.Active());
    EXPECT_FALSE(tx.Rollback());
    if (target != "sqlite3") db->Exec("DROP TABLE " + db->EscapeName(r.Table));
    db->Close();
  }
}

// Four workers share the client and one MariaDB handle: every page, day and
// whole resource lands once. Run under ThreadSanitizer this is the check for
// data races between the workers.
TEST_F(JobTest, FourWorkersShareTheClientAndAMariaDBHandle) {
  auto server = sqldb::testenv::MySQL();
  ASSERT_TRUE(server);
  auto [db, err] = openDatabase("mysql", server->DSN());
  ASSERT_FALSE(err) << err.Text();
  const std::string suffix = "_job" + std::to_string(getpid());
  std::vector<orvc::Resource> resources;
  for (const char* plural : {"invoices", "notes", "clients", "settings"}) {
    orvc::Resource r = Schema(plural);
    r.Table += suffix;
    db->Exec("DROP TABLE IF EXISTS " + db->EscapeName(r.Table));
    auto [res, cerr] = db->Exec(createTableSQL(*db, r));
    ASSERT_FALSE(cerr) << cerr.Text();
    resources.push_back(r);
  }
  std::vector<Job> jobs;
  jobs.push_back(NewLastPageJob(0, 40, resources[0]));
  jobs.push_back(NewLastPageJob(0, 7, resources[1]));
  for (Job& j : NewDateJobs(3, timeutil::Time::Date(2024, 1, 1, 0, 0, 0, 0, timeutil::Zone::UTC()),
                            timeutil::Time::Date(2024, 4, 30, 0, 0, 0, 0, timeutil::Zone::UTC()),
                            resources[2]))
    jobs.push_back(j);
  jobs.push_back(NewJob(resources[3], "data"));
  ctx_ = jobContext{service->client.get(), db.get(), std::nullopt};
  std::ostringstream out;
  {
    log::Capture capture(out);
    Work(jobs, 4);
  }
  std::int64_t clients = 0;
  for (const Job& j : jobs) {
    EXPECT_FALSE(j.fatal) << j.path << ": " << j.fatal.Text();
    if (j.Resource.Plural == "clients") clients += j.inserts;
  }
  EXPECT_EQ(jobs[0].inserts, 250);
  EXPECT_EQ(jobs[1].inserts, 60);
  EXPECT_EQ(clients, 120);  // every client's day lies in the range
  EXPECT_EQ(jobs.back().inserts, 5);

  auto [check, oerr] = sqldb::DB::Open("mysql", server->DSN());
  ASSERT_FALSE(oerr) << oerr.Text();
  const std::int64_t want[] = {250, 60, 120, 5};
  for (size_t i = 0; i < resources.size(); ++i) {
    auto [rows, qerr] = check.Query("SELECT COUNT(*) FROM " + db->EscapeName(resources[i].Table));
    ASSERT_FALSE(qerr) << qerr.Text();
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(sqldb::String(rows.Get(0)), std::to_string(want[i])) << resources[i].Table;
    rows.Close();
    db->Exec("DROP TABLE " + db->EscapeName(resources[i].Table));
  }
  check.Close();
  db->Close();
}

}  // namespace
}  // namespace varndb
