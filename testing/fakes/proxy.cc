/*
 * Tunnels CONNECT requests to loopback upstreams. The listener hands each accepted socket to
 * Handle, which does five things in turn. It reads the request head, records and checks
 * Proxy-Authorization against the value Start built, and refuses any target but localhost or
 * 127.0.0.1. It then dials the target, waits any answer delay, and copies bytes both ways until
 * one side ends. The counters and the last credentials are read by the accessors from other
 * threads; Hangs uses a delayed proxy and a stalled TLS server to build cases that only a client
 * time-out ends.
 */
#include "testing/fakes/proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace varndb::fakes {

namespace {

std::string Base64(std::string_view s) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL; for "u:p" the buffer is 5
  // long and n is 4, so the resize drops only the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE; a short send loops on the rest, and
    // an error or zero returns false.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = 0;
  // The search starts past the request line's CRLF, so only header lines match; Handle keeps the
  // head's final CRLF so the last line ends too.
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    // The name must be followed at once by ':' and matches case-insensitively; the first match
    // wins, with leading spaces of its value dropped.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
  }
  return {};
}

int Dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // Addresses are tried in turn; the first that connects is kept with Nagle off, and -1 comes back
  // when none does.
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      break;
    }
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(std::string user, std::string password) {
  std::unique_ptr<ConnectProxy> p(new ConnectProxy());
  // Compared whole with each CONNECT's header; an empty user leaves auth_ empty and lets every
  // request through.
  if (!user.empty()) p->auth_ = "Basic " + Base64(user + ":" + password);
  auto [port, err] = p->listener_.Start([raw = p.get()](int fd) { raw->Handle(fd); });
  if (err) return {nullptr, Errorf("proxy: {}", err.Text())};
  p->port_ = port;
  return {std::move(p), {}};
}

ConnectProxy::~ConnectProxy() { listener_.Stop(); }

std::string SecretPieceIn(std::string_view text, std::string_view secret) {
  const size_t n = std::min<size_t>(3, secret.size());
  // A window of n characters slides over the secret: for "hunter2" and a text holding "ter", the
  // windows "hun", "unt" and "nte" miss and "ter" is returned. An empty secret makes n zero and
  // returns empty.
  for (size_t i = 0; n > 0 && i + n <= secret.size(); ++i) {
    if (text.find(secret.substr(i, n)) != std::string_view::npos) return std::string(secret.substr(i, n));
  }
  return {};
}

Result<std::unique_ptr<Hangs>> Hangs::Start(const FixtureCA& ca) {
  std::unique_ptr<Hangs> h(new Hangs());
  auto [silent, err] = ConnectProxy::Start();
  if (err) return {nullptr, err};
  h->silent_ = std::move(silent);
  h->silent_->SetAnswerDelay(60000);
  RawOptions stalled{&ca};
  stalled.handshakeDelayMs = 60000;
  auto [tls, terr] = RawServer::Start(stalled, [](RawConn&) {});
  if (terr) return {nullptr, terr};
  h->stalledTLS_ = std::move(tls);
  return {std::move(h), {}};
}

std::vector<Hangs::Case> Hangs::Cases(int limitMs) const {
  // Four times the limit, so a limit of 250 ms stalls the server 1000 ms before its header.
  const int stall = 4 * limitMs;
  return {
      {"CONNECT never answered", silent_->URL(), 0, fmt::format("i/o timeout ({}ms)", limitMs)},
      {"an https proxy's handshake never done",
       fmt::format("https://localhost:{}", stalledTLS_->Port()), 0,
       fmt::format("TLS handshake timeout ({}ms)", limitMs)},
      {"the answer never comes", "", stall, fmt::format("i/o timeout ({}ms)", limitMs)},
  };
}

std::string ConnectProxy::ProxyAuthorization() const {
  std::lock_guard lock(mu_);
  return lastAuth_;
}

std::string ConnectProxy::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void ConnectProxy::Handle(int fd) {
  std::string head;
  char buf[16384];
  // Polls in 50 ms ticks so a stopping listener is noticed; a head past 16384 bytes without its
  // blank line is dropped.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    if (listener_.Stopping() || head.size() > 16384) return;
    if (::poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // Bytes sent after the head, such as an early TLS ClientHello, are kept and forwarded once the
  // tunnel opens.
  std::string extra = head.substr(head.find("\r\n\r\n") + 4);
  head.resize(head.find("\r\n\r\n") + 2);

  std::string_view first(head.data(), head.find("\r\n"));
  if (!first.starts_with("CONNECT ")) {
    SendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string authority(first.substr(8, first.find(' ', 8) - 8));
  const std::string auth = HeaderValue(head, "Proxy-Authorization");
  {
    std::lock_guard lock(mu_);
    // Recorded before the check, so ProxyAuthorization also shows a refused request's credentials.
    lastAuth_ = auth;
  }
  if (!auth_.empty() && auth != auth_) {
    ++refused_;
    SendAll(fd,
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"fakes\"\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // The last ':' splits host from port, which defaults to 443 when absent.
  auto colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  std::string port = colon == std::string::npos ? "443" : authority.substr(colon + 1);
  if (host != "localhost" && host != "127.0.0.1") {
    SendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  int up = Dial(host, port);
  if (up < 0) {
    SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // The delay falls after dialling, so the upstream stays open while the answer waits; a false
  // from Sleep drops it unanswered.
  if (!listener_.Sleep(answerDelayMs_)) {
    ::close(up);
    return;
  }
  ++tunnels_;
  if (!SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") ||
      (!extra.empty() && !SendAll(up, extra))) {
    ::close(up);
    return;
  }
  // Whichever side is readable is copied to the other; an end or error on either side, or a failed
  // send, ends the tunnel.
  pollfd pfds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
  while (!listener_.Stopping()) {
    if (::poll(pfds, 2, 50) < 0) break;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(pfds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(pfds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n))))
        closed = true;
    }
    if (closed) break;
  }
  ::close(up);
}

}  // namespace varndb::fakes
