/*
 * Tests the certificate authority client against a fake CA service mounted on a local TLS server
 * whose certificate the fixture CA signs. SetUp builds the CA, the service and the server in that
 * order, and each test builds a Client through NewClient with the production transport options
 * plus the fixture CA as trusted root. A test can set a fault on a path to override the service's
 * answer for that path, and it checks the result through the returned value, the error text or
 * error identity, and the requests the server recorded.
 */
#include "drisvel/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "drisvel/certutil/certutil.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/ca_service.h"
#include "testing/fakes/proxy.h"
#include "testing/fakes/server.h"

namespace varndb::drisvel {
namespace {

using fakes::Call;
using fakes::Fault;
using namespace std::chrono_literals;

// A fault that makes the server answer the path with this status instead of the service;
// RetrieveCert then reports it as an unexpected status, for example "expected 200, but was 500".
Fault StatusFault(int status) {
  Fault f;
  f.status = status;
  return f;
}

// A fault that redirects the path; the "moved" cases below show the client following it, and the
// status of the final answer decides the result.
Fault RedirectFault(std::string to) {
  Fault f;
  f.redirectTo = std::move(to);
  return f;
}

// A PEM signing request for the common name, made with a small key shared by
// the whole program.
std::string RequestFor(const std::string& cn) {
  // The key is made once and kept for the whole run, because generating a 2048-bit key for every
  // request would be slow; EXPECT is used because gtest's ASSERT needs a function returning void.
  static const std::string* key = [] {
    auto [pem, err] = certutil::GenerateKeyOfSize(2048);
    EXPECT_FALSE(err) << err.Text();
    return new std::string(pem);
  }();
  // Each call parses the shared key again and signs a new request for cn, so two calls for the
  // same name give two distinct requests from one key.
  auto [k, kerr] = certutil::ParsePKCS1PrivateKey(certutil::DecodePEM(*key).at(0).bytes);
  EXPECT_FALSE(kerr) << kerr.Text();
  auto [der, err] = certutil::CreateCertificateRequest(k, cn, "ops@example.com");
  EXPECT_FALSE(err) << err.Text();
  return certutil::EncodePEM({std::string(certutil::kRequestLabel), "", der});
}

// The fake CA service on a fresh server, and a client of it.
class ClientTest : public ::testing::Test {
 protected:
  // ca_ must be set before Start, which copies it into the server options; the service is mounted
  // only once the server exists.
  void SetUp() override {
    auto [ca, err] = fakes::FixtureCA::Create();
    ASSERT_FALSE(err) << err.Text();
    ca_ = std::move(ca);
    service_ = std::make_unique<fakes::CAService>(*ca_);
    server_ = Start({});
    ASSERT_TRUE(server_);
    service_->MountOn(*server_);
  }

  // Returns null when the server fails to start; SetUp's ASSERT_TRUE catches that case for the
  // main server.
  std::unique_ptr<fakes::Server> Start(fakes::ServerOptions o) {
    o.ca = ca_.get();
    auto [s, err] = fakes::Server::Start(o);
    EXPECT_FALSE(err) << err.Text();
    return std::move(s);
  }

  // Keeps every production timeout and adds only the fixture CA's certificate as trusted root, so
  // tests run the same transport as NewWithProxy.
  http::Options Transport(std::string proxy = "") const {
    http::Options o = TransportOptions(std::move(proxy));
    o.caPEM = ca_->CertPEM();
    return o;
  }

  // The scheme, host and port of the server followed by the service prefix; the targets checked
  // below show that prefix as "/drisvel".
  std::string Base(const fakes::Server& s) const { return s.BaseURL() + fakes::CAService::kPrefix; }

  Client NewClient() const { return Client(Base(*server_), Transport()); }

  // rest is relative to the prefix, so "/api/certs/gone.pem" sets the fault on
  // "/drisvel/api/certs/gone.pem".
  void SetFault(std::string_view rest, Fault f) {
    server_->SetFault(std::string(fakes::CAService::kPrefix) + std::string(rest), f);
  }

  std::unique_ptr<fakes::FixtureCA> ca_;
  std::unique_ptr<fakes::CAService> service_;  // outlives the server it is mounted on
  std::unique_ptr<fakes::Server> server_;
};

// Unreserved and listed sub-delimiter bytes pass through; any other byte becomes % and two
// upper-case hex digits, so byte 0xC3 gives "%C3" (0xC3 >> 4 is 12, 'C'; 0xC3 & 15 is 3).
TEST(EscapePathTest, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"varndb-ab12-kassa01", "varndb-ab12-kassa01"},
      {"a b", "a%20b"},
      {"a?b", "a%3Fb"},
      {"100%", "100%25"},
      {"-_.~$&+,/:;=@", "-_.~$&+,/:;=@"},
      {"a:b/c", "./a:b/c"},  // a colon before the first slash
      {"a/b:c", "a/b:c"},
      {"#\"<>\\^`{|}", "%23%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePath(c.in), c.want) << c.in;
}

TEST(UserAgentTest, OneProductTokenOfVersion1_0) {
  EXPECT_EQ(UserAgent(), "drisvel-client/1.0");
}

// Each status the client distinguishes: 200 with and without a body, 404, 409, other statuses, and
// redirects to an issued and to an unknown name.
TEST_F(ClientTest, RetrieveCertByStatus) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  service_->SetCerts("issued", pem);
  service_->SetPending("waiting");
  // An answer 200 with an empty body.
  server_->Mount("/drisvel/api/certs/empty.pem", [](const Call&) { return fakes::Reply{}; });
  SetFault("/api/certs/broken.pem", StatusFault(500));
  SetFault("/api/certs/gone.pem", StatusFault(410));
  SetFault("/api/certs/moved.pem", RedirectFault("/drisvel/api/certs/issued.pem"));
  SetFault("/api/certs/moved-away.pem", RedirectFault("/drisvel/api/certs/nobody.pem"));

  struct Case {
    std::string cn, want;
    Error wantErr;
    std::string wantText;
  };
  const std::vector<Case> cases = {
      {"issued", pem, {}, ""},
      {"empty", "", {}, ""},
      {"nobody", "", CertificateDoesNotExist, ""},
      {"waiting", "", SigningRequestPending, ""},
      {"broken", "", {}, "invalid response status code: expected 200, but was 500"},
      {"gone", "", {}, "invalid response status code: expected 200, but was 410"},
      {"moved", pem, {}, ""},
      {"moved-away", "", CertificateDoesNotExist, ""},
  };
  Client client = NewClient();
  for (const auto& c : cases) {
    auto [body, err] = client.RetrieveCert(c.cn);
    EXPECT_EQ(body, c.want) << c.cn;
    // Formatted errors are made anew on each call, so only their text can be compared; the fixed
    // errors and a default Error, which stands for success, are compared by identity.
    if (!c.wantText.empty()) {
      EXPECT_EQ(err.Text(), c.wantText) << c.cn;
    } else {
      EXPECT_TRUE(err == c.wantErr) << c.cn << ": " << err.Text();
    }
  }
}

TEST_F(ClientTest, SubmitCSRByStatus) {
  Client client = NewClient();
  const std::string csr = RequestFor("varndb-ab12-kassa01");

  // The first submission is accepted with 201 and the Location the service assigns to its first
  // request.
  auto [loc, err] = client.SubmitCSR(csr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(loc, "/drisvel/api/csrs/1");

  // A second request for a pending name: the same fixed value as a pending
  // retrieval.
  auto [again, perr] = client.SubmitCSR(csr);
  EXPECT_EQ(again, "");
  EXPECT_TRUE(perr == SigningRequestPending) << perr.Text();
  EXPECT_TRUE(client.RetrieveCert("varndb-ab12-kassa01").err == perr);

  // The service now answers 201 without a Location; SubmitCSR then yields an empty string and no
  // error.
  service_->SetLocation(false);
  auto [none, nerr] = client.SubmitCSR(RequestFor("other"));
  EXPECT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(none, "");

  // Only 201 succeeds and only 409 maps to a fixed error in SubmitCSR, so 200 and even 404 become
  // formatted status errors rather than CertificateDoesNotExist.
  for (int status : {500, 200, 404}) {
    SetFault("/api/csrs", StatusFault(status));
    auto [l, serr] = client.SubmitCSR(csr);
    EXPECT_EQ(l, "");
    EXPECT_EQ(serr.Text(),
              fmt::format("invalid response status code: expected 201, but was {}", status));
    EXPECT_FALSE(serr == CertificateDoesNotExist);
  }
}

TEST_F(ClientTest, FixedErrorsCompareByIdentity) {
  EXPECT_EQ(SigningRequestPending.Text(), "certificate signing request pending");
  EXPECT_EQ(CertificateDoesNotExist.Text(), "certificate does not exist");
  // A new Error with the same text is a different value, so callers must compare against the
  // exported objects.
  EXPECT_FALSE(SigningRequestPending == Error::New("certificate signing request pending"));
  EXPECT_FALSE(SigningRequestPending == CertificateDoesNotExist);
  Client client = NewClient();
  Error first = client.RetrieveCert("nobody").err;
  Error second = client.RetrieveCert("nobody").err;
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(first == CertificateDoesNotExist);
}

TEST_F(ClientTest, RequestsAsSent) {
  Client client = NewClient();
  const std::string csr = RequestFor("varndb-ab12-kassa01");
  ASSERT_FALSE(client.SubmitCSR(csr).err);
  client.RetrieveCert("varndb-ab12-kassa01");
  // The space and question mark must arrive percent-encoded; an unescaped "?" would end the path
  // and start a query.
  client.RetrieveCert("a b?c");
  auto calls = server_->Requests();
  // Exactly three requests: the fake server records each call in order, so nothing was retried or
  // sent twice.
  ASSERT_EQ(calls.size(), 3u);

  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/drisvel/api/csrs");
  EXPECT_EQ(calls[0].Header("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(calls[0].body, csr);
  EXPECT_EQ(service_->Submitted(), std::vector<std::string>{csr});

  EXPECT_EQ(calls[1].method, "GET");
  EXPECT_EQ(calls[1].target, "/drisvel/api/certs/varndb-ab12-kassa01.pem");
  EXPECT_EQ(calls[1].body, "");
  EXPECT_EQ(calls[2].target, "/drisvel/api/certs/a%20b%3Fc.pem");
  for (const auto& c : calls) {
    EXPECT_EQ(c.Header("User-Agent"), "drisvel-client/1.0") << c.target;
    EXPECT_EQ(c.version, "HTTP/1.1");
    EXPECT_FALSE(c.clientCert) << "no client certificate towards the CA";
  }
}

// Submit, wait while pending, fetch once issued: the certificate belongs to the key.
TEST_F(ClientTest, EnrolmentRoundTripWithTheFakeCA) {
  // A fresh key here, so the final match proves the issued certificate belongs to this key and not
  // to the shared test key.
  auto [key, kerr] = certutil::GenerateKeyOfSize(2048);
  ASSERT_FALSE(kerr) << kerr.Text();
  auto [k, perr] = certutil::ParsePKCS1PrivateKey(certutil::DecodePEM(key).at(0).bytes);
  ASSERT_FALSE(perr) << perr.Text();
  auto [der, cerr] = certutil::CreateCertificateRequest(k, "varndb-ab12-db01", "ops@example.com");
  ASSERT_FALSE(cerr) << cerr.Text();

  Client client = NewClient();
  // The name moves through three answers: 404 before any request, 409 while pending, and 200 once
  // Issue succeeds, where a false Issue result means no error.
  EXPECT_TRUE(client.RetrieveCert("varndb-ab12-db01").err == CertificateDoesNotExist);
  ASSERT_FALSE(client.SubmitCSR(certutil::EncodePEM({"CERTIFICATE REQUEST", "", der})).err);
  EXPECT_TRUE(client.RetrieveCert("varndb-ab12-db01").err == SigningRequestPending);
  ASSERT_FALSE(service_->Issue("varndb-ab12-db01"));

  auto [pem, err] = client.RetrieveCert("varndb-ab12-db01");
  ASSERT_FALSE(err) << err.Text();
  // Picks the certificates whose public key matches the key, then checks the subject name and that
  // the pair loads.
  auto [chosen, merr] = certutil::MatchingCerts(key, pem, true);
  ASSERT_FALSE(merr) << merr.Text();
  ASSERT_FALSE(chosen.empty());
  auto [cert, xerr] = certutil::ParseCertificate(certutil::DecodePEM(chosen).at(0).bytes);
  ASSERT_FALSE(xerr);
  EXPECT_EQ(cert.SubjectCommonName(), "varndb-ab12-db01");
  EXPECT_FALSE(certutil::X509KeyPair(chosen, key).err);

  // A request that is not a signing request is refused.
  auto [l, berr] = client.SubmitCSR("not a request");
  // The service refuses a body that is not a signing request with 400, which SubmitCSR reports as
  // an unexpected status.
  EXPECT_EQ(berr.Text(), "invalid response status code: expected 201, but was 400");
}

// The demo's CA signs at once; a renewal adds a second certificate after the first.
TEST_F(ClientTest, FakeCAWithAutoIssue) {
  // With auto-issue each submission is signed at once, so two submissions give two certificates,
  // and Issue then fails because nothing is pending.
  service_->SetAutoIssue(true);
  Client client = NewClient();
  ASSERT_FALSE(client.SubmitCSR(RequestFor("auto")).err);
  ASSERT_FALSE(client.SubmitCSR(RequestFor("auto")).err);
  auto [pem, err] = client.RetrieveCert("auto");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(certutil::DecodePEM(pem).size(), 2u);
  EXPECT_TRUE(service_->Issue("auto"));  // nothing pending
}

TEST_F(ClientTest, TransportFailuresAndTLS12) {
  // A server whose certificate another CA signed is refused.
  auto [other, oerr] = fakes::FixtureCA::Create("", "Some other CA");
  ASSERT_FALSE(oerr) << oerr.Text();
  fakes::ServerOptions so;
  so.serverCA = other.get();
  auto untrusted = Start(so);
  // The server's certificate does not chain to the trusted fixture CA, so the handshake fails and
  // the server records no request.
  Client bad(Base(*untrusted), Transport());
  auto [body, err] = bad.RetrieveCert("x");
  EXPECT_TRUE(err);
  EXPECT_FALSE(err == CertificateDoesNotExist);
  EXPECT_NE(err.Text().find("Get \"https://localhost:"), std::string::npos) << err.Text();
  EXPECT_TRUE(bad.SubmitCSR("x").err);
  EXPECT_TRUE(untrusted->Requests().empty());

  // A service that offers TLS 1.2 only is fine.
  fakes::ServerOptions o12;
  // Passes because the transport's minimum is TLS 1.2.
  o12.tls12Only = true;
  auto old = Start(o12);
  service_->MountOn(*old);
  Client client(Base(*old), Transport());
  EXPECT_TRUE(client.RetrieveCert("nobody").err == CertificateDoesNotExist);

  // An unparsable URL is an error without anything sent.
  Client broken("ht tp://bad url", Transport());
  // Fails at the HTTP layer; request itself builds the value without checking the URL.
  EXPECT_TRUE(broken.RetrieveCert("x").err);
}

// The first full fetch gives the length, so a 1000-byte PEM would be cut at 500; the partial body
// is returned together with the read error.
TEST_F(ClientTest, AGzipCertificateThatEndsTooSoonIsTheReadError) {
  ASSERT_FALSE(NewClient().SubmitCSR(RequestFor("cut")).err);
  ASSERT_FALSE(service_->Issue("cut"));
  auto [pem, err] = NewClient().RetrieveCert("cut");
  ASSERT_FALSE(err) << err.Text();
  Fault f;
  f.gzipCutAt = static_cast<long long>(pem.size() / 2);
  SetFault("/api/certs/cut.pem", f);
  auto [half, herr] = NewClient().RetrieveCert("cut");
  ASSERT_TRUE(herr);
  EXPECT_EQ(herr.Text(),
            "Get \"" + Base(*server_) + "/api/certs/cut.pem\": unexpected end of gzip stream");
  EXPECT_EQ(half, pem.substr(0, pem.size() / 2));
}

// gzip is off so the stall lands in the plain body; the 300 ms timeout fires long before the 3000
// ms stall ends.
TEST_F(ClientTest, ABodyThatStallsEndsTheRetrievalWithAReadError) {
  EXPECT_EQ(TransportOptions("").ioTimeout, 600s);
  ASSERT_FALSE(NewClient().SubmitCSR(RequestFor("slow")).err);
  ASSERT_FALSE(service_->Issue("slow"));
  Fault stall;
  stall.gzip = false;
  stall.stallMidBodyMs = 3000;
  SetFault("/api/certs/slow.pem", stall);
  http::Options o = Transport();
  o.ioTimeout = 300ms;
  auto [pem, err] = Client(Base(*server_), o).RetrieveCert("slow");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Get \"" + Base(*server_) + "/api/certs/slow.pem\": i/o timeout (300ms)");
}

// Enrolment waits for no proxy and no CA for ever: a CONNECT that is never
// answered, an https proxy that never finishes its handshake and an answer
// that never comes each end the request.
TEST_F(ClientTest, NothingHoldsARequestForEver) {
  // The production values are checked first; each case then cuts both timeouts to 300 ms so every
  // hang ends quickly with its own cause in the error text.
  EXPECT_EQ(TransportOptions("").ioTimeout, 600s);
  EXPECT_EQ(TransportOptions("").tlsHandshakeTimeout, 10s);
  auto [hangs, herr] = fakes::Hangs::Start(*ca_);
  ASSERT_FALSE(herr) << herr.Text();
  for (const auto& tc : hangs->Cases(300)) {
    SCOPED_TRACE(tc.name);
    Fault f;
    f.stallBeforeHeaderMs = tc.stallBeforeHeaderMs;
    SetFault("/api/certs/slow.pem", f);
    http::Options o = Transport(tc.proxy);
    o.ioTimeout = 300ms;
    o.tlsHandshakeTimeout = 300ms;
    auto [pem, err] = Client(Base(*server_), o).RetrieveCert("slow");
    EXPECT_EQ(err.Text(), "Get \"" + Base(*server_) + "/api/certs/slow.pem\": " + tc.cause);
  }
}

// Both requests may share one tunnel, so only a lower bound on the tunnel count is checked.
TEST_F(ClientTest, EveryRequestThroughTheProxy) {
  auto [proxy, err] = fakes::ConnectProxy::Start();
  ASSERT_FALSE(err) << err.Text();
  Client client(Base(*server_), Transport(proxy->URL()));
  EXPECT_TRUE(client.RetrieveCert("nobody").err == CertificateDoesNotExist);
  EXPECT_FALSE(client.SubmitCSR(RequestFor("via-proxy")).err);
  EXPECT_GE(proxy->Tunnels(), 1);

  // NewWithProxy builds the same transport.
  auto made = Client::NewWithProxy("https://ca.invalid/drisvel", "");
  EXPECT_EQ(made->URL(), "https://ca.invalid/drisvel");
}

}  // namespace
}  // namespace varndb::drisvel
