// Listener: a TCP listener on 127.0.0.1 that serves each connection on a
// thread of its own until it is stopped; the ground floor of the fakes that
// speak bytes rather than HTTP (the proxy, the raw TLS server).
//
// Thread safety: Stopping may be called from any thread; Start and Stop from
// the owner's.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"

namespace varndb::fakes {

class Listener {
 public:
  Listener() = default;
  ~Listener() { Stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Binds an ephemeral port and accepts; serve gets each connection (with
  /// TCP_NODELAY set), which is closed when serve returns. Returns the port.
  Result<int> Start(std::function<void(int fd)> serve);
  /// Stops accepting and waits for every serve to return. Long waits inside
  /// serve must look at Stopping now and then.
  void Stop();
  /// True once Stop has begun.
  bool Stopping() const { return stop_; }
  /// Waits ms milliseconds, or less when Stop begins; false in that case.
  bool Sleep(int ms) const;
  /// Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  void AcceptLoop();

  std::function<void(int)> serve_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards workers_
  std::vector<std::thread> workers_;
};

}  // namespace varndb::fakes
