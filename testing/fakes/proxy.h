// ConnectProxy: a small HTTP proxy on the loopback address that tunnels
// CONNECT requests, optionally behind basic authentication. It only tunnels to
// loopback hosts, so a test can never reach further through it.
//
// Thread safety: the accessors may be called from any thread while it runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"
#include "testing/fakes/listener.h"
#include "testing/fakes/raw_server.h"

namespace varndb::fakes {

class ConnectProxy {
 public:
  /// Listens on 127.0.0.1 on an ephemeral port. With a user, every CONNECT
  /// must carry basic credentials of that user and password (else 407).
  static Result<std::unique_ptr<ConnectProxy>> Start(std::string user = "",
                                                     std::string password = "");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  /// The port it listens on.
  int Port() const { return port_; }
  /// "http://127.0.0.1:PORT", without credentials.
  std::string URL() const;
  /// Tunnels opened so far.
  int Tunnels() const { return tunnels_; }
  /// Requests refused for missing or wrong credentials.
  int Refused() const { return refused_; }
  /// Waits this long before answering a CONNECT (a slow or stalled proxy).
  void SetAnswerDelay(int ms) { answerDelayMs_ = ms; }
  /// The Proxy-Authorization value of the last CONNECT, empty for none.
  std::string ProxyAuthorization() const;

 private:
  ConnectProxy() = default;
  void Handle(int fd);

  std::string auth_;  // expected "Basic ..." value, empty for none
  int port_ = 0;
  std::atomic<int> tunnels_{0}, refused_{0}, answerDelayMs_{0};
  mutable std::mutex mu_;  // guards lastAuth_
  std::string lastAuth_;
  Listener listener_;  // last: stopped before the rest goes
};

/// The ways a request can be left waiting for ever: a proxy that takes the
/// CONNECT and never answers it, an https proxy that never finishes its TLS
/// handshake, and a server that never answers (by a fault of the test's own,
/// Stall() ms before the header). For tests that a client gives up on each.
class Hangs {
 public:
  struct Case {
    std::string name;
    std::string proxy;  // empty: straight to the server
    int stallBeforeHeaderMs;
    std::string cause;  // what a client with limits of limitMs ends it with
  };
  static Result<std::unique_ptr<Hangs>> Start(const FixtureCA& ca);
  /// The cases for a client whose stall and handshake limits are limitMs.
  std::vector<Case> Cases(int limitMs) const;

 private:
  Hangs() = default;
  std::unique_ptr<ConnectProxy> silent_;
  std::unique_ptr<RawServer> stalledTLS_;
};

/// The first piece of three characters of the secret (or the whole of a
/// shorter one) that the text shows, or empty when it shows none: what a
/// test of masked proxy passwords looks for in every output.
std::string SecretPieceIn(std::string_view text, std::string_view secret);

}  // namespace varndb::fakes
