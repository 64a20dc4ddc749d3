// Download throughput of the export client over TLS on the loopback address,
// against the curl program fetching the same bodies in the same run.
//
// Runs the fake export service in-process. Prints, last:
//   speed test: N MB/s        MeasureDownload of 256 MB
//   curl speed test: N MB/s   the curl program, same URL and certificate
//   open stream: N MB/s       OpenStream of a 64 MB pre-built NDJSON body, gzip
//   open stream without gzip: N MB/s
//   curl open stream: N MB/s  curl --compressed of that body (to /dev/null)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/orvc/client.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/server.h"

namespace {

using namespace varndb;

constexpr int kRounds = 3;

// Best MB/s (of the decoded body's size) of the curl program over kRounds, or
// a negative value without it. A fresh process also makes a fresh connection.
double Curl(const std::string& dir, const std::string& url, bool compressed, double bytes) {
  double best = -1;
  for (int i = 0; i < kRounds; ++i) {
    std::string cmd = "curl -s -o /dev/null -w '%{time_total}' --cacert " + dir +
                      "/ca.crt --cert " + dir + "/client.crt --key " + dir + "/client.key " +
                      (compressed ? "--compressed " : "") + "'" + url + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[64] = "";
    size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    buf[n] = 0;
    if (pclose(p) != 0) return -1;
    if (std::atof(buf) > 0) best = std::max(best, bytes / 1e6 / std::atof(buf));
  }
  return best;
}

}  // namespace

int main() {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("download-bench-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(dir);
  auto [ca, err] = fakes::FixtureCA::Create(dir);
  if (err) return std::fprintf(stderr, "%s\n", err.Text().c_str()), 1;
  auto [cert, cerr] = ca->IssueClient("bench");
  if (cerr) return std::fprintf(stderr, "%s\n", cerr.Text().c_str()), 1;
  std::ofstream(dir + "/client.crt") << cert.certPEM;
  std::ofstream(dir + "/client.key") << cert.keyPEM;

  fakes::DataSetOptions data;
  data.invoices = 2000;
  fakes::ExportService service(data);
  std::string body;
  const std::string page = service.Records("invoices", "data").body;
  while (body.size() < (64u << 20)) body += page;
  service.SetBody("/invoices/data", body);

  fakes::ServerOptions so;
  so.ca = ca.get();
  so.logRequests = false;
  auto [server, serr] = fakes::Server::Start(so);
  if (serr) return std::fprintf(stderr, "%s\n", serr.Text().c_str()), 1;
  service.MountOn(*server);
  const std::string base = server->BaseURL() + fakes::ExportService::kPrefix;

  http::Options o = orvc::TransportOptions("");
  o.caPEM = ca->CertPEM();
  orvc::Client client(base, "download-bench", o);
  client.WithCertificate({cert.certPEM, cert.keyPEM});

  double speed = 0, stream = 0, plainStream = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto [bps, e] = client.MeasureDownload("256MB");
    if (e) return std::fprintf(stderr, "%s\n", e.Text().c_str()), 1;
    speed = std::max(speed, bps / 1e6);

    orvc::Resource invoices;
    invoices.Plural = "invoices";
    const auto t0 = std::chrono::steady_clock::now();
    auto [s, se] = client.OpenStream(invoices, "data");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    if (se || s->Bytes().size() != body.size())
      return std::fprintf(stderr, "open stream: %s\n", se.Text().c_str()), 1;
    stream = std::max(stream, static_cast<double>(body.size()) / 1e6 / took.count());

    fakes::Fault plain;
    plain.gzip = false;
    server->SetFault(std::string(fakes::ExportService::kPrefix) + "/invoices/data", plain);
    const auto t1 = std::chrono::steady_clock::now();
    auto [s2, se2] = client.OpenStream(invoices, "data");
    const std::chrono::duration<double> took2 = std::chrono::steady_clock::now() - t1;
    server->ClearFaults();
    if (se2 || s2->Bytes().size() != body.size())
      return std::fprintf(stderr, "open stream: %s\n", se2.Text().c_str()), 1;
    plainStream = std::max(plainStream, static_cast<double>(body.size()) / 1e6 / took2.count());
  }
  const double curlSpeed = Curl(dir, base + "/speed-test/256MB", false, 256.0 * (1 << 20));
  const double curlStream =
      Curl(dir, base + "/invoices/data", true, static_cast<double>(body.size()));
  server.reset();
  std::filesystem::remove_all(dir);

  std::printf("speed test: %.0f MB/s\n", speed);
  if (curlSpeed >= 0) std::printf("curl speed test: %.0f MB/s\n", curlSpeed);
  std::printf("open stream: %.0f MB/s\n", stream);
  std::printf("open stream without gzip: %.0f MB/s\n", plainStream);
  if (curlStream >= 0) std::printf("curl open stream: %.0f MB/s\n", curlStream);
  return 0;
}
