// Downloads one paged resource of 1,000,000 records (records.h: a long key,
// one field of each data type, about 200 bytes each) from the fake export
// service over loopback TLS, through the jobs and the pool, into SQLite; and
// separately into MariaDB with 4 workers, once as that one paged resource and
// once split over 4 resources so that the workers run at once.
//
// The pages are the cursor pages a long-keyed resource gets, served gzipped
// (inflating them is the tool's work) from bodies built before the clock
// starts, so that the figures are the tool's, not the fake's. The SQLite
// rate is compared, round by round, with the bare loop of records.h inserting
// the same stored rows into the same table; the median of the rounds' ratios
// is printed last. MariaDB is used when the server of scripts/test.sh is named
// by VARNDB_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and _DB.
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

#include "bench/records.h"
#include "cmd/varndb/database.h"
#include "cmd/varndb/job.h"
#include "pkg/orvc/client.h"
#include "pkg/pool/pool.h"
#include "pkg/sqldb/sqlite3_driver.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/server.h"

namespace varndb::bench {
namespace {

constexpr std::int64_t kPageSize = 50000;

// Serves records [from, to) as the cursor pages of a resource, the empty page
// after a last full one included.
void ServePages(fakes::ExportService& service, const std::string& plural, std::int64_t from,
                std::int64_t to) {
  Row r;
  std::int64_t last = 0;  // the cursor: the key of the last record of the page before
  for (std::int64_t offset = from;; offset += kPageSize) {
    std::string body;
    const std::int64_t end = std::min(to, offset + kPageSize);
    for (std::int64_t i = offset; i < end; ++i) {
      FillRow(i, r);
      AppendJSON(r, body);
    }
    service.SetBody("/" + plural + "/" + orvc::CursorPage(last, kPageSize), std::move(body));
    if (end - offset < kPageSize) break;
    last = KeyOf(end - 1);
  }
}

// Downloads the resources with one paged job each through a pool of the
// workers into the target; returns the records per second of wall-clock time.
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
  ServePages(service, "bench", 0, rows);
  std::vector<orvc::Resource> quarters;
  for (int q = 0; q < 4; ++q) {
    const std::string plural = fmt::format("bench{}", q);
    ServePages(service, plural, rows * q / 4, rows * (q + 1) / 4);
    quarters.push_back(BenchResource(plural));
  }
  const StoredRows stored(rows);

  auto [cert, certErr] = ca->IssueClient("bench");
  if (certErr) return Fail(certErr);
  http::Options transport = orvc::TransportOptions("");
  transport.caPEM = ca->CertPEM();
  orvc::Client client(server->BaseURL() + fakes::ExportService::kPrefix, "VarnDB/bench", transport);
  client.WithCertificate({cert.certPEM, cert.keyPEM});

  char tmpl[] = "/tmp/varndb-job-bench.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) return Fail(Error::New("cannot make a temporary directory"));

  // Five rounds; the two take turns to go first, and each round gives one
  // ratio, so that a disturbance of the machine does not decide it.
  std::vector<double> jobRates, bareRates, ratios;
  for (int round = 0; round < 5; ++round) {
    double jobRate = 0, bareRate = 0;
    for (int k = 0; k < 2; ++k) {
      if ((round + k) % 2 == 0) {
        const std::string target = fmt::format("{}/jobs{}.db", dir, round);
        auto [db, openErr] = openDatabase("sqlite3", target);
        if (openErr) return Fail(openErr);
        auto [rate, err] = Download(client, *db, {BenchResource("bench")}, 4, rows);
        db->Close();
        if (err) return Fail(err);
        jobRate = rate;
        std::filesystem::remove(target);
      } else {
        const std::string bare = fmt::format("{}/bare{}.db", dir, round);
        auto [took, bareErr] = BareInsert(bare, BenchResource("bench"), stored);
        if (bareErr) return Fail(bareErr);
        bareRate = static_cast<double>(rows) / took.wall;
        std::filesystem::remove(bare);
      }
    }
    fmt::print(stderr, "round {}: jobs {:.0f} records/s, bare {:.0f} rows/s\n", round, jobRate,
               bareRate);
    jobRates.push_back(jobRate);
    bareRates.push_back(bareRate);
    ratios.push_back(jobRate / bareRate);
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
    db->Exec("DROP TABLE bench");
    for (const orvc::Resource& r : quarters) db->Exec("DROP TABLE " + db->EscapeName(r.Table));
    db->Close();
    mariaOne = one;
    mariaFour = four;
  } else {
    fmt::print(stderr, "job_bench: no VARNDB_TEST_MYSQL_HOST, MariaDB not measured\n");
  }

  // Rates of wall-clock time, medians over the rounds.
  fmt::print("records: {}\n", rows);
  fmt::print("bare_insert_wall: {:.0f} rows/s\n", Median(bareRates));
  if (maria) {
    fmt::print("mariadb_one_resource_4_workers_wall: {:.0f} records/s\n", mariaOne);
    fmt::print("mariadb_four_resources_4_workers_wall: {:.0f} records/s\n", mariaFour);
  }
  fmt::print("sqlite_jobs_wall: {:.0f} records/s\n", Median(jobRates));
  fmt::print("ratio_to_bare_insert: {:.2f}\n", Median(ratios));
  return 0;
}

}  // namespace
}  // namespace varndb::bench

int main(int argc, char** argv) {
  varndb::sqldb::DisableSQLiteMemoryStatistics();  // as the program's main does
  return varndb::bench::Main(argc, argv);
}
