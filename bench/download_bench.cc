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
//
// Then the inflater alone, in-process, against zlib alone on the same
// single-member gzip bodies of about 4 and 50 MiB, fed in pieces of 200 to
// 256 KiB as the client feeds it (rates in MB/s of the decoded bytes, on
// thread CPU time; the two take turns, and each round gives one ratio):
//   inflate_4MiB: N MB/s
//   zlib_inflate_4MiB: N MB/s
//   inflate_4MiB_ratio_to_zlib: N
//   inflate_50MiB: N MB/s
//   zlib_inflate_50MiB: N MB/s
//   inflate_50MiB_ratio_to_zlib: N
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/timing.h"
#include "pkg/http/gunzip.h"
#include "pkg/orvc/client.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/server.h"

namespace {

using namespace varndb;
using bench::Median;

constexpr int kRounds = 5;

// The output room of each read while inflating.
constexpr size_t kReadSize = 256 << 10;

// The size of the i-th piece of a gzip body as it arrives: 200 to 256 KiB.
size_t PieceSize(size_t i) { return (200 << 10) + (i * 7919) % (56 << 10); }

// NDJSON records of at least `size` bytes with random figures in them, so
// that gzip makes about a third of them: a long body gives a long member.
std::string RandomRecords(size_t size) {
  std::string text;
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (int i = 0; text.size() < size; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    fmt::format_to(std::back_inserter(text), "{{\"id\":{},\"amount\":{}.{:02},\"ref\":\"{:x}\"}}\n", i,
                   x % 100000, x % 97, x >> 20);
  }
  return text;
}

// One single-member gzip body and what it inflates to.
struct GzipBody {
  const char* name;
  std::string gz;
  size_t textSize;
};

// A body of about `compressed` bytes in gzip.
GzipBody MakeGzipBody(const char* name, size_t compressed) {
  const std::string sample = RandomRecords(1 << 20);
  const double ratio = static_cast<double>(fakes::Gzip(sample).size()) / static_cast<double>(sample.size());
  const std::string text = RandomRecords(static_cast<size_t>(static_cast<double>(compressed) / ratio));
  return {name, fakes::Gzip(text), text.size()};
}

// Thread CPU seconds that the inflater takes over the body, or a negative
// value when it does not give the body back whole.
double TimeInflater(const GzipBody& b) {
  std::string out(kReadSize, '\0');
  const double t0 = bench::ThreadCPUNow();
  http::Inflater inf;
  size_t made = 0, used = 0;
  for (size_t i = 0; used < b.gz.size(); ++i) {
    const size_t end = std::min(b.gz.size(), used + PieceSize(i));
    std::string_view in = std::string_view(b.gz).substr(used, end - used);
    for (;;) {
      const size_t before = in.size();
      auto [n, err] = inf.Run(in, out, end == b.gz.size());
      if (err) return -1;
      made += n;
      if (n == 0 && in.size() == before) break;
    }
    if (!in.empty()) return -1;
    used = end;
  }
  const double took = bench::ThreadCPUNow() - t0;
  return inf.AtEnd() && made == b.textSize ? took : -1;
}

// The same for zlib alone.
double TimeZlib(const GzipBody& b) {
  std::string out(kReadSize, '\0');
  const double t0 = bench::ThreadCPUNow();
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  size_t made = 0, used = 0;
  int rc = Z_OK;
  for (size_t i = 0; used < b.gz.size() && rc != Z_STREAM_END; ++i) {
    const size_t end = std::min(b.gz.size(), used + PieceSize(i));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.gz.data() + used));
    zs.avail_in = static_cast<uInt>(end - used);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      made += out.size() - zs.avail_out;
    } while (rc == Z_OK && zs.avail_out == 0);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    used = end - zs.avail_in;
  }
  inflateEnd(&zs);
  const double took = bench::ThreadCPUNow() - t0;
  return rc == Z_STREAM_END && used == b.gz.size() && made == b.textSize ? took : -1;
}

// Rates of the inflater and of zlib alone over `rounds` rounds, and the
// median of the rounds' ratios.
struct InflateFigures {
  double mine, zlib, ratio;
};

InflateFigures CompareInflaters(const GzipBody& b, int rounds) {
  std::vector<double> mine, zlib, ratio;
  const double mb = static_cast<double>(b.textSize) / 1e6;
  for (int i = 0; i < rounds; ++i) {
    double tm = 0, tz = 0;
    // The inflater goes first in even rounds, zlib in odd ones.
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        tm = TimeInflater(b);
      } else {
        tz = TimeZlib(b);
      }
    }
    if (tm <= 0 || tz <= 0) {
      std::fprintf(stderr, "%s: %s did not give the body back whole\n", b.name,
                   tm <= 0 ? "the inflater" : "zlib");
      return {-1, -1, -1};
    }
    mine.push_back(mb / tm);
    zlib.push_back(mb / tz);
    ratio.push_back(tz / tm);
  }
  std::fprintf(stderr, "%s: %zu bytes of gzip, %zu inflated, %d rounds\n", b.name, b.gz.size(),
               b.textSize, rounds);
  return {Median(mine), Median(zlib), Median(ratio)};
}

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

  struct {
    GzipBody body;
    int rounds;
    InflateFigures figures;
  } inflates[] = {{MakeGzipBody("4MiB", 4u << 20), 21, {}}, {MakeGzipBody("50MiB", 50u << 20), 7, {}}};
  for (auto& c : inflates) {
    c.figures = CompareInflaters(c.body, c.rounds);
    if (c.figures.ratio < 0) return 1;
  }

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
  for (const auto& c : inflates) {
    std::printf("inflate_%s: %.0f MB/s\n", c.body.name, c.figures.mine);
    std::printf("zlib_inflate_%s: %.0f MB/s\n", c.body.name, c.figures.zlib);
    std::printf("inflate_%s_ratio_to_zlib: %.2f\n", c.body.name, c.figures.ratio);
  }
  return 0;
}
