/*
 * Tests Logger against a fake lookup service served over TLS, with a certificate authority made
 * for each test that the client is set to trust. Each test builds a Logger from transport options,
 * calls FindCustomerCode, and then checks three things: the code or the error text, the requests
 * the fake server recorded, and the retry notices written to a string stream. SetUp creates the
 * authority first, then starts a server that uses it, mounts the service on it and registers one
 * environment. Faults set on the server's code path make attempts stall, break off or be cut, so
 * the retry rules can be seen from the outside.
 */
#include "mevrin/mevriner/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "testing/fakes/ca.h"
#include "testing/fakes/lookup_service.h"
#include "testing/fakes/proxy.h"
#include "testing/fakes/raw_server.h"
#include "testing/fakes/server.h"

namespace varndb::mevriner {
namespace {

using fakes::Call;
using fakes::Fault;
using namespace std::chrono_literals;

// The exact string the fake server must receive in the User-Agent header.
constexpr char kUA[] = "VarnDB/4.7.5 (test; linux; amd64) cxx/20";
// Registered in SetUp with the code C1234; its escaped form recurs in the expected URLs below.
constexpr char kEnv[] = "https://klant.varn.example/";

// The lookup service on a fresh server, and a client that trusts it.
class LoggerTest : public ::testing::Test {
 protected:
  // The authority must exist before Start, which puts ca_.get() into the server options; an ASSERT
  // failure here skips the test body.
  void SetUp() override {
    auto [ca, err] = fakes::FixtureCA::Create();
    ASSERT_FALSE(err) << err.Text();
    ca_ = std::move(ca);
    server_ = Start({});
    service_.MountOn(*server_);
    service_.Add(kEnv, "C1234");
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
  // return void.
  std::unique_ptr<fakes::Server> Start(fakes::ServerOptions o) {
    o.ca = ca_.get();
    auto [s, err] = fakes::Server::Start(o);
    EXPECT_FALSE(err) << err.Text();
    return std::move(s);
  }

  // The production options with only the trusted roots replaced by the fixture authority's
  // certificate, so every other limit is the one start-up would use.
  http::Options Transport() const {
    http::Options o = TransportOptions("");
    o.caPEM = ca_->CertPEM();
    return o;
  }

  // Gives the base in the form Logger expects, with the service prefix and no slash at the end.
  std::string Base(const fakes::Server& s) const { return s.BaseURL() + fakes::LookupService::kPrefix; }

  // An empty base selects the fixture server; notices go to notices_ so that each test can compare
  // them.
  std::unique_ptr<Logger> NewLogger(http::Options o, std::string base = "") {
    if (base.empty()) base = Base(*server_);
    return std::make_unique<Logger>(base, kUA, std::move(o), notices_);
  }
  std::unique_ptr<Logger> NewLogger() { return NewLogger(Transport()); }

  // Keeps only requests to the code path, so counts are not affected by anything else the server
  // records.
  std::vector<Call> Calls() const {
    std::vector<Call> out;
    for (auto& c : server_->Requests())
      if (c.path == std::string(fakes::LookupService::kPrefix) + "/code") out.push_back(c);
    return out;
  }

  // The escaped query is pasted in verbatim; with "" the result is the prefix of any lookup URL on
  // that server, which is used with starts_with.
  std::string CodeURL(const fakes::Server& s, std::string_view escaped) const {
    return Base(s) + "/code?url=" + std::string(escaped);
  }

  // Declared first, so it is destroyed last, after the servers that were started with it.
  std::unique_ptr<fakes::FixtureCA> ca_;
  fakes::LookupService service_;  // outlives the servers it is mounted on
  std::unique_ptr<fakes::Server> server_;
  std::ostringstream notices_;
};

// Checks query escaping: "a b&c/d" becomes "a+b%26c%2Fd", so a space becomes a plus sign while &
// and / are percent-escaped, and ~ - _ . stay as they are.
TEST_F(LoggerTest, FindsTheCodeWithOneEscapedQueryAndTheUserAgent) {
  const struct {
    std::string env;
    std::string escaped;
  } cases[] = {
      {kEnv, "https%3A%2F%2Fklant.varn.example%2F"},
      {"a b&c/d", "a+b%26c%2Fd"},
      {"x~y*z-_.?=+@", "x~y%2Az-_.%3F%3D%2B%40"},
  };
  auto logger = NewLogger();
  for (const auto& c : cases) {
    // The code is derived from the escaped form, so a query the service decodes differently finds
    // another code or none.
    service_.Add(c.env, "code-of-" + c.escaped);
    // Clears the record so that the count below sees exactly this case's request.
    server_->ClearRequests();
    auto [code, err] = logger->FindCustomerCode(c.env);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(code, "code-of-" + c.escaped);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "GET");
    EXPECT_EQ(calls[0].target, std::string(fakes::LookupService::kPrefix) + "/code?url=" + c.escaped);
    EXPECT_EQ(calls[0].Header("User-Agent"), kUA);
    EXPECT_FALSE(calls[0].HasHeader("Accept"));
    EXPECT_TRUE(calls[0].body.empty());
    EXPECT_FALSE(calls[0].clientCert);
  }
  // No attempt failed, so no notice was written.
  EXPECT_EQ(notices_.str(), "");
}

// Both ends are trimmed and inner space is kept ("C 9"); a body that is only white space, or
// empty, gives "" with no error.
TEST_F(LoggerTest, TrimsTheAnswer) {
  const struct {
    std::string body, want;
  } cases[] = {
      {"  C1234 \n", "C1234"},
      {"\tC 9\r\n", "C 9"},
      {"\xC2\xA0" "C7\xE2\x80\x83", "C7"},  // Unicode white space too
      {" \n\t", ""},
      {"", ""},
  };
  auto logger = NewLogger();
  for (const auto& c : cases) {
    service_.SetBody(kEnv, c.body);
    auto [code, err] = logger->FindCustomerCode(kEnv);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(code, c.want) << c.body;
  }
}

// Removing the environment makes the service answer 404. Each forced status, including 204 and
// 302, then gives an error after exactly one request and no notice, because an answer of any
// status ends the retries.
TEST_F(LoggerTest, AnotherStatusIsAnErrorWithoutRetry) {
  auto logger = NewLogger();
  service_.Remove(kEnv);
  auto [code, err] = logger->FindCustomerCode(kEnv);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid response code: 404");
  EXPECT_EQ(code, "");
  for (int status : {500, 403, 204, 302}) {
    service_.SetStatus(status);
    server_->ClearRequests();
    auto [c, e] = logger->FindCustomerCode(kEnv);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "invalid response code: " + std::to_string(status));
    EXPECT_EQ(Calls().size(), 1u);
  }
  EXPECT_EQ(notices_.str(), "");
}

TEST_F(LoggerTest, RetriesOnceAfterAFailedExchange) {
  http::Options o = Transport();
  // Wide margins: a busy machine must not make the answered attempt time out.
  o.responseHeaderTimeout = 500ms;
  auto logger = NewLogger(o);
  Fault slow;
  slow.stallBeforeHeaderMs = 2000;
  const std::string path = std::string(fakes::LookupService::kPrefix) + "/code";
  const std::string notice =
      "error calling: " + CodeURL(*server_, "https%3A%2F%2Fklant.varn.example%2F") + ", retrying...\n";

  // Only the first attempt stalls, so the retry is answered: two requests, one notice and the
  // code.
  slow.times = 1;
  server_->SetFault(path, slow);
  auto [code, err] = logger->FindCustomerCode(kEnv);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(code, "C1234");
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(notices_.str(), notice);

  // Resets both records so that the second half counts from zero.
  notices_.str("");
  server_->ClearRequests();
  // Both attempts stall, so the error is the timeout of the last one; there is still only one
  // notice because there is only one retry.
  slow.times = 2;
  server_->SetFault(path, slow);
  auto [code2, err2] = logger->FindCustomerCode(kEnv);
  ASSERT_TRUE(err2);
  EXPECT_TRUE(err2.Text().starts_with("Get \"" + CodeURL(*server_, "") )) << err2.Text();
  EXPECT_NE(err2.Text().find("timeout awaiting response headers"), std::string::npos) << err2.Text();
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(notices_.str(), notice);
}

// Covers two failures before any answer arrives: a refused connection and a server whose
// certificate comes from another authority. Each gives an error naming the full URL and exactly
// one retry notice.
TEST_F(LoggerTest, TransportFailures) {
  // Nothing listens on port 1; a server the build's roots do not trust.
  auto [other, err] = fakes::FixtureCA::Create("", "some other CA");
  ASSERT_FALSE(err) << err.Text();
  fakes::ServerOptions so;
  so.serverCA = other.get();
  auto untrusted = Start(so);
  service_.MountOn(*untrusted);
  for (const std::string& base : {std::string("https://localhost:1/mevrin/api"), Base(*untrusted)}) {
    notices_.str("");
    // A fresh Logger for each base, so the retry count starts again.
    auto logger = NewLogger(Transport(), base);
    auto [code, lerr] = logger->FindCustomerCode("a b");
    ASSERT_TRUE(lerr);
    EXPECT_TRUE(lerr.Text().starts_with("Get \"" + base + "/code?url=a+b\": ")) << lerr.Text();
    EXPECT_EQ(notices_.str(), "error calling: " + base + "/code?url=a+b, retrying...\n");
  }
  // The untrusted handshake fails before any request is sent, so the server records nothing.
  EXPECT_TRUE(untrusted->Requests().empty());
}

// The space in the host makes the URL itself invalid; the empty notices show that this failure is
// not retried.
TEST_F(LoggerTest, AMalformedURLIsNotRetried) {
  auto logger = NewLogger(Transport(), "https://exa mple.com/mevrin/api");
  auto [code, err] = logger->FindCustomerCode(kEnv);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid URL"), std::string::npos) << err.Text();
  EXPECT_EQ(notices_.str(), "");
}

// The body breaks off after two bytes without gzip. One request and no notice show that a failed
// body read ends the lookup without a retry, unlike a failure before the answer.
TEST_F(LoggerTest, ABodyThatBreaksOffIsTheReadError) {
  Fault cut;
  cut.cutAfter = 2;
  cut.gzip = false;
  server_->SetFault(std::string(fakes::LookupService::kPrefix) + "/code", cut);
  service_.SetBody(kEnv, "C1234567890\n");
  auto logger = NewLogger();
  auto [code, err] = logger->FindCustomerCode(kEnv);
  ASSERT_TRUE(err);
  EXPECT_EQ(code, "");
  EXPECT_TRUE(err.Text().starts_with("Get \"" + CodeURL(*server_, ""))) << err.Text();
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_EQ(notices_.str(), "");
}

TEST_F(LoggerTest, AGzipAnswerThatEndsTooSoonIsTheReadError) {
  Fault cut;
  cut.gzipCutAt = 5;  // "C1234" arrives, the gzip stream's end does not
  server_->SetFault(std::string(fakes::LookupService::kPrefix) + "/code", cut);
  // The Logger is a temporary that lives until the end of this statement, after the call has
  // returned.
  auto [code, err] = NewLogger()->FindCustomerCode(kEnv);
  ASSERT_TRUE(err);
  EXPECT_EQ(code, "");
  EXPECT_EQ(err.Text(), "Get \"" + CodeURL(*server_, "https%3A%2F%2Fklant.varn.example%2F") +
                            "\": unexpected end of gzip stream");
  EXPECT_EQ(Calls().size(), 1u);
}

// First pins the defaults: a 600 s limit on a read that makes no progress, and no limit on waiting
// for the headers.
TEST_F(LoggerTest, ABodyThatStallsEndsTheLookupWithAReadError) {
  EXPECT_EQ(TransportOptions("").ioTimeout, 600s);
  EXPECT_EQ(TransportOptions("").responseHeaderTimeout, 0s) << "a slow answer that comes is fine";
  Fault stall;
  stall.gzip = false;
  // The 3000 ms pause in the middle of the 1000-byte body exceeds the 300 ms read limit set below,
  // so the read fails, and the error text names that limit.
  stall.stallMidBodyMs = 3000;
  server_->SetFault(std::string(fakes::LookupService::kPrefix) + "/code", stall);
  service_.SetBody(kEnv, std::string(1000, 'C') + "\n");
  http::Options o = Transport();
  o.ioTimeout = 300ms;
  auto [code, err] = NewLogger(o)->FindCustomerCode(kEnv);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Get \"" + CodeURL(*server_, "https%3A%2F%2Fklant.varn.example%2F") +
                            "\": i/o timeout (300ms)");
  EXPECT_EQ(Calls().size(), 1u);
}

// Start-up waits for no proxy and no server for ever: a CONNECT that is never
// answered, an https proxy that never finishes its handshake and an answer
// that never comes each end the attempt, which is then tried once more.
TEST_F(LoggerTest, NothingHoldsTheLookupForEver) {
  // Checks the default limits before the cases override them with 300 ms.
  EXPECT_EQ(TransportOptions("").ioTimeout, 600s);
  EXPECT_EQ(TransportOptions("").tlsHandshakeTimeout, 10s);
  auto [hangs, herr] = fakes::Hangs::Start(*ca_);
  ASSERT_FALSE(herr) << herr.Text();
  // Each case supplies a name, a proxy, a stall before the headers and the expected cause; each
  // one gets a fresh Logger whose read and handshake limits are shortened to 300 ms.
  for (const auto& tc : hangs->Cases(300)) {
    SCOPED_TRACE(tc.name);
    Fault f;
    f.stallBeforeHeaderMs = tc.stallBeforeHeaderMs;
    server_->SetFault(std::string(fakes::LookupService::kPrefix) + "/code", f);
    http::Options o = Transport();
    o.proxy = tc.proxy;
    o.ioTimeout = 300ms;
    o.tlsHandshakeTimeout = 300ms;
    notices_.str("");
    auto [code, err] = NewLogger(o)->FindCustomerCode(kEnv);
    const std::string url = CodeURL(*server_, "https%3A%2F%2Fklant.varn.example%2F");
    // Both attempts fail the same way, so the error is the cause with the URL, and there is one
    // notice.
    EXPECT_EQ(err.Text(), "Get \"" + url + "\": " + tc.cause);
    EXPECT_EQ(notices_.str(), "error calling: " + url + ", retrying...\n");
  }
}

// An answer whose length is in doubt fails as a broken exchange does.
TEST_F(LoggerTest, AnAnswerOfTwoLengthsIsAFailedExchange) {
  // Every connection gets the same answer with two different Content-Length values, so the retry
  // also fails; Connections() being 2 shows that it opened a new connection.
  auto [raw, err] = fakes::RawServer::Start({ca_.get()}, [](fakes::RawConn& conn) {
    fakes::RawRequest req;
    if (conn.ReadRequest(&req))
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nC1234");
  });
  ASSERT_FALSE(err) << err.Text();
  const std::string base = raw->BaseURL() + fakes::LookupService::kPrefix;
  auto [code, lerr] = NewLogger(Transport(), base)->FindCustomerCode(kEnv);
  const std::string url = base + "/code?url=https%3A%2F%2Fklant.varn.example%2F";
  EXPECT_EQ(code, "");
  EXPECT_EQ(lerr.Text(), "Get \"" + url + "\": conflicting Content-Length values \"5\" and \"3\"");
  EXPECT_EQ(notices_.str(), "error calling: " + url + ", retrying...\n");
  EXPECT_EQ(raw->Connections(), 2);
}

// First a server that speaks only TLS 1.2 must be accepted; then the lookup goes through a CONNECT
// proxy, which must have opened exactly one tunnel.
TEST_F(LoggerTest, SpeaksTLS12AndGoesThroughTheProxy) {
  fakes::ServerOptions so;
  so.tls12Only = true;
  auto tls12 = Start(so);
  service_.MountOn(*tls12);
  auto [code, err] = NewLogger(Transport(), Base(*tls12))->FindCustomerCode(kEnv);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(code, "C1234");

  auto [proxy, perr] = fakes::ConnectProxy::Start();
  ASSERT_FALSE(perr) << perr.Text();
  http::Options o = Transport();
  o.proxy = proxy->URL();
  auto [code2, err2] = NewLogger(o)->FindCustomerCode(kEnv);
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_EQ(code2, "C1234");
  EXPECT_EQ(proxy->Tunnels(), 1);
}

}  // namespace
}  // namespace varndb::mevriner
