#include "pkg/orvc/client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "testing/fakes/ca.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/proxy.h"
#include "testing/fakes/server.h"

namespace varndb::orvc {
namespace {

using fakes::Call;
using fakes::Fault;
using namespace std::chrono_literals;

constexpr char kUA[] = "VarnDB/4.7.5 (test; linux; amd64) cxx/20";

// The export service on a fresh server, and a certified client for it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ca, err] = fakes::FixtureCA::Create();
    ASSERT_FALSE(err) << err.Text();
    ca_ = std::move(ca);
    server_ = Start({});
    service_.MountOn(*server_);
    auto [cert, cerr] = ca_->IssueClient("customer-1");
    ASSERT_FALSE(cerr) << cerr.Text();
    cert_ = {cert.certPEM, cert.keyPEM};
  }

  std::unique_ptr<fakes::Server> Start(fakes::ServerOptions o) {
    o.ca = ca_.get();
    auto [s, err] = fakes::Server::Start(o);
    EXPECT_FALSE(err) << err.Text();
    return std::move(s);
  }

  http::Options Transport() const {
    http::Options o = TransportOptions("");
    o.caPEM = ca_->CertPEM();
    return o;
  }

  std::string Base(const fakes::Server& s) const {
    return s.BaseURL() + fakes::ExportService::kPrefix;
  }

  std::unique_ptr<Client> NewClient(http::Options o, uint64_t limit = kMaxStreamBody) {
    auto c = std::make_unique<Client>(Base(*server_), kUA, std::move(o), limit);
    c->WithCertificate(cert_);
    return c;
  }
  std::unique_ptr<Client> NewClient() { return NewClient(Transport()); }

  // Requests the server received for a path below the prefix.
  std::vector<Call> CallsTo(std::string_view rest) const {
    std::vector<Call> out;
    for (auto& c : server_->Requests())
      if (c.path == std::string(fakes::ExportService::kPrefix) + std::string(rest)) out.push_back(c);
    return out;
  }

  void SetFault(std::string_view rest, Fault f) {
    server_->SetFault(std::string(fakes::ExportService::kPrefix) + std::string(rest), f);
  }

  const fakes::FakeResource& Fake(std::string_view plural) const {
    for (const auto& r : service_.Resources())
      if (r.plural == plural) return r;
    throw std::runtime_error("no such resource");
  }

  std::unique_ptr<fakes::FixtureCA> ca_;
  fakes::ExportService service_;  // outlives the servers it is mounted on
  std::unique_ptr<fakes::Server> server_;
  http::Certificate cert_;
};

Resource Named(std::string plural) {
  Resource r;
  r.Plural = std::move(plural);
  return r;
}

TEST_F(ClientTest, GetsCarryTheHeadersAndThePostDoesNot) {
  for (std::string version : {"", "2023.2"}) {
    SCOPED_TRACE("schema version '" + version + "'");
    server_->ClearRequests();
    auto c = NewClient();
    c->SchemaVersion = version;
    ASSERT_FALSE(c->Version().err);
    ASSERT_FALSE(c->Schema().err);
    ASSERT_FALSE(c->SchemaVersions().err);
    ASSERT_FALSE(c->MeasureDownload("1KB").err);
    ASSERT_FALSE(c->OpenStream(Named("clients"), "data").err);
    ASSERT_FALSE(c->SendEmail({"a@b.nl"}, "s", "b"));

    auto calls = server_->Requests();
    ASSERT_EQ(calls.size(), 6u);
    for (const Call& call : calls) {
      SCOPED_TRACE(call.method + " " + call.target);
      EXPECT_EQ(call.Header("User-Agent"), kUA);
      EXPECT_FALSE(call.HasHeader("Expect"));
      if (call.method == "GET") {
        EXPECT_EQ(call.Header("Accept"), "application/x-ndjson,application/json");
        EXPECT_EQ(call.HasHeader("Orvane-SchemaVersion"), !version.empty());
        if (!version.empty()) {
          EXPECT_EQ(call.Header("Orvane-SchemaVersion"), version);
          bool canonical = false;
          for (const auto& [k, v] : call.headers) canonical |= k == "Orvane-Schemaversion";
          EXPECT_TRUE(canonical);
        }
      } else {
        EXPECT_EQ(call.method, "POST");
        EXPECT_FALSE(call.HasHeader("Accept"));
        EXPECT_FALSE(call.HasHeader("Orvane-SchemaVersion"));
        EXPECT_EQ(call.Header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(call.Header("Content-Length"), std::to_string(call.body.size()));
      }
    }
  }
}

TEST_F(ClientTest, Version) {
  auto c = NewClient();
  auto [v, err] = c->Version();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v, "3.2.1");

  struct Case {
    const char* body;
    const char* want;
    bool fails;
  };
  const Case cases[] = {
      {"{\"version\":\" 2.1.0\\n\"}\n", "2.1.0", false},
      {"", "", false},
      {"{\"version\":\"1.0\"}\n{\"other\":1}\n", "1.0", false},
      {"{\"version\":\"1.0\"}{\"Version\":\"2.0\"}", "2.0", false},
      {"null\n", "", false},
      {"{\"version\":", "", true},
      {"[{\"version\":\"1\"}]", "", true},
      {"{\"version\":5}", "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    service_.SetBody("/version", tc.body, "application/json");
    auto [got, gerr] = c->Version();
    EXPECT_EQ(static_cast<bool>(gerr), tc.fails) << gerr.Text();
    if (!tc.fails) {
      EXPECT_EQ(got, tc.want);
    }
  }
}

TEST_F(ClientTest, AnswersOtherThan200AreInvalidResponses) {
  auto c = NewClient();
  const std::string base = Base(*server_);
  struct Op {
    const char* rest;
    std::function<Error()> call;
  };
  const Op ops[] = {
      {"/version", [&] { return c->Version().err; }},
      {"/schema", [&] { return c->Schema().err; }},
      {"/versions/data", [&] { return c->SchemaVersions().err; }},
      {"/speed-test/1KB", [&] { return c->MeasureDownload("1KB").err; }},
      {"/clients/data", [&] { return c->OpenStream(Named("clients"), "data").err; }},
      {"/sendmail", [&] { return c->SendEmail({"x@y.z"}, "s", "b"); }},
  };
  for (int status : {201, 204, 403, 500}) {
    for (const Op& op : ops) {
      SCOPED_TRACE(fmt::format("{} {}", status, op.rest));
      Fault f;
      f.status = status;
      server_->ClearFaults();
      SetFault(op.rest, f);
      server_->ClearRequests();
      Error err = op.call();
      const auto* inv = err.As<InvalidResponseError>();
      ASSERT_NE(inv, nullptr) << err.Text();
      EXPECT_EQ(inv->StatusCode, status);
      EXPECT_EQ(inv->URL, base + op.rest);
      EXPECT_EQ(err.Text(), fmt::format("invalid HTTP response: {} for url {}{}", status, base, op.rest));
      // Only the version request keeps the body.
      EXPECT_EQ(inv->Body, std::string(op.rest) == "/version" && status != 204 ? "fault" : "");
      EXPECT_EQ(server_->Requests().size(), 1u) << "an answer is never repeated";
    }
  }
}

TEST_F(ClientTest, RevokedCertificateAndNoCertificate) {
  service_.SetRevoked(true);
  auto [v, err] = NewClient()->Version();
  const auto* inv = err.As<InvalidResponseError>();
  ASSERT_NE(inv, nullptr) << err.Text();
  EXPECT_EQ(inv->StatusCode, 403);
  EXPECT_NE(inv->Body.find("Certificate has been revoked"), std::string::npos);
  service_.SetRevoked(false);

  Client uncertified(Base(*server_), kUA, Transport());
  auto [v2, err2] = uncertified.Version();
  inv = err2.As<InvalidResponseError>();
  ASSERT_NE(inv, nullptr) << err2.Text();
  EXPECT_EQ(inv->StatusCode, 403);

  auto [other, oerr] = fakes::FixtureCA::Create("", "Some other CA");
  ASSERT_FALSE(oerr);
  auto [stranger, serr] = other->IssueClient("stranger");
  ASSERT_FALSE(serr);
  Client wrong(Base(*server_), kUA, Transport());
  wrong.WithCertificate({stranger.certPEM, stranger.keyPEM});
  Error err3 = wrong.Version().err;
  inv = err3.As<InvalidResponseError>();
  ASSERT_NE(inv, nullptr) << err3.Text();
  EXPECT_EQ(inv->StatusCode, 403);
}

TEST_F(ClientTest, RefusesOldTLSAndForeignServersOnceCertified) {
  fakes::ServerOptions old;
  old.tls12Only = true;
  auto oldServer = Start(old);
  service_.MountOn(*oldServer);
  auto [other, err] = fakes::FixtureCA::Create("", "Another CA");
  ASSERT_FALSE(err);
  fakes::ServerOptions foreignOpts;
  foreignOpts.serverCA = other.get();
  auto foreign = Start(foreignOpts);
  service_.MountOn(*foreign);

  // Before the certificate TLS 1.2 is spoken: the service answers (and refuses).
  Client before(Base(*oldServer), kUA, Transport());
  EXPECT_NE(before.Version().err.As<InvalidResponseError>(), nullptr);

  for (const fakes::Server* s : {oldServer.get(), foreign.get()}) {
    Client c(Base(*s), kUA, Transport());
    c.WithCertificate(cert_);
    auto [v, verr] = c.Version();
    ASSERT_TRUE(verr);
    EXPECT_EQ(verr.As<InvalidResponseError>(), nullptr) << verr.Text();
    EXPECT_TRUE(verr.Text().starts_with("Get \"" + Base(*s) + "/version\": ")) << verr.Text();
  }
}

TEST_F(ClientTest, RetriesFailedExchangesOnly) {
  http::Options o = Transport();
  // Wide margins: a busy machine must not make the answered attempt time out.
  o.responseHeaderTimeout = 500ms;
  auto c = NewClient(o);
  Fault slow;
  slow.stallBeforeHeaderMs = 2000;

  slow.times = 1;
  SetFault("/version", slow);
  auto [v, err] = c->Version();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(v, "3.2.1");
  EXPECT_EQ(CallsTo("/version").size(), 2u);

  server_->ClearRequests();
  slow.times = 2;
  SetFault("/schema", slow);
  auto [s, serr] = c->Schema();
  ASSERT_TRUE(serr);
  EXPECT_NE(serr.Text().find("timeout awaiting response headers"), std::string::npos) << serr.Text();
  EXPECT_EQ(CallsTo("/schema").size(), 2u);

  server_->ClearRequests();
  slow.times = 1;
  SetFault("/versions/data", slow);
  EXPECT_FALSE(c->SchemaVersions().err);
  EXPECT_EQ(CallsTo("/versions/data").size(), 2u);

  // One attempt only for the downloads and the mail.
  server_->ClearRequests();
  slow.times = -1;
  SetFault("/clients/data", slow);
  SetFault("/speed-test/1KB", slow);
  SetFault("/sendmail", slow);
  EXPECT_TRUE(c->OpenStream(Named("clients"), "data").err);
  EXPECT_TRUE(c->MeasureDownload("1KB").err);
  EXPECT_TRUE(c->SendEmail({"a@b.c"}, "s", "b"));
  EXPECT_EQ(server_->Requests().size(), 3u);
}

TEST_F(ClientTest, WithRetryGivesTheLastError) {
  auto c = NewClient();
  auto [res, err] = c->WithRetry("https://localhost:1/orvane-connect/version", 3);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Get \"https://localhost:1/orvane-connect/version\": "))
      << err.Text();
  auto [res2, err2] = c->WithRetry(Base(*server_) + "/nothing", 3);
  ASSERT_FALSE(err2);
  EXPECT_EQ(res2->StatusCode(), 404);
  EXPECT_EQ(CallsTo("/nothing").size(), 1u);
}

TEST_F(ClientTest, Schema) {
  auto c = NewClient();
  auto [schema, err] = c->Schema();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(schema->Resources.size(), service_.Resources().size());
  EXPECT_EQ(schema->Version, "2024.1");
  for (size_t i = 0; i < schema->Resources.size(); ++i) {
    const Resource& got = schema->Resources[i];
    const fakes::FakeResource& want = service_.Resources()[i];
    EXPECT_EQ(got.Plural, want.plural);
    EXPECT_EQ(got.Name, want.name);
    EXPECT_EQ(got.KeyFields, want.keys);
    EXPECT_EQ(got.Capabilities, want.capabilities);
    ASSERT_EQ(got.Fields.size(), want.fields.size());
    EXPECT_EQ(got.Count, static_cast<int64_t>(want.records.size()));
  }

  c->SchemaVersion = "2023.2";
  EXPECT_EQ(c->Schema().value->Version, "2023.2");

  c->SchemaVersion = "1999.1";
  EXPECT_EQ(c->Schema().err, SchemaVersionNotSupported);
  c->SchemaVersion = "";

  service_.SetBody("/schema", "{\"name\":\"a\"}\n{\"name\":\"b\",\"version\":\"\"}\n"
                              "{\"name\":\"c\",\"version\":\"5\"}\n{\"name\":\"d\",\"version\":\"6\"}\n");
  auto [s2, e2] = c->Schema();
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(s2->Version, "5");
  ASSERT_EQ(s2->Resources.size(), 4u);
  EXPECT_EQ(s2->Resources[3].Name, "d");

  service_.SetBody("/schema", "{\"name\":\"a\"}\nnull\n");
  auto [s3, e3] = c->Schema();
  ASSERT_FALSE(e3);
  ASSERT_EQ(s3->Resources.size(), 2u);
  EXPECT_EQ(s3->Resources[1].Name, "");
  EXPECT_TRUE(s3->Resources[1].Fields.empty());

  for (const char* bad : {"[{\"name\":\"a\"}]", "{\"count\":\"7\"}", "{\"name\":\"a\""}) {
    service_.SetBody("/schema", bad);
    auto [s4, e4] = c->Schema();
    EXPECT_TRUE(e4) << bad;
    EXPECT_EQ(s4, nullptr);
  }

  service_.SetBody("/schema", "");
  auto [s5, e5] = c->Schema();
  ASSERT_FALSE(e5);
  EXPECT_TRUE(s5->Resources.empty());
  EXPECT_EQ(s5->Version, "");

  Fault f;
  f.status = 412;
  SetFault("/schema", f);
  EXPECT_EQ(c->Schema().err, SchemaVersionNotSupported);
}

TEST_F(ClientTest, SchemaVersions) {
  auto c = NewClient();
  auto [versions, err] = c->SchemaVersions();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].Version, "2023.2");
  EXPECT_EQ(versions[0].ReleasedAt, "2023-06-01T00:00:00Z");
  EXPECT_EQ(versions[1].Version, "2024.1");

  service_.SetBody("/versions/data", "");
  auto [none, nerr] = c->SchemaVersions();
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(none.empty());

  service_.SetBody("/versions/data", "[{\"version\":\"1\"}]");
  EXPECT_TRUE(c->SchemaVersions().err);
}

TEST_F(ClientTest, MeasureDownload) {
  auto c = NewClient();
  auto [bps, err] = c->MeasureDownload("256KB");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GT(bps, 0);

  auto [zero, zerr] = c->MeasureDownload("0");
  EXPECT_FALSE(zerr);
  EXPECT_EQ(zero, 0);

  Fault cut;
  cut.gzip = false;
  cut.cutAfter = 1000;
  SetFault("/speed-test/64KB", cut);
  auto [part, perr] = c->MeasureDownload("64KB");
  EXPECT_TRUE(perr);
  EXPECT_EQ(part, 0);
}

TEST_F(ClientTest, OpenStreamBuildsTheURLAndHoldsTheBody) {
  auto c = NewClient();
  struct Case {
    std::string path;
    std::string selector;
  };
  for (const Case& tc : std::vector<Case>{{"data", "data"},
                                          {Page(10, 25), "10...25"},
                                          {CursorPage(5000000030, 7), "cursor/5000000030...7"},
                                          {"2024-01-08", "2024-01-08"},
                                          {"2024-01-01...2024-01-14", "2024-01-01...2024-01-14"}}) {
    SCOPED_TRACE(tc.path);
    const std::string plural = tc.path.starts_with("cursor") ? "invoices" : "clients";
    server_->ClearRequests();
    auto [stream, err] = c->OpenStream(Named(plural), tc.path);
    ASSERT_FALSE(err) << err.Text();
    const fakes::Reply want = service_.Records(plural, tc.selector);
    ASSERT_EQ(want.status, 200);
    EXPECT_FALSE(want.body.empty());
    EXPECT_EQ(stream->Bytes(), want.body);
    EXPECT_EQ(io::ReadAll(*stream).value, want.body);
    EXPECT_EQ(server_->Requests().at(0).target,
              fmt::format("/orvane-connect/{}/{}", plural, tc.selector));
  }

  server_->ClearRequests();
  auto [s2, e2] = c->OpenStream(Named("work orders/2"), "data");
  ASSERT_NE(e2.As<InvalidResponseError>(), nullptr) << e2.Text();
  EXPECT_EQ(e2.As<InvalidResponseError>()->URL, Base(*server_) + "/work+orders%2F2/data");
  EXPECT_EQ(server_->Requests().at(0).target, "/orvane-connect/work+orders%2F2/data");
  EXPECT_EQ(s2, nullptr);
}

TEST_F(ClientTest, OpenStreamGzipAndBrokenBodies) {
  auto c = NewClient();
  const std::string whole = service_.Records("invoices", "data").body;
  ASSERT_GT(whole.size(), 10000u);
  for (bool gzip : {true, false}) {
    Fault f;
    f.gzip = gzip;
    SetFault("/invoices/data", f);
    auto [s, err] = c->OpenStream(Named("invoices"), "data");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s->Bytes(), whole);
  }

  Fault cut;
  cut.gzip = false;
  cut.cutAfter = 4321;
  SetFault("/invoices/data", cut);
  auto [part, perr] = c->OpenStream(Named("invoices"), "data");
  ASSERT_TRUE(perr);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->Bytes(), whole.substr(0, 4321));

  http::Options o = Transport();
  o.ioTimeout = 500ms;
  Fault stall;
  stall.gzip = false;
  stall.stallMidBodyMs = 2500;
  SetFault("/invoices/data", stall);
  auto [half, herr] = NewClient(o)->OpenStream(Named("invoices"), "data");
  ASSERT_TRUE(herr);
  EXPECT_NE(herr.Text().find("i/o timeout"), std::string::npos) << herr.Text();
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->Bytes(), whole.substr(0, whole.size() / 2));
}

TEST_F(ClientTest, AGzipAnswerThatEndsTooSoonIsAnError) {
  auto c = NewClient();
  const std::string whole = service_.Records("invoices", "data").body;
  size_t eighth = 0;
  for (int i = 0; i < 8; ++i) eighth = whole.find('\n', eighth) + 1;
  constexpr long long kAll = 1LL << 40;  // everything but the gzip stream's end
  struct Case {
    const char* rest;
    long long cutAt;
    std::function<Error()> call;
  };
  const Case cases[] = {
      {"/version", kAll, [&] { return c->Version().err; }},
      {"/schema", kAll, [&] { return c->Schema().err; }},
      {"/versions/data", kAll, [&] { return c->SchemaVersions().err; }},
      {"/speed-test/1KB", 512, [&] { return c->MeasureDownload("1KB").err; }},
      {"/invoices/data", static_cast<long long>(eighth),
       [&] { return c->OpenStream(Named("invoices"), "data").err; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.rest);
    Fault f;
    f.gzipCutAt = tc.cutAt;
    SetFault(tc.rest, f);
    Error err = tc.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "Get \"" + Base(*server_) + tc.rest + "\": unexpected end of gzip stream");
    server_->ClearFaults();
    EXPECT_FALSE(tc.call()) << "whole once the fault is gone";
  }

  Fault f;
  f.gzipCutAt = static_cast<long long>(eighth);
  SetFault("/invoices/data", f);
  auto [part, err] = c->OpenStream(Named("invoices"), "data");
  ASSERT_TRUE(err);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->Bytes(), whole.substr(0, eighth));
}

TEST_F(ClientTest, OpenStreamStopsAtTheMemoryLimit) {
  const std::string whole = service_.Records("invoices", "data").body;
  for (bool gzip : {false, true}) {  // with and without a length known up front
    SCOPED_TRACE(gzip);
    Fault f;
    f.gzip = gzip;
    SetFault("/invoices/data", f);
    auto c = NewClient(Transport(), 5000);
    auto [s, err] = c->OpenStream(Named("invoices"), "data");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("in-memory limit of 5000 bytes"), std::string::npos) << err.Text();
    ASSERT_NE(s, nullptr);
    EXPECT_LE(s->Bytes().size(), 5000u);
    auto [ok, okerr] = NewClient(Transport(), whole.size())->OpenStream(Named("invoices"), "data");
    EXPECT_FALSE(okerr) << okerr.Text();
  }
}

TEST_F(ClientTest, SendEmailEncodesTheForm) {
  auto c = NewClient();
  ASSERT_FALSE(c->SendEmail({"jan@example.nl", "piet@example.nl"}, "VarnDB rapport klaar",
                            "Alles 100% goed & klaar\n"));
  ASSERT_FALSE(c->SendEmail({"jan@example.nl"}, "", ""));
  auto mails = service_.Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].body,
            "body=Alles+100%25+goed+%26+klaar%0A&recipients=jan%40example.nl%2Cpiet%40example.nl"
            "&subject=VarnDB+rapport+klaar");
  EXPECT_EQ(mails[0].Field("recipients"), "jan@example.nl,piet@example.nl");
  EXPECT_EQ(mails[0].Field("body"), "Alles 100% goed & klaar\n");
  EXPECT_EQ(mails[1].body, "body=&recipients=jan%40example.nl&subject=");
}

TEST_F(ClientTest, ThroughAProxy) {
  auto [proxy, err] = fakes::ConnectProxy::Start("varndb", "geheim");
  ASSERT_FALSE(err);
  http::Options o = Transport();
  o.proxy = fmt::format("http://varndb:geheim@127.0.0.1:{}", proxy->Port());
  auto [v, verr] = NewClient(o)->Version();
  EXPECT_FALSE(verr) << verr.Text();
  EXPECT_EQ(proxy->Tunnels(), 1);

  o.proxy = proxy->URL();  // no credentials: the proxy refuses, an exchange failure
  auto [v2, verr2] = NewClient(o)->Version();
  ASSERT_TRUE(verr2);
  EXPECT_EQ(verr2.As<InvalidResponseError>(), nullptr);
  EXPECT_EQ(proxy->Refused(), 2) << "the version request is tried twice";
}

TEST_F(ClientTest, ConcurrentDownloads) {
  auto c = NewClient();
  const std::string want = service_.Records("notes", "data").body;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto [s, err] = c->OpenStream(Named("notes"), "data");
        if (!err && s->Bytes() == want) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
}

// The process's mapped memory in bytes. (Not the resident size: a sanitizer
// build keeps shadow memory of the bytes written, within its own mappings.)
size_t Mapped() {
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(StreamTest, ALaterStreamInTheSameMemoryShowsOnlyItsOwnBytes) {
  // Each body in the memory the one before it left (longer, shorter, across
  // the growth of a reused region), each with bytes of its own.
  const size_t sizes[] = {(5u << 20) + 3, 10, 3u << 20, (9u << 20) + 1, 1, 4u << 20};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    std::string body(sizes[i], static_cast<char>('a' + i));
    body.front() = body.back() = '\n';
    Stream s(body);
    EXPECT_TRUE(s.Bytes() == body);
    auto [all, err] = io::ReadAll(s);
    EXPECT_FALSE(err);
    EXPECT_TRUE(all == body);
  }
}

TEST(StreamTest, TheMemoryKeptForLaterStreamsIsBounded) {
  // Eight large streams at once, as many workers with large pages hold; once
  // they are gone far less than their memory stays.
  const std::string body(40u << 20, 'x');
  const size_t before = Mapped();
  {
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < 8; ++i) {
      streams.push_back(std::make_unique<Stream>(body));
      ASSERT_EQ(streams.back()->Bytes().size(), body.size());
    }
    EXPECT_GT(Mapped(), before + 300u * (1 << 20));
  }
  const size_t after = Mapped();
  EXPECT_LE(after, before + (136u << 20)) << "kept " << (after - before) / (1 << 20) << " MiB";
  // A stream of a size never seen before still fits, in kept memory or new.
  const std::string larger(body.size() * 2, 'y');
  EXPECT_TRUE(Stream(larger).Bytes() == larger);
}

}  // namespace
}  // namespace varndb::orvc
