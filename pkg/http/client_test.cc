#include "pkg/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkg/http/gunzip_reference_test.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/proxy.h"
#include "testing/fakes/raw_server.h"
#include "testing/fakes/server.h"

namespace varndb::http {
namespace {

using fakes::Call;
using fakes::Fault;
using fakes::Reply;
using namespace std::chrono_literals;

std::string Body(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// A TCP socket bound to 127.0.0.1 on an ephemeral port; listening with the
// backlog unless it is negative. The caller closes fd.
struct Socket {
  int fd = -1;
  sockaddr_in addr{};
  int Port() const { return ntohs(addr.sin_port); }
};
Socket Loopback(int backlog) {
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  s.addr.sin_family = AF_INET;
  s.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof s.addr;
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&s.addr), len), 0);
  if (backlog >= 0) {
    EXPECT_EQ(::listen(s.fd, backlog), 0);
  }
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.addr), &len);
  return s;
}

// One fixture CA and one server with a few plain routes.
class HTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ca, err] = fakes::FixtureCA::Create();
    ASSERT_FALSE(err) << err.Text();
    ca_ = std::move(ca);
    server_ = StartServer({});
    server_->Mount("/echo", [](const Call& c) {
      Reply r;
      r.body = c.method + " " + c.body;
      return r;
    });
    server_->Mount("/big", [](const Call&) {
      Reply r;
      r.contentType = "application/x-ndjson";
      r.body = Body(200000);
      return r;
    });
  }

  std::unique_ptr<fakes::Server> StartServer(fakes::ServerOptions o) {
    o.ca = ca_.get();
    auto [s, err] = fakes::Server::Start(o);
    EXPECT_FALSE(err) << err.Text();
    return std::move(s);
  }

  Options Opts() const {
    Options o;
    o.caPEM = ca_->CertPEM();
    return o;
  }

  std::string URL(std::string_view path) const { return server_->BaseURL() + std::string(path); }

  std::unique_ptr<fakes::FixtureCA> ca_;
  std::unique_ptr<fakes::Server> server_;
};

TEST_F(HTTPTest, SendsOnlyTheFieldsAskedForOverHTTP11) {
  Client c(Opts());
  auto [res, err] = c.Get(URL("/echo"), {{"User-Agent", "Tool/1.0"}, {"X-Extra", "yes"}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res->StatusCode(), 200);
  auto [body, rerr] = res->ReadAll();
  EXPECT_FALSE(rerr);
  EXPECT_EQ(body, "GET ");

  auto calls = server_->Requests();
  ASSERT_EQ(calls.size(), 1u);
  const Call& call = calls[0];
  EXPECT_EQ(call.version, "HTTP/1.1");
  EXPECT_EQ(call.Header("User-Agent"), "Tool/1.0");
  EXPECT_EQ(call.Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(call.HasHeader("Accept"));
  EXPECT_FALSE(call.HasHeader("Expect"));
  for (const auto& [k, v] : call.headers) {
    EXPECT_TRUE(k == "Host" || k == "User-Agent" || k == "X-Extra" || k == "Accept-Encoding" ||
                k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        << k << ": " << v;
  }
}

TEST_F(HTTPTest, PostCarriesBodyWithLengthAndNoExpect) {
  Client c(Opts());
  Request req;
  req.method = "POST";
  req.url = URL("/echo");
  req.body = std::string(5000, 'p');  // large enough for libcurl to want 100-continue
  auto [res, err] = c.Do(req);
  ASSERT_FALSE(err) << err.Text();
  auto [body, rerr] = res->ReadAll();
  EXPECT_EQ(body, "POST " + req.body);
  const Call call = server_->Requests().at(0);
  EXPECT_EQ(call.Header("Content-Length"), "5000");
  EXPECT_FALSE(call.HasHeader("Expect"));
  EXPECT_FALSE(call.HasHeader("Content-Type"));  // none of libcurl's own

  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "a=1";
  auto [res2, err2] = c.Do(req);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(server_->Requests().at(1).Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(HTTPTest, GzipIsDecodedAndBodiesStream) {
  Client c(Opts());
  for (bool gzip : {true, false}) {
    Fault f;
    f.gzip = gzip;
    server_->SetFault("/big", f);
    auto [res, err] = c.Get(URL("/big"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(res->HeaderValue("content-encoding"), gzip ? "gzip" : "");
    std::string got;
    char buf[333];
    for (;;) {
      auto [n, rerr] = res->Body().Read(buf);
      ASSERT_FALSE(rerr) << rerr.Text();
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, Body(200000)) << "gzip " << gzip;
  }
}

TEST_F(HTTPTest, FollowsRedirectsUpToTen) {
  Client c(Opts());
  Fault to;
  to.redirectTo = "/echo";
  server_->SetFault("/old", to);
  auto [res, err] = c.Get(URL("/old"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res->StatusCode(), 200);
  EXPECT_EQ(res->ReadAll().value, "GET ");

  Fault loop;
  loop.redirectTo = "/loop";
  server_->SetFault("/loop", loop);
  server_->ClearRequests();
  auto [res2, err2] = c.Get(URL("/loop"));
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.Text().find("redirects"), std::string::npos) << err2.Text();
  EXPECT_EQ(server_->Requests().size(), 11u);
}

TEST_F(HTTPTest, ErrorsNameMethodAndURL) {
  Client c(Opts());
  // A port nobody listens on: bind one, note it, close it.
  Socket closed = Loopback(-1);
  ::close(closed.fd);
  const std::string url = fmt::format("https://localhost:{}/orvane-connect/version", closed.Port());
  auto [res, err] = c.Get(url);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Get \"" + url + "\": ")) << err.Text();

  auto [res2, err2] = c.Get("https://exa mple/\x01");
  ASSERT_TRUE(err2);
  EXPECT_TRUE(err2.Text().starts_with("Get \"https://exa mple/\x01\": ")) << err2.Text();

  Request post;
  post.method = "POST";
  post.url = url;
  EXPECT_TRUE(c.Do(post).err.Text().starts_with("Post \"" + url + "\": "));
}

TEST_F(HTTPTest, CutBodyGivesWhatArrivedAndAnError) {
  Client c(Opts());
  Fault f;
  f.gzip = false;
  f.cutAfter = 1000;
  server_->SetFault("/big", f);
  auto [res, err] = c.Get(URL("/big"));
  ASSERT_FALSE(err) << err.Text();
  auto [body, rerr] = res->ReadAll();
  ASSERT_TRUE(rerr);
  EXPECT_TRUE(rerr.Text().starts_with("Get \"" + URL("/big") + "\": ")) << rerr.Text();
  EXPECT_EQ(body, Body(200000).substr(0, 1000));
}

// Fourteen NDJSON records; the offset just after the eighth.
std::string Records(size_t* eighth) {
  std::string text;
  for (int i = 1; i <= 14; ++i) {
    text += fmt::format("{{\"id\":{},\"name\":\"record {}\"}}\n", i, i);
    if (i == 8) *eighth = text.size();
  }
  return text;
}

// A gzip body as the server sends it and what reading it gives.
struct GzipCase {
  const char* name;
  std::string bytes;
  std::string want;   // the body that arrives
  const char* error;  // the read error after the URL; empty for none
};

// The bytes with one of them changed, counted from the end.
// A body read to its end in reads of `size` bytes, and the error that ended
// it.
std::pair<std::string, Error> ReadInReadsOf(Response& res, size_t size) {
  std::string got, buf(size, 0);
  for (;;) {
    auto [n, err] = res.Body().Read(buf);
    got.append(buf, 0, n);
    if (err || n == 0) return {got, err};
  }
}

void ExpectReadOf(const GzipCase& c, const std::string& url, const std::string& got,
                  const Error& err) {
  EXPECT_TRUE(got == c.want) << got.size() << " bytes of " << c.want.size();
  if (*c.error) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "Get \"" + url + "\": " + c.error);
  } else {
    EXPECT_FALSE(err) << err.Text();
  }
}

TEST_F(HTTPTest, AGzipStreamThatStopsEarlyIsABrokenBody) {
  size_t eighth = 0;
  const std::string text = Records(&eighth);
  const std::string whole = fakes::Gzip(text);
  const GzipCase cases[] = {
      {"whole", whole, text, ""},
      {"two members", fakes::Gzip(text.substr(0, eighth)) + fakes::Gzip(text.substr(eighth)), text,
       ""},
      {"cut at a record boundary", fakes::GzipCut(text, eighth), text.substr(0, eighth),
       "unexpected end of gzip stream"},
      {"everything but the end", fakes::GzipCut(text, text.size()), text,
       "unexpected end of gzip stream"},
      {"end block without trailer", whole.substr(0, whole.size() - 8), text,
       "unexpected end of gzip stream"},
      {"half a trailer", whole.substr(0, whole.size() - 3), text, "unexpected end of gzip stream"},
      {"second member cut", fakes::Gzip(text.substr(0, eighth)) + fakes::GzipCut(text.substr(eighth), 10),
       text.substr(0, eighth + 10), "unexpected end of gzip stream"},
      {"no bytes at all", "", "", "unexpected end of gzip stream"},
      {"wrong CRC", Flipped(whole, 8), text, "gzip: incorrect CRC or length"},
      {"wrong length", Flipped(whole, 1), text, "gzip: incorrect CRC or length"},
  };
  auto [raw, err] = fakes::RawServer::Start({ca_.get()}, [&](fakes::RawConn& conn) {
    fakes::RawRequest req;
    while (conn.ReadRequest(&req)) {
      // "/<case>/<framing>"
      const size_t c = std::strtoul(req.target.c_str() + 1, nullptr, 10);
      const auto framing = static_cast<fakes::Framing>(req.target.back() - '0');
      conn.Respond(200, {{"Content-Type", "application/x-ndjson"}, {"Content-Encoding", "gzip"}},
                   cases[c].bytes, framing);
      if (framing == fakes::Framing::kClose) return;
    }
  });
  ASSERT_FALSE(err) << err.Text();
  Client client(Opts());
  for (size_t c = 0; c < std::size(cases); ++c) {
    for (int framing = 0; framing < 3; ++framing) {
      SCOPED_TRACE(fmt::format("{}, framing {}", cases[c].name, framing));
      const std::string url = fmt::format("{}/{}/{}", raw->BaseURL(), c, framing);
      auto [res, gerr] = client.Get(url);
      ASSERT_FALSE(gerr) << gerr.Text();
      auto [body, rerr] = res->ReadAll();
      ExpectReadOf(cases[c], url, body, rerr);
    }
  }
}

TEST_F(HTTPTest, AGzipBodyOfManyMegabytesArrivesWholeOrWithItsError) {
  // Text that compresses poorly, so that its gzip form runs to megabytes and
  // arrives in many rounds of reads.
  const std::string text = PoorlyCompressingRecords(6u << 20);
  const size_t half = text.find('\n', text.size() / 2) + 1;
  const std::string whole = fakes::Gzip(text);
  ASSERT_GT(whole.size(), 2u << 20);
  const GzipCase cases[] = {
      {"whole", whole, text, ""},
      {"two members", fakes::Gzip(text.substr(0, half)) + fakes::Gzip(text.substr(half)), text, ""},
      {"cut in the middle", fakes::GzipCut(text, half), text.substr(0, half),
       "unexpected end of gzip stream"},
      {"half a trailer", whole.substr(0, whole.size() - 3), text, "unexpected end of gzip stream"},
      {"wrong CRC", Flipped(whole, 8), text, "gzip: incorrect CRC or length"},
      {"wrong length", Flipped(whole, 1), text, "gzip: incorrect CRC or length"},
  };
  auto [raw, err] = fakes::RawServer::Start({ca_.get()}, [&](fakes::RawConn& conn) {
    fakes::RawRequest req;
    while (conn.ReadRequest(&req)) {
      const size_t c = std::strtoul(req.target.c_str() + 1, nullptr, 10);
      conn.Respond(200, {{"Content-Encoding", "gzip"}}, cases[c].bytes, fakes::Framing::kChunked);
    }
  });
  ASSERT_FALSE(err) << err.Text();
  Client client(Opts());
  for (size_t c = 0; c < std::size(cases); ++c) {
    for (size_t bufSize : {size_t{333}, size_t{64} << 10, size_t{8} << 20}) {
      SCOPED_TRACE(fmt::format("{}, reads of {} bytes", cases[c].name, bufSize));
      const std::string url = fmt::format("{}/{}", raw->BaseURL(), c);
      auto [res, gerr] = client.Get(url);
      ASSERT_FALSE(gerr) << gerr.Text();
      auto [got, rerr] = ReadInReadsOf(*res, bufSize);
      ExpectReadOf(cases[c], url, got, rerr);
    }
  }
}

// A body that the connection ends between two symbols of the compressed
// data: what arrived is inflated as far as it goes (but for the last byte or
// two, which the decoder may keep back), and the error follows.
TEST_F(HTTPTest, AGzipBodyCutByTheConnectionGivesAllThatArrived) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i)
    text += fmt::format("{{\"id\":{},\"name\":\"record {}\"}}\n", i, i * 7919 % 10007);
  const std::string whole = fakes::Gzip(text);
  auto [raw, err] = fakes::RawServer::Start({ca_.get()}, [&](fakes::RawConn& conn) {
    fakes::RawRequest req;
    if (!conn.ReadRequest(&req)) return;
    // "/<bytes sent>/length": the whole length announced; ".../close": the
    // close ends the body.
    const size_t sent = std::strtoul(req.target.c_str() + 1, nullptr, 10);
    const bool announced = req.target.ends_with("/length");
    conn.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n{}\r\n",
                           announced ? fmt::format("Content-Length: {}\r\n", whole.size())
                                     : "Connection: close\r\n"));
    conn.Write(std::string_view(whole).substr(0, sent));
  });
  ASSERT_FALSE(err) << err.Text();
  Client client(Opts());
  // A few neighbouring places, as a decoder may keep back the last few bits.
  for (size_t sent = whole.size() / 2; sent < whole.size() / 2 + 6; ++sent) {
    const Inflated want = ZlibReference(std::string_view(whole).substr(0, sent));
    ASSERT_FALSE(want.atEnd);
    for (const char* end : {"length", "close"}) {
      for (size_t bufSize : {size_t{333}, size_t{8} << 20}) {
        SCOPED_TRACE(fmt::format("{} bytes, {}, reads of {} bytes", sent, end, bufSize));
        const std::string url = fmt::format("{}/{}/{}", raw->BaseURL(), sent, end);
        auto [res, gerr] = client.Get(url);
        ASSERT_FALSE(gerr) << gerr.Text();
        auto [got, rerr] = ReadInReadsOf(*res, bufSize);
        EXPECT_TRUE(want.bytes.starts_with(got) && got.size() + kMostKeptBackAtACut >= want.bytes.size())
            << got.size() << " bytes of " << want.bytes.size();
        ASSERT_TRUE(rerr);
        EXPECT_TRUE(rerr.Text().starts_with("Get \"" + url + "\": ")) << rerr.Text();
        if (end == std::string("close")) {
          EXPECT_EQ(rerr.Text(), "Get \"" + url + "\": unexpected end of gzip stream");
        }
      }
    }
  }
}

// Every connection answers its first request and meets the next one that
// comes on it with a close, as a server does whose idle limit runs out just
// as that request arrives.
TEST_F(HTTPTest, APostIsNeverSentTwice) {
  std::mutex m;
  std::vector<std::string> received;  // "METHOD target" of every request read
  auto [raw, err] = fakes::RawServer::Start({ca_.get()}, [&](fakes::RawConn& conn) {
    fakes::RawRequest req;
    for (int n = 1; conn.ReadRequest(&req); ++n) {
      {
        std::lock_guard lock(m);
        received.push_back(req.method + " " + req.target);
      }
      if (n == 2) return;
      conn.Respond(200, {}, "ok");
    }
  });
  ASSERT_FALSE(err) << err.Text();
  for (const char* method : {"POST", "PUT", "GET"}) {
    SCOPED_TRACE(method);
    {
      std::lock_guard lock(m);
      received.clear();
    }
    Client c(Opts());
    auto [first, ferr] = c.Get(raw->BaseURL() + "/first");
    ASSERT_FALSE(ferr) << ferr.Text();
    EXPECT_EQ(first->ReadAll().value, "ok");
    first.reset();  // the connection goes back idle

    Request req;
    req.method = method;
    req.url = raw->BaseURL() + "/second";
    if (req.method != "GET") req.body = "recipients=a%40b&subject=report";
    auto [second, serr] = c.Do(req);
    ASSERT_FALSE(serr) << serr.Text();
    EXPECT_EQ(second->ReadAll().value, "ok");
    std::lock_guard lock(m);
    const auto sent = std::count(received.begin(), received.end(),
                                 std::string(method) + " /second");
    if (req.method == "GET") {
      EXPECT_EQ(sent, 2) << "a GET may go again on a new connection";
    } else {
      EXPECT_EQ(sent, 1);
    }
  }
}

// Short versions of the limits of a new connection, against a server that is
// slow to shake hands and a proxy that is slow to answer CONNECT.
TEST_F(HTTPTest, EachPhaseOfTheConnectHasItsOwnLimit) {
  struct Case {
    const char* name;
    int handshakeDelayMs;
    int proxyDelayMs;  // -1: no proxy
    Duration connect, handshake, io;
    const char* want;  // part of the error; empty for success
  };
  const Case cases[] = {
      {"a slow handshake is no slow connect", 700, -1, 200ms, {}, 5s, ""},
      {"a slow CONNECT answer is no slow connect", 0, 700, 200ms, {}, 5s, ""},
      {"the handshake limit starts after the CONNECT answer", 0, 700, 5s, 400ms, {}, ""},
      {"a stalled handshake is a stalled read", 3000, -1, 5s, {}, 500ms, "i/o timeout"},
      {"a stalled CONNECT answer is a stalled read", 0, 3000, 5s, {}, 500ms, "i/o timeout"},
      {"a slow handshake behind a proxy", 1500, 0, 5s, 300ms, {}, "TLS handshake timeout"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakes::RawOptions ro{ca_.get()};
    ro.handshakeDelayMs = tc.handshakeDelayMs;
    auto [raw, err] = fakes::RawServer::Start(ro, [](fakes::RawConn& conn) {
      fakes::RawRequest req;
      if (conn.ReadRequest(&req)) conn.Respond(200, {}, "ok");
    });
    ASSERT_FALSE(err) << err.Text();
    auto [proxy, perr] = fakes::ConnectProxy::Start();
    ASSERT_FALSE(perr) << perr.Text();
    Options o = Opts();
    o.connectTimeout = tc.connect;
    o.tlsHandshakeTimeout = tc.handshake;
    o.ioTimeout = tc.io;
    if (tc.proxyDelayMs >= 0) {
      o.proxy = proxy->URL();
      proxy->SetAnswerDelay(tc.proxyDelayMs);
    }
    auto [res, gerr] = Client(o).Get(raw->BaseURL() + "/");
    if (*tc.want) {
      ASSERT_TRUE(gerr);
      EXPECT_NE(gerr.Text().find(tc.want), std::string::npos) << gerr.Text();
      EXPECT_TRUE(gerr.Text().starts_with("Get \"" + raw->BaseURL() + "/\": ")) << gerr.Text();
    } else {
      ASSERT_FALSE(gerr) << gerr.Text();
      EXPECT_EQ(res->ReadAll().value, "ok");
    }
  }
}

TEST_F(HTTPTest, ABodyThatStallsEndsWithAReadError) {
  Fault stall;
  stall.gzip = false;
  stall.stallMidBodyMs = 3000;
  server_->SetFault("/big", stall);
  Options o = Opts();
  o.ioTimeout = 500ms;
  o.connectTimeout = 30s;
  o.tlsHandshakeTimeout = 10s;
  Client c(o);
  auto [res, err] = c.Get(URL("/big"));
  ASSERT_FALSE(err) << err.Text();
  auto [body, rerr] = res->ReadAll();
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr.Text(), "Get \"" + URL("/big") + "\": i/o timeout (500ms)");
  EXPECT_EQ(body, Body(200000).substr(0, 100000));
}

TEST_F(HTTPTest, TimeLimits) {
  struct Case {
    const char* name;
    Fault fault;
    Options opts;
    const char* want;  // error text part; empty for success
    bool atHeader;     // the error comes from Do, not from reading
  };
  Options header = Opts();
  // Limits short enough for a quick test, with margins wide enough that a busy
  // machine (tests run in parallel) cannot turn a pass into a time-out.
  header.responseHeaderTimeout = 500ms;
  Options io = Opts();
  io.ioTimeout = 500ms;
  Fault stallHead, stallBody, dribble;
  stallHead.stallBeforeHeaderMs = 2500;
  stallBody.stallMidBodyMs = 2500;
  dribble.dribbleMs = 50;  // 16 pieces: 800 ms in all, never 500 ms without data
  const Case cases[] = {
      {"header limit", stallHead, header, "timeout awaiting response headers", true},
      {"read stall", stallBody, io, "i/o timeout", false},
      {"header wait is a read too", stallHead, io, "i/o timeout", true},
      {"steady transfer is never cut", dribble, io, "", false},
      {"header limit does not cover the body", stallBody, header, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fault f = tc.fault;
    f.gzip = false;
    server_->SetFault("/big", f);
    Client c(tc.opts);
    auto [res, err] = c.Get(URL("/big"));
    if (tc.atHeader) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(tc.want), std::string::npos) << err.Text();
      EXPECT_TRUE(err.Text().starts_with("Get \"")) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto [body, rerr] = res->ReadAll();
    if (*tc.want) {
      ASSERT_TRUE(rerr);
      EXPECT_NE(rerr.Text().find(tc.want), std::string::npos) << rerr.Text();
    } else {
      EXPECT_FALSE(rerr) << rerr.Text();
      EXPECT_EQ(body.size(), 200000u);
    }
  }
}

TEST_F(HTTPTest, HandshakeLimitOnASilentServer) {
  Socket silent = Loopback(4);
  Options o = Opts();
  o.connectTimeout = 5s;
  o.tlsHandshakeTimeout = 150ms;
  Client c(o);
  auto [res, err] = c.Get(fmt::format("https://localhost:{}/", silent.Port()));
  ::close(silent.fd);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("TLS handshake timeout"), std::string::npos) << err.Text();
}

TEST_F(HTTPTest, ConnectLimit) {
  // A listener whose accept queue is full: further SYNs go unanswered.
  Socket full = Loopback(0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&full.addr), sizeof full.addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(50ms);
  Options o = Opts();
  o.connectTimeout = 200ms;
  o.tlsHandshakeTimeout = 5s;
  auto [res, err] = Client(o).Get(fmt::format("https://127.0.0.1:{}/", full.Port()));
  for (int c : fillers) ::close(c);
  ::close(full.fd);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("connect timeout"), std::string::npos) << err.Text();
}

TEST_F(HTTPTest, VerifiesTheServer) {
  auto [other, err] = fakes::FixtureCA::Create("", "Another CA");
  ASSERT_FALSE(err);
  fakes::ServerOptions foreign;
  foreign.serverCA = other.get();
  auto foreignServer = StartServer(foreign);
  fakes::ServerOptions old;
  old.tls12Only = true;
  auto oldServer = StartServer(old);

  Client c(Opts());
  auto [r1, e1] = c.Get(foreignServer->BaseURL() + "/");
  ASSERT_TRUE(e1);
  EXPECT_NE(e1.Text().find("certificate"), std::string::npos) << e1.Text();
  EXPECT_EQ(e1.Text().find("client certificate"), std::string::npos)
      << "we turned the server down, not it us: " << e1.Text();

  // 127.0.0.1 is in the certificate; another name for the host is not.
  EXPECT_FALSE(c.Get(fmt::format("https://127.0.0.1:{}/echo", server_->Port())).err);

  EXPECT_FALSE(c.Get(oldServer->BaseURL() + "/").err) << "TLS 1.2 is fine by default";
  Options strict = Opts();
  strict.minTLS = TLSVersion::k13;
  Client c13(strict);
  auto [r2, e2] = c13.Get(oldServer->BaseURL() + "/");
  ASSERT_TRUE(e2);
  EXPECT_FALSE(c13.Get(URL("/echo")).err);

  Options system;  // the system's roots know nothing of the fixture CA
  system.caFile = "";
  EXPECT_TRUE(Client(system).Get(URL("/echo")).err);
}

TEST_F(HTTPTest, PresentsTheClientCertificate) {
  auto [issued, err] = ca_->IssueClient("tester");
  ASSERT_FALSE(err);
  Options o = Opts();
  o.minTLS = TLSVersion::k13;
  o.clientCertificate = {issued.certPEM, issued.keyPEM};
  ASSERT_FALSE(Client(o).Get(URL("/echo")).err);
  ASSERT_FALSE(Client(Opts()).Get(URL("/echo")).err);
  auto calls = server_->Requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].clientCertTrusted);
  EXPECT_EQ(calls[0].clientCN, "tester");
  EXPECT_FALSE(calls[1].clientCert);
}

TEST_F(HTTPTest, ARefusedClientCertificateSaysSo) {
  auto [other, oerr] = fakes::FixtureCA::Create("", "Some other CA");
  ASSERT_FALSE(oerr);
  auto [stranger, serr] = other->IssueClient("stranger");
  ASSERT_FALSE(serr);
  auto [known, kerr] = ca_->IssueClient("known");
  ASSERT_FALSE(kerr);
  constexpr char kNoAccept[] =
      "the server did not accept the client certificate: it ended the connection right after "
      "the TLS handshake (";
  struct Case {
    const char* name;
    bool reset;  // the server resets the connection instead of sending an alert
    const fakes::Issued* cert;
    std::string want;  // the cause, or its start when it ends with "("; empty for success
  };
  const Case cases[] = {
      {"no certificate: alert", false, nullptr,
       "the server refused the client certificate: TLS alert \"certificate required\""},
      {"a stranger's: alert", false, &stranger,
       "the server refused the client certificate: TLS alert \"unknown CA\""},
      {"no certificate: reset", true, nullptr, kNoAccept},
      {"a stranger's: reset", true, &stranger, kNoAccept},
      {"a known one", false, &known, ""},
      {"a known one, where strangers are reset", true, &known, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakes::RawOptions ro{ca_.get()};
    ro.requireClientCert = true;
    ro.refuseByReset = tc.reset;
    auto [raw, err] = fakes::RawServer::Start(ro, [](fakes::RawConn& conn) {
      fakes::RawRequest req;
      if (conn.ReadRequest(&req)) conn.Respond(200, {{"Connection", "close"}}, "ok");
    });
    ASSERT_FALSE(err) << err.Text();
    Options o = Opts();
    o.minTLS = TLSVersion::k13;
    if (tc.cert) o.clientCertificate = {tc.cert->certPEM, tc.cert->keyPEM};
    const std::string url = raw->BaseURL() + "/orvane-connect/version";
    for (int attempt = 0; attempt < 3; ++attempt) {  // the timing differs from try to try
      auto [res, gerr] = Client(o).Get(url);
      if (tc.want.empty()) {
        ASSERT_FALSE(gerr) << gerr.Text();
        EXPECT_EQ(res->ReadAll().value, "ok");
      } else if (tc.want.ends_with("(")) {
        ASSERT_TRUE(gerr);
        EXPECT_TRUE(gerr.Text().starts_with("Get \"" + url + "\": " + tc.want)) << gerr.Text();
      } else {
        EXPECT_EQ(gerr.Text(), "Get \"" + url + "\": " + tc.want);
      }
    }
  }
}

TEST_F(HTTPTest, ProxyTunnelsWithAndWithoutAuthentication) {
  auto [open, e1] = fakes::ConnectProxy::Start();
  ASSERT_FALSE(e1);
  auto [guarded, e2] = fakes::ConnectProxy::Start("user", "s3cret");
  ASSERT_FALSE(e2);

  Options o = Opts();
  o.proxy = open->URL();
  EXPECT_FALSE(Client(o).Get(URL("/echo")).err);
  EXPECT_EQ(open->Tunnels(), 1);

  o.proxy = fmt::format("http://user:s3cret@127.0.0.1:{}", guarded->Port());
  EXPECT_FALSE(Client(o).Get(URL("/echo")).err);
  EXPECT_EQ(guarded->Tunnels(), 1);

  o.proxy = fmt::format("http://user:wrong@127.0.0.1:{}", guarded->Port());
  auto [res, err] = Client(o).Get(URL("/echo"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Get \"")) << err.Text();
  EXPECT_EQ(guarded->Refused(), 1);
  EXPECT_EQ(guarded->Tunnels(), 1);
}

TEST_F(HTTPTest, NeverReadsTheEnvironmentsProxy) {
  auto [proxy, err] = fakes::ConnectProxy::Start();
  ASSERT_FALSE(err);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    setenv(name, proxy->URL().c_str(), 1);
  auto [res, rerr] = Client(Opts()).Get(URL("/echo"));
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  EXPECT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(proxy->Tunnels(), 0);
}

TEST_F(HTTPTest, ReusesConnectionsAcrossThreads) {
  Client c(Opts());
  for (int i = 0; i < 3; ++i) {
    auto [res, err] = c.Get(URL("/echo"));
    ASSERT_FALSE(err) << err.Text();
    res->ReadAll();
  }
  auto calls = server_->Requests();
  EXPECT_EQ(calls[0].remotePort, calls[1].remotePort);
  EXPECT_EQ(calls[1].remotePort, calls[2].remotePort);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto [res, err] = c.Get(URL("/big"));
        if (!err && res->ReadAll().value.size() == 200000) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 60);
}

// An answer whose framing cannot be trusted is no answer: its body might end
// anywhere, so the exchange fails rather than deliver part of it as whole.
TEST_F(HTTPTest, ConflictingOrMalformedLengthsMakeTheAnswerUnusable) {
  const std::string body = Body(1100);
  struct Case {
    const char* name;
    const char* fields;  // the answer's Content-Length fields
    const char* want;    // the cause of the error; empty for success
  };
  const Case cases[] = {
      {"one length", "Content-Length: 1100\r\n", ""},
      {"the same length twice", "Content-Length: 1100\r\ncontent-length:  1100 \r\n", ""},
      {"the same length as a list", "Content-Length: 1100, 1100\r\n", ""},
      {"two lengths", "Content-Length: 1100\r\nContent-Length: 568\r\n",
       "conflicting Content-Length values \"1100\" and \"568\""},
      {"two lengths in one field", "Content-Length: 1100,568\r\n",
       "conflicting Content-Length values \"1100\" and \"568\""},
      {"a plus sign", "Content-Length: +568\r\n", "invalid Content-Length \"+568\""},
      {"two numbers", "Content-Length: 568 5\r\n", "invalid Content-Length \"568 5\""},
      {"a number beyond any length", "Content-Length: 99999999999999999999\r\n",
       "invalid Content-Length \"99999999999999999999\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [raw, err] = fakes::RawServer::Start({ca_.get()}, [&](fakes::RawConn& conn) {
      fakes::RawRequest req;
      if (conn.ReadRequest(&req))
        conn.Write(std::string("HTTP/1.1 200 OK\r\n") + tc.fields + "\r\n" + body);
    });
    ASSERT_FALSE(err) << err.Text();
    const std::string url = raw->BaseURL() + "/records";
    auto [res, gerr] = Client(Opts()).Get(url);
    if (*tc.want) {
      ASSERT_TRUE(gerr) << res->ReadAll().value.size() << " bytes arrived";
      EXPECT_EQ(gerr.Text(), "Get \"" + url + "\": " + tc.want);
    } else {
      ASSERT_FALSE(gerr) << gerr.Text();
      auto [got, rerr] = res->ReadAll();
      EXPECT_FALSE(rerr) << rerr.Text();
      EXPECT_EQ(got, body);
    }
  }
}

TEST_F(HTTPTest, AHeaderBeyondTheLimitSaysSo) {
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += fmt::format("X-Line-{}: {}\r\n", i, std::string(1000, 'l'));
  struct Case {
    std::string fields;
    const char* want;  // the start of the cause
  };
  const Case cases[] = {
      {"X-Padding: " + std::string(200 << 10, 'p') + "\r\n", "response header too large"},
      {lines, "Too large response headers: "},  // libcurl's own words for the whole
  };
  for (const Case& tc : cases) {
    auto [raw, err] = fakes::RawServer::Start({ca_.get()}, [&](fakes::RawConn& conn) {
      fakes::RawRequest req;
      if (conn.ReadRequest(&req))
        conn.Write("HTTP/1.1 200 OK\r\n" + tc.fields + "Content-Length: 2\r\n\r\nok");
    });
    ASSERT_FALSE(err) << err.Text();
    const std::string url = raw->BaseURL() + "/";
    auto [res, gerr] = Client(Opts()).Get(url);
    ASSERT_TRUE(gerr);
    EXPECT_TRUE(gerr.Text().starts_with("Get \"" + url + "\": " + tc.want)) << gerr.Text();
  }
}

// User information up to the last "@", percent-decoded, reaches the proxy as
// it is meant, whatever characters it holds.
TEST_F(HTTPTest, ProxyCredentialsOfAnyCharacters) {
  struct Case {
    const char* userinfo;  // as the proxy URL has it
    const char* user;
    const char* password;
    const char* basic;  // what the proxy must receive
  };
  const Case cases[] = {
      {"alice:pw@x", "alice", "pw@x", "Basic YWxpY2U6cHdAeA=="},
      {"al%69ce:p%40ss%3Aw%25rd%2F", "alice", "p@ss:w%rd/", "Basic YWxpY2U6cEBzczp3JXJkLw=="},
      {"alice:a:b", "alice", "a:b", "Basic YWxpY2U6YTpi"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.userinfo);
    auto [proxy, perr] = fakes::ConnectProxy::Start(tc.user, tc.password);
    ASSERT_FALSE(perr) << perr.Text();
    Options o = Opts();
    o.proxy = fmt::format("http://{}@127.0.0.1:{}", tc.userinfo, proxy->Port());
    auto [res, err] = Client(o).Get(URL("/echo"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(res->ReadAll().value, "GET ");
    EXPECT_EQ(proxy->ProxyAuthorization(), tc.basic);
    EXPECT_EQ(proxy->Tunnels(), 1);
  }
}

// Which of the ports 80, 443 and 1080 (bits 1, 2 and 4) a request through the
// proxy URL knocked at, in a network of its own where those ports are free;
// -1 when the child could not set that network up.
int PortsKnockedAt(const std::string& proxy) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) std::_Exit(120);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::ioctl(ctl, SIOCGIFFLAGS, &lo) != 0) std::_Exit(121);
    lo.ifr_flags |= IFF_UP;
    if (::ioctl(ctl, SIOCSIFFLAGS, &lo) != 0) std::_Exit(122);
    const int ports[] = {80, 443, 1080};
    int fds[3];
    for (int i = 0; i < 3; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(ports[i]));
      if (::bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::listen(fds[i], 4) != 0)
        std::_Exit(123);
    }
    Options o;
    o.proxy = proxy;
    o.connectTimeout = o.tlsHandshakeTimeout = o.ioTimeout = 300ms;
    Client(o).Get("https://localhost:9/");
    int knocked = 0;
    for (int i = 0; i < 3; ++i)
      if (::accept(fds[i], nullptr, nullptr) >= 0) knocked |= 1 << i;
    std::_Exit(knocked);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) >= 120 ? -1 : WEXITSTATUS(status);
}

TEST(ProxyPortTest, AProxyWithoutAPortIsReachedOnItsSchemesPort) {
  EXPECT_EQ(PortsKnockedAt("http://127.0.0.1"), 1);
  EXPECT_EQ(PortsKnockedAt("http://user:pw@127.0.0.1/"), 1);
  EXPECT_EQ(PortsKnockedAt("https://127.0.0.1"), 2);
  EXPECT_EQ(PortsKnockedAt("http://127.0.0.1:1080"), 4);
}

// A CONNECT proxy behind TLS, as a raw server's handler: it waits delayMs
// before it answers, then tunnels to the loopback port asked for.
void TunnelOverTLS(fakes::RawConn& conn, int delayMs, std::string* auth, std::mutex* mu) {
  fakes::RawRequest req;
  if (!conn.ReadRequest(&req) || req.method != "CONNECT") return;
  {
    std::lock_guard lock(*mu);
    *auth = req.Header("Proxy-Authorization");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  const std::string port = req.target.substr(req.target.rfind(':') + 1);
  Socket up;
  up.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  up.addr.sin_family = AF_INET;
  up.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  up.addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  if (::connect(up.fd, reinterpret_cast<sockaddr*>(&up.addr), sizeof up.addr) != 0 ||
      !conn.Write("HTTP/1.1 200 Connection established\r\n\r\n")) {
    ::close(up.fd);
    return;
  }
  char buf[16384];
  for (bool open = true; open;) {
    if (conn.WaitReadable(10)) {
      const int n = conn.ReadSome(buf);
      open = n >= 0 && ::send(up.fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    }
    pollfd pfd{up.fd, POLLIN, 0};
    if (open && ::poll(&pfd, 1, 10) > 0) {
      const ssize_t n = ::recv(up.fd, buf, sizeof buf, 0);
      open = n > 0 && conn.Write(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  ::close(up.fd);
}

// The handshake with an https proxy is held to the handshake limit as the
// one with the server is; the wait for the CONNECT answer between them is
// not a handshake.
TEST_F(HTTPTest, AnHTTPSProxysHandshakeHasTheHandshakeLimit) {
  std::mutex mu;
  std::string auth;
  struct Case {
    const char* name;
    int proxyHandshakeDelayMs, answerDelayMs;
    const char* want;  // part of the error; empty for success
  };
  const Case cases[] = {
      {"a quick proxy", 0, 0, ""},
      {"a slow CONNECT answer", 0, 900, ""},
      {"a slow proxy handshake", 3000, 0, "TLS handshake timeout (400ms)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakes::RawOptions ro{ca_.get()};
    ro.handshakeDelayMs = tc.proxyHandshakeDelayMs;
    auto [proxy, err] = fakes::RawServer::Start(
        ro, [&](fakes::RawConn& conn) { TunnelOverTLS(conn, tc.answerDelayMs, &auth, &mu); });
    ASSERT_FALSE(err) << err.Text();
    Options o = Opts();
    o.proxy = fmt::format("https://bob:p%40ss@localhost:{}", proxy->Port());
    o.connectTimeout = 5s;
    o.tlsHandshakeTimeout = 400ms;
    o.ioTimeout = 5s;
    auto [res, gerr] = Client(o).Get(URL("/echo"));
    if (*tc.want) {
      ASSERT_TRUE(gerr);
      EXPECT_EQ(gerr.Text(), "Get \"" + URL("/echo") + "\": " + tc.want);
    } else {
      ASSERT_FALSE(gerr) << gerr.Text();
      EXPECT_EQ(res->ReadAll().value, "GET ");
      std::lock_guard lock(mu);
      EXPECT_EQ(auth, "Basic Ym9iOnBAc3M=");
    }
  }
}

TEST(FormTest, EscapesAsFormValues) {
  EXPECT_EQ(QueryEscape("a b/c,d@e~f_g.h-i%"), "a+b%2Fc%2Cd%40e~f_g.h-i%25");
  EXPECT_EQ(QueryEscape("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(EncodeForm({{"subject", "Hi there"}, {"recipients", "a@b,c@d"}, {"body", ""}}),
            "body=&recipients=a%40b%2Cc%40d&subject=Hi+there");
  EXPECT_EQ(MethodWord("GET"), "Get");
  EXPECT_EQ(MethodWord("POST"), "Post");
}

}  // namespace
}  // namespace varndb::http
