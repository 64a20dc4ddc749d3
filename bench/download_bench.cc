// Download throughput of the export client over TLS on the loopback address,
// against the curl program fetching the same bodies in the same run: the two
// take turns round by round, and each round gives one ratio.
//
// Runs the fake export service in-process. Prints, last (MB = 10^6 bytes;
// rates are medians over the rounds; "ratio" lines are medians of the rounds'
// ratios, the client's rate over curl's):
//   speed_test: N MB/s              MeasureDownload of 256 MiB
//   curl_speed_test: N MB/s         the curl program, same URL and certificate
//   open_stream_plain: N MB/s       OpenStream of a 64 MiB NDJSON body, no gzip
//   open_stream: N MB/s             OpenStream of that body, gzip
//   curl_open_stream: N MB/s        curl --compressed of that body (to /dev/null)
//   speed_test_ratio_to_curl: N
//   ratio_to_curl: N                open stream against curl, both with gzip
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "pkg/orvc/client.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/server.h"

namespace {

using namespace varndb;
using bench::Median;

constexpr int kRounds = 5;

// MB/s (of the decoded body's size) of one fetch by the curl program, or a
// negative value without it. A fresh process also makes a fresh connection.
double Curl(const std::string& dir, const std::string& url, bool compressed, double bytes) {
  std::string cmd = "curl -s -o /dev/null -w '%{time_total}' --cacert " + dir + "/ca.crt --cert " +
                    dir + "/client.crt --key " + dir + "/client.key " +
                    (compressed ? "--compressed " : "") + "'" + url + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = "";
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  buf[n] = 0;
  if (pclose(p) != 0 || std::atof(buf) <= 0) return -1;
  return bytes / 1e6 / std::atof(buf);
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

  fakes::Fault plain;
  plain.gzip = false;
  const std::string dataPath = std::string(fakes::ExportService::kPrefix) + "/invoices/data";
  orvc::Resource invoices;
  invoices.Plural = "invoices";
  const double bodyBytes = static_cast<double>(body.size());
  // OpenStream's MB/s, with or without gzip; negative after a failure.
  fakes::Server& srv = *server;  // a structured binding, which a lambda may not capture
  auto openStream = [&](bool gzip) -> double {
    if (!gzip) srv.SetFault(dataPath, plain);
    const auto t0 = std::chrono::steady_clock::now();
    auto [s, se] = client.OpenStream(invoices, "data");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    srv.ClearFaults();
    if (se || s->Bytes().size() != body.size()) {
      std::fprintf(stderr, "open stream: %s\n", se.Text().c_str());
      return -1;
    }
    return bodyBytes / 1e6 / took.count();
  };

  std::vector<double> speed, curlSpeed, stream, plainStream, curlStream, speedRatio, streamRatio;
  bool haveCurl = true;
  for (int i = 0; i < kRounds; ++i) {
    // The client goes first in even rounds, curl in odd ones.
    double mine = 0, theirs = -1, mineStream = 0, theirStream = -1;
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        auto [bps, e] = client.MeasureDownload("256MB");
        if (e) return std::fprintf(stderr, "%s\n", e.Text().c_str()), 1;
        mine = bps / 1e6;
        mineStream = openStream(true);
        if (mineStream < 0) return 1;
      } else if (haveCurl) {
        theirs = Curl(dir, base + "/speed-test/256MB", false, 256.0 * (1 << 20));
        theirStream = Curl(dir, base + "/invoices/data", true, bodyBytes);
        haveCurl = theirs > 0 && theirStream > 0;
      }
    }
    const double p = openStream(false);
    if (p < 0) return 1;
    speed.push_back(mine);
    stream.push_back(mineStream);
    plainStream.push_back(p);
    if (haveCurl) {
      curlSpeed.push_back(theirs);
      curlStream.push_back(theirStream);
      speedRatio.push_back(mine / theirs);
      streamRatio.push_back(mineStream / theirStream);
    }
    std::fprintf(stderr, "round %d: speed test %.0f (curl %.0f), open stream %.0f (curl %.0f) MB/s\n",
                 i, mine, theirs, mineStream, theirStream);
  }
  server.reset();
  std::filesystem::remove_all(dir);

  std::printf("speed_test: %.0f MB/s\n", Median(speed));
  if (haveCurl) std::printf("curl_speed_test: %.0f MB/s\n", Median(curlSpeed));
  std::printf("open_stream_plain: %.0f MB/s\n", Median(plainStream));
  std::printf("open_stream: %.0f MB/s\n", Median(stream));
  if (haveCurl) {
    std::printf("curl_open_stream: %.0f MB/s\n", Median(curlStream));
    std::printf("speed_test_ratio_to_curl: %.2f\n", Median(speedRatio));
    std::printf("ratio_to_curl: %.2f\n", Median(streamRatio));
  } else {
    std::printf("curl: not found, no ratio\n");
  }
  return 0;
}
