// The whole download command, end to end: VarnDB's Run (log file, schema,
// table rebuild, jobs through the pool, report) against the varndb-fakes
// program serving pre-built gzip bodies over loopback TLS, into SQLite;
// against the bare loop of records.h inserting the same rows into the same
// table in one transaction. A third contender, the paged bare loop, is the
// bare loop in the shape the command must keep: one transaction per page,
// begun before the page is downloaded and inflated by the same export
// client, so that it shows what that shape alone costs, and so how close the
// command can come to the bare loop at all. All write into the same
// temporary directory, so onto the same file system; they take turns round
// by round, in an order that turns as well, and each round gives one ratio
// of each rate to the bare loop's.
//
// The resource (records.h) has a long key, so the command pages it by cursor
// with its default page size of 50000; its records are about 200 bytes of
// NDJSON with one field of each data type. The fake builds and gzips every
// body once when it starts, so a request costs it no work, and runs in a
// process of its own. Every round makes a new export client, so the
// command's connections are new as they are in a fresh process. After the
// first round the two targets are compared row by row: they must hold the
// same rows. The bare loop's rows are built before its clock starts, so it
// does nothing but bind and step.
//
// Prints, last (rates are medians over the rounds, "wall" per second that
// passed, "cpu" per CPU second: all threads of the command, the inserting
// thread of a bare loop):
//   paged_bare_to_bare_insert: N   the paged bare loop's wall-clock ratio:
//                                  the most the command's shape allows
//   ratio_to_bare_insert: N        median of the rounds' wall-clock ratios
//
//   e2e_bench [records]
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/records.h"
#include "cmd/varndb/config.h"
#include "cmd/varndb/database.h"
#include "cmd/varndb/varndb.h"
#include "pkg/orvc/client.h"
#include "pkg/sqldb/sqlite3_driver.h"

extern char** environ;

namespace varndb::bench {
namespace {

constexpr std::int64_t kPageSize = 50000;  // the command's default

int Fail(const Error& err) {
  fmt::print(stderr, "e2e_bench: {}\n", err.Text());
  return 1;
}

std::string ReadFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// The varndb-fakes program, stopped when this goes.
class Fakes {
 public:
  ~Fakes() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts it with these arguments and waits for its "port: N".
  Error Start(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return Error::New("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    std::string bin = VARNDB_FAKES;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = 0;
      return Errorf("cannot start {}", bin);
    }
    FILE* f = fdopen(out[0], "r");
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "port: %d", &port_) == 1) break;
    }
    std::fclose(f);
    if (port_ <= 0) return Error::New("varndb-fakes did not start");
    return {};
  }

  int Port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// A new export client of the fake, with its roots and client certificate.
std::unique_ptr<orvc::Client> NewClient(const std::string& base, const std::string& fakesDir) {
  http::Options transport = orvc::TransportOptions("");
  transport.caPEM = ReadFile(fakesDir + "/ca.crt");
  auto client = std::make_unique<orvc::Client>(base, "VarnDB/e2e-bench", transport);
  client->WithCertificate({ReadFile(fakesDir + "/client.crt"), ReadFile(fakesDir + "/client.key")});
  return client;
}

// One run of the download command into a new SQLite target (file name
// without ".db"), with its log lines kept off this program's output.
Result<Timing> RunCommand(const std::string& base, const std::string& fakesDir,
                          const std::string& target, const std::string& runDir) {
  const std::unique_ptr<orvc::Client> client = NewClient(base, fakesDir);

  VarnDBConfig cfg;
  cfg.Customer = "https://bench.varn.example";
  cfg.Driver = "sqlite3";
  DatabaseConfig dbc;
  dbc.Database = target;
  cfg.DSN = sqlite3().BuildDSN(dbc, std::nullopt);
  cfg.Begin = cfg.End = timeutil::Time::Date(2024, 1, 1, 0, 0, 0, 0, timeutil::Zone::UTC());
  cfg.Threads = 4;
  VarnDB command(cfg, client.get());

  // The log file goes to the working directory, its lines also to standard
  // output, which is /dev/null meanwhile.
  std::filesystem::create_directories(runDir);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(runDir);
  std::fflush(stdout);
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  close(devnull);

  const double start = WallNow();
  const double cpu = ProcessCPUNow();
  Error err = command.Run();
  const double wall = WallNow() - start;
  const double used = ProcessCPUNow() - cpu;

  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::filesystem::current_path(cwd);
  if (err) return {{}, err};
  return {{wall, used}, {}};
}

// The bare loop paged as the command pages the resource: each page's
// transaction begun, its statement prepared and then the page downloaded
// (the cursor of the row before it) and inflated, the body left unread.
Result<Timing> PagedBareInsert(const std::string& path, const std::string& base,
                               const std::string& fakesDir, const orvc::Resource& resource,
                               const StoredRows& rows) {
  const std::unique_ptr<orvc::Client> client = NewClient(base, fakesDir);
  auto download = [&](std::int64_t first) {
    const std::int64_t cursor = first == 0 ? 0 : KeyOf(first - 1);
    return client->OpenStream(resource, orvc::CursorPage(cursor, kPageSize)).err;
  };
  return BareSQLiteLoop(
      path, resource, rows.Size(), [&](std::int64_t i, sqlite3_stmt* st) { rows.Bind(i, st); },
      kPageSize, download);
}

int Main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  if (rows < 1) return Fail(Error::New("records must be at least 1"));
  char tmpl[] = "/tmp/varndb-e2e-bench.XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) return Fail(Error::New("cannot make a temporary directory"));
  const std::string dir = made;
  const orvc::Resource resource = BenchResource();

  // The bodies: the schema and the cursor pages the command asks for, the
  // empty one after a last full page included.
  const std::string fakesDir = dir + "/fakes", bodies = dir + "/bodies";
  std::filesystem::create_directories(fakesDir);
  std::filesystem::create_directories(bodies);
  std::vector<std::string> args = {"--dir", fakesDir};
  auto addBody = [&](const std::string& path, const std::string& body) {
    const std::string file = fmt::format("{}/{}.ndjson", bodies, args.size());
    std::ofstream(file, std::ios::binary) << body;
    args.push_back("--body");
    args.push_back(path + "=" + file);
  };
  addBody("/schema", SchemaLine(resource));
  std::int64_t bytes = 0;
  {
    Row r;
    std::int64_t last = 0;
    for (std::int64_t offset = 0;; offset += kPageSize) {
      std::string body;
      const std::int64_t end = std::min(rows, offset + kPageSize);
      for (std::int64_t i = offset; i < end; ++i) {
        FillRow(i, r);
        AppendJSON(r, body);
      }
      bytes += static_cast<std::int64_t>(body.size());
      addBody("/" + resource.Plural + "/" + orvc::CursorPage(last, kPageSize), body);
      if (end - offset < kPageSize) break;
      last = KeyOf(end - 1);
    }
  }
  Fakes fakes;
  if (Error err = fakes.Start(args)) return Fail(err);
  std::filesystem::remove_all(bodies);  // read and gzipped by the fake
  const std::string base = fmt::format("https://localhost:{}/orvane-connect", fakes.Port());
  const StoredRows stored(rows);

  constexpr int kRounds = 5;
  std::vector<double> commandWall, commandCPU, bareWall, bareCPU, pagedWall, pagedRatios, ratios;
  for (int round = 0; round < kRounds; ++round) {
    const std::string target = fmt::format("{}/e2e-{}", dir, round);
    const std::string bare = fmt::format("{}/bare-{}.db", dir, round);
    const std::string paged = fmt::format("{}/paged-{}.db", dir, round);
    Timing commandTook, bareTook, pagedTook;
    for (int k = 0; k < 3; ++k) {
      Result<Timing> r;
      switch ((round + k) % 3) {
        case 0:
          r = RunCommand(base, fakesDir, target, dir + "/run");
          commandTook = r.value;
          break;
        case 1:
          r = BareInsert(bare, resource, stored);
          bareTook = r.value;
          break;
        default:
          r = PagedBareInsert(paged, base, fakesDir, resource, stored);
          pagedTook = r.value;
      }
      if (r.err) return Fail(r.err);
    }
    if (round == 0) {
      if (Error err = SameRows(target + ".db", bare, resource.Table)) return Fail(err);
      if (Error err = SameRows(paged, bare, resource.Table)) return Fail(err);
    }
    const double n = static_cast<double>(rows);
    commandWall.push_back(n / commandTook.wall);
    commandCPU.push_back(n / commandTook.cpu);
    bareWall.push_back(n / bareTook.wall);
    bareCPU.push_back(n / bareTook.cpu);
    pagedWall.push_back(n / pagedTook.wall);
    pagedRatios.push_back(bareTook.wall / pagedTook.wall);
    ratios.push_back(bareTook.wall / commandTook.wall);
    fmt::print(stderr,
               "round {}: command {:.0f} records/s, bare {:.0f} rows/s, paged bare {:.0f} rows/s, "
               "ratio {:.2f} (paged bare {:.2f})\n",
               round, commandWall.back(), bareWall.back(), pagedWall.back(), ratios.back(),
               pagedRatios.back());
    std::filesystem::remove(target + ".db");
    std::filesystem::remove(bare);
    std::filesystem::remove(paged);
  }
  std::filesystem::remove_all(dir);

  fmt::print("records: {}\n", rows);
  fmt::print("record_bytes: {:.0f} B\n", static_cast<double>(bytes) / static_cast<double>(rows));
  fmt::print("bare_insert_wall: {:.0f} rows/s\n", Median(bareWall));
  fmt::print("bare_insert_cpu: {:.0f} rows/s\n", Median(bareCPU));
  fmt::print("download_command_cpu: {:.0f} records/s\n", Median(commandCPU));
  fmt::print("paged_bare_insert_wall: {:.0f} rows/s\n", Median(pagedWall));
  fmt::print("download_command_wall: {:.0f} records/s\n", Median(commandWall));
  fmt::print("paged_bare_to_bare_insert: {:.2f}\n", Median(pagedRatios));
  fmt::print("ratio_to_bare_insert: {:.2f}\n", Median(ratios));
  return 0;
}

}  // namespace
}  // namespace varndb::bench

int main(int argc, char** argv) {
  varndb::sqldb::DisableSQLiteMemoryStatistics();  // as the program's main does
  return varndb::bench::Main(argc, argv);
}
