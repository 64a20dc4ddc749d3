// Server: one HTTPS server on the loopback address for the test services.
//
// Services mount their routes under a path prefix ("/orvane-connect",
// "/drisvel", "/mevrin/api"), so the tool's three base URLs share one host and
// port as they do in production. The server asks for a client certificate at
// the handshake without requiring one; routes see whether one was presented
// and whether the trust CA signed it. Tests can inject faults per path and
// read back every request received.
//
// Thread safety: every operation may be called from any thread while the
// server runs; routes are called on the server's worker threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "testing/fakes/ca.h"

namespace httplib {
class SSLServer;
}

namespace varndb::fakes {

/// One request as the routes and the tests see it.
struct Call {
  std::string method;
  std::string target;  // as sent, query included, nothing decoded
  std::string path;    // decoded, without the query
  std::string rest;    // path after the mount prefix
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  bool clientCert = false;  // a certificate was presented
  bool clientCertTrusted = false;  // ... and the trust CA issued it
  std::string clientCN;
  std::string version;  // "HTTP/1.1"
  int remotePort = 0;   // tells connections apart

  /// The first value of a header field (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  /// True when the header field was sent (case-insensitive).
  bool HasHeader(std::string_view name) const;
  /// The value of a query parameter, decoded.
  std::string Query(std::string_view name) const;
};

/// A route's answer.
struct Reply {
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool compress = true;  // gzip when the client asks for it
  /// Bytes served without a copy instead of body, repeated up to
  /// sharedLength when that is larger (large bodies cost nothing to build).
  std::shared_ptr<const std::string> shared = nullptr;
  uint64_t sharedLength = 0;
  /// The gzip form of shared (not repeated), used when the client asks for gzip.
  std::shared_ptr<const std::string> sharedGzip = nullptr;
};

using Route = std::function<Reply(const Call&)>;

/// A fault for one path (decoded, no query). Fields combine.
struct Fault {
  int status = 0;                // answer this status (body "fault") instead
  long long cutAfter = -1;       // send this many body bytes of the announced length, then close
  int stallBeforeHeaderMs = 0;   // wait before answering
  int stallMidBodyMs = 0;        // wait after half of the body
  int dribbleMs = 0;             // send the body in 16 chunks with this pause between them
  std::optional<bool> gzip;      // force gzip on or off; default: when the client asks
  std::string redirectTo;        // answer 302 to this location
  int times = -1;                // requests it applies to; -1 for all
  long long gzipCutAt = -1;      // gzip the body, but send only GzipCut of its first bytes
};

struct ServerOptions {
  /// The CA whose client certificates are trusted; also signs the server's
  /// certificate unless serverCA is given.
  const FixtureCA* ca = nullptr;
  /// Signs the server's certificate instead (a server the client must refuse).
  const FixtureCA* serverCA = nullptr;
  /// Offer TLS 1.2 only.
  bool tls12Only = false;
  /// Keep every request for Requests(); off for long-running programs.
  bool logRequests = true;
  int threads = 16;
  /// 0 binds an ephemeral port.
  int port = 0;
};

class Server {
 public:
  /// Binds 127.0.0.1 (on an ephemeral port unless one is given) and serves.
  static Result<std::unique_ptr<Server>> Start(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port it listens on.
  int Port() const { return port_; }
  /// "https://localhost:PORT".
  std::string BaseURL() const;

  /// Serves every path under the prefix (longest prefix wins).
  void Mount(std::string prefix, Route route);
  /// Injects a fault for a decoded path (no query); replaces an earlier one.
  void SetFault(std::string path, Fault f);
  /// Removes every fault.
  void ClearFaults();

  /// The requests received so far, in order (when logging is on).
  std::vector<Call> Requests() const;
  /// Forgets the requests received so far.
  void ClearRequests();

 private:
  Server() = default;
  void Serve(const void* req, void* res);

  ServerOptions opts_;
  std::unique_ptr<httplib::SSLServer> svr_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards routes_, faults_, requests_
  std::map<std::string, Route> routes_;
  std::map<std::string, Fault> faults_;
  std::vector<Call> requests_;
};

/// The text of a form or query, decoded into its fields in order.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view s);

/// The gzip form of a text.
std::string Gzip(std::string_view in);

/// The gzip form of a text cut off where a connection might end cleanly: the
/// first `at` bytes deflated and flushed in full, without the end block and
/// the trailer. Inflating it gives exactly those bytes and no end.
std::string GzipCut(std::string_view text, size_t at);

/// Decodes %XX escapes, and "+" as a blank when plus is set.
std::string Unescape(std::string_view s, bool plus);

}  // namespace varndb::fakes
