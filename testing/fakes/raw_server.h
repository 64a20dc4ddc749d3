// RawServer: a TLS server on the loopback address that hands each connection
// to a handler of the test's own, byte for byte: for answers that the HTTP
// server library will not give (a clean end in the wrong place, a close just
// as a request arrives, a stalled handshake, a refused client certificate).
//
// Thread safety: the accessors may be called from any thread; the handler runs
// on a thread of its own for each connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/listener.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace varndb::fakes {

/// One request as read off the connection.
struct RawRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // by Content-Length
  /// The first value of a header field (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

/// How an answer's body is delimited.
enum class Framing { kLength, kChunked, kClose };

/// One accepted connection, TLS established. Used by its handler's thread.
class RawConn {
 public:
  /// Reads the next request; false when the client closed or sent garbage.
  bool ReadRequest(RawRequest* req);
  /// True when request bytes have arrived (or the client closed) within ms.
  bool WaitReadable(int ms);
  /// Sends bytes as they are; false when the connection is gone.
  bool Write(std::string_view bytes);
  /// Reads what has arrived, waiting a moment at most: the count of bytes,
  /// 0 when none came, -1 when the connection is gone.
  int ReadSome(std::span<char> buf);
  /// Sends an answer whose body (already encoded as the headers say) is
  /// delimited as asked; kClose adds "Connection: close" and the handler
  /// must return after it.
  bool Respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body, Framing framing = Framing::kLength);
  /// The number of this connection, from 1 in the order accepted.
  int Number() const { return number_; }

 private:
  friend class RawServer;
  RawConn(SSL* ssl, int fd, int number, const Listener* listener)
      : ssl_(ssl), fd_(fd), number_(number), listener_(listener) {}
  SSL* ssl_;
  int fd_;
  int number_;
  const Listener* listener_;  // Stopping: give up waiting
  std::string in_;  // bytes read past the last request
};

struct RawOptions {
  /// Signs the server's certificate; its client certificates are trusted.
  const FixtureCA* ca = nullptr;
  /// Ask for a client certificate and refuse the handshake (with a TLS
  /// alert) unless one issued by ca is presented.
  bool requireClientCert = false;
  /// Refuse it instead by resetting the connection just after the
  /// handshake, without an alert.
  bool refuseByReset = false;
  /// Wait this long after the TCP accept before the TLS handshake starts.
  int handshakeDelayMs = 0;
};

class RawServer {
 public:
  using Handler = std::function<void(RawConn&)>;

  /// Listens on 127.0.0.1 on an ephemeral port; each connection's handler
  /// runs once the handshake is done, and the connection closes when it returns.
  static Result<std::unique_ptr<RawServer>> Start(RawOptions opts, Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  /// "https://localhost:PORT".
  std::string BaseURL() const;
  /// Connections accepted so far.
  int Connections() const { return listener_.Accepted(); }
  /// Handshakes that failed (a refused client certificate, say).
  int FailedHandshakes() const { return failed_; }

 private:
  RawServer() = default;
  void Serve(int fd, int number);

  RawOptions opts_;
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int port_ = 0;
  std::atomic<int> numbered_{0}, failed_{0};
  Listener listener_;  // last: stopped before the rest goes
};

}  // namespace varndb::fakes
