// Downloads one paged resource of 1,000,000 records of 10 fields from the fake
// export service over loopback TLS, through the jobs and the pool, into
// SQLite; and separately into MariaDB with 4 workers, once as that one paged
// resource and once split over 4 resources so that the workers run at once.
// The SQLite rate is compared with the bare sqlite3 insert loop of
// insert_bench on the same rows, measured in the same run; that ratio is
// printed last.
//
// The service answers from bodies built before the clock starts and without
// gzip, so that the figures are the tool's, not the fake's. The pages are
// offset pages of 50000, so the table is the bare loop's own (no key index).
// MariaDB is used when the server of scripts/test.sh is named by
// VARNDB_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and _DB.
//
//   job_bench [records]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/insert_common.h"
#include "cmd/varndb/database.h"
#include "cmd/varndb/job.h"
#include "pkg/orvc/client.h"
#include "pkg/pool/pool.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/server.h"

namespace varndb::bench {
namespace {

constexpr std::int64_t kPageSize = 50000;

// Wall-clock seconds: the download runs on several threads (workers, the
// service), so its time is the time that passes.
double WallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The resource of the bench table, its fields in the table's column order.
orvc::Resource BenchResource(const std::string& plural) {
  orvc::Resource r;
  r.Name = "bench";
  r.Plural = plural;
  r.Table = plural;
  r.Capabilities = {"pagination"};
  r.Fields = {{"id", "long"},      {"n", "integer"},    {"d", "double"}, {"name", "string"},
              {"flag", "boolean"}, {"at", "datetime"},  {"big", "long"}, {"code", "string"},
              {"note", "text"},    {"m", "integer"}};
  return r;
}

// Row i as the service sends it: one JSON object and a line feed.
void AppendRecord(std::int64_t i, RawRow& r, std::string& out) {
  FillRow(i, r);
  const timeutil::Civil c = r.at.Clock();
  fmt::format_to(std::back_inserter(out),
                 "{{\"id\":{},\"n\":{},\"d\":{},\"name\":\"{}\",\"flag\":{},"
                 "\"at\":\"{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.000+00:00\",\"big\":{},"
                 "\"code\":\"{}\",\"note\":\"{}\",\"m\":{}}}\n",
                 r.id, r.n, r.d, r.name, r.flag ? "true" : "false", c.year, c.month, c.day, c.hour,
                 c.minute, c.second, r.big, r.code, r.note, r.m);
}

// Serves rows [from, to) of the bench rows as the offset pages of a resource,
// the empty page after the last one included.
void ServePages(fakes::ExportService& service, fakes::Server& server, const std::string& plural,
                std::int64_t from, std::int64_t to) {
  RawRow r;
  fakes::Fault plain;
  plain.gzip = false;
  for (std::int64_t offset = 0;; offset += kPageSize) {
    std::string body;
    for (std::int64_t i = from + offset; i < std::min(to, from + offset + kPageSize); ++i)
      AppendRecord(i, r, body);
    const std::string rest = "/" + plural + "/" + orvc::Page(offset, kPageSize);
    server.SetFault(std::string(fakes::ExportService::kPrefix) + rest, plain);
    const bool last = body.empty();
    service.SetBody(rest, std::move(body));
    if (last) break;
  }
}

// Downloads the resources with one paged job each through a pool of the
// workers into the target; returns the records per second.
Result<double> Download(orvc::Client& client, Database& db,
                        const std::vector<orvc::Resource>& resources, int workers,
                        std::int64_t expected) {
  for (const orvc::Resource& r : resources) {
    db.Exec("DROP TABLE IF EXISTS " + db.EscapeName(r.Table));
    if (Error err = db.Exec(createTableSQL(db, r)).err) return {0, err};
  }
  jobContext ctx{&client, &db, std::nullopt};
  std::vector<Job> jobs;
  for (const orvc::Resource& r : resources) jobs.push_back(NewLastPageJob(0, kPageSize, r));
  auto p = pool::New(workers, 5, std::chrono::seconds(30));
  for (Job& j : jobs) {
    j.jobContext = &ctx;
    p->Add(j);
  }
  const double start = WallNow();
  p->Work();
  const double secs = WallNow() - start;
  std::int64_t inserted = 0;
  for (const Job& j : jobs) {
    if (j.fatal) return {0, Errorf("{} {}: {}", j.Resource.Plural, j.path, j.fatal)};
    inserted += j.inserts;
  }
  if (inserted != expected) return {0, Errorf("inserted {} records, expected {}", inserted, expected)};
  for (const orvc::Resource& r : resources) db.Exec("DROP TABLE " + db.EscapeName(r.Table));
  return {static_cast<double>(inserted) / secs, {}};
}

int Fail(const Error& err) {
  fmt::print(stderr, "job_bench: {}\n", err.Text());
  return 1;
}

int Main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;

  auto [ca, caErr] = fakes::FixtureCA::Create();
  if (caErr) return Fail(caErr);
  fakes::ServerOptions so;
  so.ca = ca.get();
  so.logRequests = false;
  auto [server, sErr] = fakes::Server::Start(so);
  if (sErr) return Fail(sErr);
  fakes::ExportService service(fakes::DataSetOptions{});
  service.MountOn(*server);
  ServePages(service, *server, "bench", 0, rows);
  std::vector<orvc::Resource> quarters;
  for (int q = 0; q < 4; ++q) {
    const std::string plural = fmt::format("bench{}", q);
    ServePages(service, *server, plural, rows * q / 4, rows * (q + 1) / 4);
    quarters.push_back(BenchResource(plural));
  }

  auto [cert, certErr] = ca->IssueClient("bench");
  if (certErr) return Fail(certErr);
  http::Options transport = orvc::TransportOptions("");
  transport.caPEM = ca->CertPEM();
  orvc::Client client(server->BaseURL() + fakes::ExportService::kPrefix, "VarnDB/bench", transport);
  client.WithCertificate({cert.certPEM, cert.keyPEM});

  char tmpl[] = "/tmp/varndb-job-bench.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) return Fail(Error::New("cannot make a temporary directory"));

  // Alternate the two and keep each one's best of five, so that a
  // disturbance of the machine does not decide the comparison.
  double jobRate = 0, bareRate = 0;
  for (int round = 0; round < 5; ++round) {
    const std::string target = fmt::format("{}/jobs{}.db", dir, round);
    auto [db, openErr] = openDatabase("sqlite3", target);
    if (openErr) return Fail(openErr);
    auto [rate, err] = Download(client, *db, {BenchResource("bench")}, 4, rows);
    db->Close();
    if (err) return Fail(err);
    jobRate = std::max(jobRate, rate);
    fmt::print(stderr, "round {}: jobs {:.0f} records/s\n", round, rate);

    const std::string bare = fmt::format("{}/bare{}.db", dir, round);
    const double bareStart = WallNow();
    auto [cpu, bareErr] = BareSQLiteInsert(bare, rows);
    const double secs = WallNow() - bareStart;
    if (bareErr) return Fail(bareErr);
    bareRate = std::max(bareRate, static_cast<double>(rows) / secs);
    fmt::print(stderr, "round {}: bare {:.0f} rows/s ({:.0f} by CPU time)\n", round,
               static_cast<double>(rows) / secs, static_cast<double>(rows) / cpu);
    std::filesystem::remove(target);
    std::filesystem::remove(bare);
  }
  std::filesystem::remove_all(dir);

  double mariaOne = 0, mariaFour = 0;
  const char* host = std::getenv("VARNDB_TEST_MYSQL_HOST");
  const bool maria = host && *host;
  if (maria) {
    auto env = [](const char* n) {
      const char* v = std::getenv(n);
      return std::string(v ? v : "");
    };
    const std::string dsn = fmt::format("{}:{}@tcp({}:{})/{}", env("VARNDB_TEST_MYSQL_USER"),
                                        env("VARNDB_TEST_MYSQL_PASSWORD"), host,
                                        env("VARNDB_TEST_MYSQL_PORT"), env("VARNDB_TEST_MYSQL_DB"));
    auto [db, openErr] = openDatabase("mysql", dsn);
    if (openErr) return Fail(openErr);
    auto [one, err1] = Download(client, *db, {BenchResource("bench")}, 4, rows);
    if (err1) return Fail(err1);
    auto [four, err4] = Download(client, *db, quarters, 4, rows);
    if (err4) return Fail(err4);
    db->Close();
    mariaOne = one;
    mariaFour = four;
  } else {
    fmt::print(stderr, "job_bench: no VARNDB_TEST_MYSQL_HOST, MariaDB not measured\n");
  }

  fmt::print("records: {}\n", rows);
  fmt::print("bare_insert_rate: {:.0f} rows/s\n", bareRate);
  if (maria) {
    fmt::print("mariadb_one_resource_4_workers: {:.0f} records/s\n", mariaOne);
    fmt::print("mariadb_four_resources_4_workers: {:.0f} records/s\n", mariaFour);
  }
  fmt::print("sqlite_records_per_sec: {:.0f} records/s\n", jobRate);
  fmt::print("ratio_to_bare_insert: {:.2f}\n", jobRate / bareRate);
  return 0;
}

}  // namespace
}  // namespace varndb::bench

int main(int argc, char** argv) { return varndb::bench::Main(argc, argv); }
