/*
 * Runs a loopback TCP listener: Start binds a port the kernel picks and starts an accept thread.
 * That thread polls every 50 ms so it notices stop_, and each accepted socket gets its own worker
 * thread that runs serve and then closes the socket. Stop sets the flag, joins the acceptor, joins
 * the workers and closes the listening socket.
 */
#include "testing/fakes/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace varndb::fakes {

Result<int> Listener::Start(std::function<void(int fd)> serve) {
  serve_ = std::move(serve);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port zero asks for an ephemeral port; getsockname then reads the chosen one back into addr.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {0, Errorf("cannot listen on 127.0.0.1: {}", std::strerror(errno))};
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {ntohs(addr.sin_port), {}};
}

void Listener::Stop() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Listener::Sleep(int ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    // Looks at stop_ every 5 ms, so Stop cuts a wait short by at most that much.
    if (stop_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stop_;
}

void Listener::AcceptLoop() {
  while (!stop_) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      serve_(fd);
      ::close(fd);
    });
  }
}

}  // namespace varndb::fakes
