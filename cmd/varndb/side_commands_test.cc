/*
 * Tests the two side commands, first against fakes of their interfaces and then through the real
 * client against the fake HTTPS export service. FakeMeasurer reads the same stream the command
 * writes to. Its snapshot proves that the start line was written before the download.
 * FakeVersioner answers a fixed list or error.
 */
#include "cmd/varndb/side_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "testing/fakes/ca.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/server.h"

namespace varndb {
namespace {

// Answers a fixed speed or error, and notes what was already written when the
// measurement began.
class FakeMeasurer : public MeasureDownloader {
 public:
  FakeMeasurer(const std::ostringstream& out, double speed, Error err = {})
      : out_(out), speed_(speed), err_(err) {}
  Result<double> MeasureDownload(std::string_view size) override {
    sizes.emplace_back(size);
    // The snapshot of the shared stream at the moment of measuring, compared with the start line
    // by the tests.
    writtenBefore = out_.str();
    return {speed_, err_};
  }
  std::vector<std::string> sizes;
  std::string writtenBefore;

 private:
  const std::ostringstream& out_;
  double speed_;
  Error err_;
};

class FakeVersioner : public SchemaVersioner {
 public:
  FakeVersioner(std::vector<orvc::SchemaVersion> v, Error err = {}) : v_(std::move(v)), err_(err) {}
  Result<std::vector<orvc::SchemaVersion>> SchemaVersions() override { return {v_, err_}; }

 private:
  std::vector<orvc::SchemaVersion> v_;
  Error err_;
};

constexpr char kStart[] = "Starting download speedtest (50MB)\n";

TEST(SpeedtestTest, PrintsTheTruncatedSpeed) {
  const struct {
    double speed;
    const char* want;
  } cases[] = {
      {12500000.9, "11.92 MB"},
      {1023.99, "1023 B"},
      {1024.0, "1.00 KB"},
      {0.0, "0 B"},
      {0.99, "0 B"},
      {1e30, "8589934592.00 GB"},
      {std::nan(""), "0 B"},
  };
  // 12500000.9 truncates to 12500000 bytes, shown as 11.92 MB in 1024-based units; 1023.99 stays
  // 1023 B instead of 1.00 KB; 1e30 clamps to the 64-bit maximum, 8589934592.00 GB; NaN gives 0 B.
  for (const auto& c : cases) {
    std::ostringstream out;
    FakeMeasurer m(out, c.speed);
    Error err = NewSpeedtest(m, out)->Run();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out.str(), std::string(kStart) + "Download speed: " + c.want + "/sec\n") << c.speed;
    EXPECT_EQ(m.sizes, std::vector<std::string>{"50MB"});
    EXPECT_EQ(m.writtenBefore, kStart);
  }
}

TEST(SpeedtestTest, AFailedMeasurementIsReturnedAfterTheStartLine) {
  std::ostringstream out;
  const Error fault = Error::New("Get \"https://x/speed-test/50MB\": connection refused");
  FakeMeasurer m(out, 5000, fault);
  Speedtest cmd(m, out);
  // The error comes back unchanged, and nothing follows the start line.
  EXPECT_EQ(cmd.Run(), fault);
  EXPECT_EQ(m.writtenBefore, kStart);
  EXPECT_EQ(out.str(), kStart);
}

TEST(ListVersionsTest, PrintsEachVersionAsSent) {
  // An empty list still prints the header; version texts with spaces or "%s" print verbatim, and
  // an empty release date leaves "(released on )".
  const struct {
    std::vector<orvc::SchemaVersion> versions;
    std::string want;
  } cases[] = {
      {{}, "Supported versions:\n"},
      {{{"2024.1", "2024-02-15T00:00:00Z"}, {"2023.2", "15 juni 2023"}, {"  x%s ", ""}},
       "Supported versions:\n2024.1 (released on 2024-02-15T00:00:00Z)\n"
       "2023.2 (released on 15 juni 2023)\n  x%s  (released on )\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FakeVersioner sv(c.versions);
    Error err = NewListVersions(sv, out)->Run();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(ListVersionsTest, AnErrorIsReturnedAndNothingWritten) {
  std::ostringstream out;
  const Error fault = Error::New("invalid HTTP response: 500 for url https://x/versions/data");
  // The versions are ignored once an error is returned, so not even the header is written.
  FakeVersioner sv({{"2024.1", "x"}}, fault);
  EXPECT_EQ(ListVersions(sv, out).Run(), fault);
  EXPECT_EQ(out.str(), "");
}

TEST(ListVersionsTest, AWriterThatFailsIsIgnored) {
  std::ostringstream out;
  // A stream in the bad state drops all writes, yet neither command turns that into an error.
  out.setstate(std::ios::badbit);
  FakeVersioner sv(std::vector<orvc::SchemaVersion>{{"2024.1", "x"}});
  EXPECT_FALSE(ListVersions(sv, out).Run());
  FakeMeasurer m(out, 10);
  EXPECT_FALSE(Speedtest(m, out).Run());
}

// Both commands over the export client, against the fake export service.
TEST(SideCommandsTest, AgainstTheExportService) {
  // The fixture CA signs the server's certificate and the client's, and its PEM is handed to the
  // client as a root.
  auto [ca, err] = fakes::FixtureCA::Create();
  ASSERT_FALSE(err) << err.Text();
  fakes::ServerOptions so;
  so.ca = ca.get();
  fakes::ExportService service;
  auto [server, serr] = fakes::Server::Start(so);
  ASSERT_FALSE(serr) << serr.Text();
  service.MountOn(*server);
  auto [cert, cerr] = ca->IssueClient("customer-1");
  ASSERT_FALSE(cerr) << cerr.Text();

  http::Options o = orvc::TransportOptions("");
  o.caPEM = ca->CertPEM();
  orvc::Client client(server->BaseURL() + fakes::ExportService::kPrefix, "VarnDB/4.7.5", o);
  client.WithCertificate({cert.certPEM, cert.keyPEM});
  ExportClientAdapter adapter(client);

  std::ostringstream versions;
  Error verr = NewListVersions(adapter, versions)->Run();
  ASSERT_FALSE(verr) << verr.Text();
  EXPECT_EQ(versions.str(),
            "Supported versions:\n"
            "2023.2 (released on 2023-06-01T00:00:00Z)\n"
            "2024.1 (released on 2024-02-15T00:00:00Z)\n");

  std::ostringstream speed;
  Error serr2 = NewSpeedtest(adapter, speed)->Run();
  ASSERT_FALSE(serr2) << serr2.Text();
  // The speed varies between runs, so only its form is matched: whole bytes, or two decimals with
  // a K, M or G unit.
  EXPECT_THAT(speed.str(), ::testing::MatchesRegex(
                               "Starting download speedtest \\(50MB\\)\n"
                               "Download speed: ([0-9]+ B|[0-9]+\\.[0-9][0-9] [KMG]B)/sec\n"));
  int speedCalls = 0;
  for (const auto& c : server->Requests())
    if (c.path == std::string(fakes::ExportService::kPrefix) + "/speed-test/50MB") ++speedCalls;
  EXPECT_EQ(speedCalls, 1);

  // Once the certificate is revoked the service refuses the call, and the command returns that
  // error before writing anything.
  service.SetRevoked(true);
  std::ostringstream none;
  EXPECT_TRUE(NewListVersions(adapter, none)->Run());
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace varndb
