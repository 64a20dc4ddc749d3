/*
 * Serves TLS connections on loopback byte for byte through a test's handler. Start has the CA
 * issue a server certificate, sets the context's client-certificate policy and starts the
 * listener. Each accepted socket gets a kTickMs receive time-out and a number; then Serve waits
 * any handshake delay, runs the handshake, applies the reset policy and hands a RawConn to the
 * handler. RawConn keeps bytes read past one request in in_, so ReadRequest, ReadSome and
 * WaitReadable all see them before the socket.
 */
#include "testing/fakes/raw_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace varndb::fakes {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Statuses without a case here go out with the reason word "Status".
    default: return "Status";
  }
}

// Blocking I/O on a socket with a short receive time-out, so that every wait
// comes back now and then to see whether the server is stopping.
constexpr int kTickMs = 50;

}  // namespace

std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool RawConn::WaitReadable(int ms) {
  // Bytes already in in_ or decrypted inside OpenSSL would not show on the socket, so they count
  // first; poll also reports a hang-up as readable.
  if (!in_.empty() || SSL_pending(ssl_) > 0) return true;
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, ms) > 0;
}

bool RawConn::ReadRequest(RawRequest* req) {
  char buf[16384];
  auto fill = [&] {
    for (;;) {
      // On a quiet socket the 50 ms receive time-out makes SSL_read report WANT_READ, which
      // retries until the listener stops; any other error or a close returns false.
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || listener_->Stopping()) return false;
    }
  };
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  // The head keeps the last header line's CRLF, so each line search below finds an end.
  std::string_view head(in_.data(), end + 2);
  *req = RawRequest{};
  size_t pos = head.find("\r\n");
  std::string_view first = head.substr(0, pos);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  // A request line needs two spaces, between method, target and version; fewer counts as garbage.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req->method = std::string(first.substr(0, sp1));
  req->target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  for (pos += 2; pos < head.size();) {
    size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                              std::string(Trim(line.substr(colon + 1))));
  }
  // What follows the head stays in in_ for the body and any pipelined next request.
  in_.erase(0, end + 4);
  // A missing or unreadable Content-Length parses as 0, giving an empty body.
  const size_t length = std::strtoull(req->Header("Content-Length").c_str(), nullptr, 10);
  while (in_.size() < length)
    if (!fill()) return false;
  req->body = in_.substr(0, length);
  in_.erase(0, length);
  return true;
}

int RawConn::ReadSome(std::span<char> buf) {
  if (!in_.empty()) {
    const size_t n = std::min(in_.size(), buf.size());
    std::memcpy(buf.data(), in_.data(), n);
    in_.erase(0, n);
    return static_cast<int>(n);
  }
  const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
  if (n > 0) return n;
  // 0 means a tick passed without data; -1 covers a close as well as an error.
  return SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ ? 0 : -1;
}

bool RawConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConn::Respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view body, Framing framing) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  switch (framing) {
    case Framing::kLength:
      out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
      out += body;
      break;
    case Framing::kChunked:
      out += "Transfer-Encoding: chunked\r\n\r\n";
      // A few chunks, so that the end is not one with the start.
      for (size_t at = 0; at < body.size();) {
        const size_t n = std::min<size_t>(body.size() - at, 1000);
        out += fmt::format("{:x}\r\n", n);
        out += body.substr(at, n);
        out += "\r\n";
        at += n;
      }
      out += "0\r\n\r\n";
      break;
    case Framing::kClose:
      out += "Connection: close\r\n\r\n";
      out += body;
      break;
  }
  return Write(out);
}

Result<std::unique_ptr<RawServer>> RawServer::Start(RawOptions opts, Handler handler) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!opts.ca) return {nullptr, Error::New("raw server: no CA")};
  auto [issued, err] = opts.ca->IssueServer();
  if (err) return {nullptr, err};

  std::unique_ptr<RawServer> s(new RawServer());
  s->opts_ = opts;
  s->handler_ = std::move(handler);
  auto [loaded, lerr] = Load(issued);
  if (lerr) return {nullptr, Errorf("raw server: {}", lerr.Text())};
  s->ctx_ = SSL_CTX_new(TLS_server_method());
  const bool ok = SSL_CTX_use_certificate(s->ctx_, loaded.cert) == 1 &&
                  SSL_CTX_use_PrivateKey(s->ctx_, loaded.key) == 1;
  X509_free(loaded.cert);
  EVP_PKEY_free(loaded.key);
  if (!ok) return {nullptr, Error::New("raw server: cannot load its certificate")};
  // With both options the handshake takes any certificate or none, and Serve checks it against the
  // CA afterwards.
  if (opts.requireClientCert && opts.refuseByReset) {
    // Ask, take whatever comes, and judge it once the handshake is done.
    SSL_CTX_set_verify(s->ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  } else if (opts.requireClientCert) {
    // Only the fixture CA is trusted, and a handshake without a client certificate fails with an
    // alert.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(s->ctx_), opts.ca->Cert());
    SSL_CTX_set_verify(s->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }

  auto [port, perr] = s->listener_.Start([raw = s.get()](int fd) {
    timeval tick{0, kTickMs * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    // The receive time-out makes blocking reads return each tick to check Stopping; numbered_
    // counts connections from 1 in accept order.
    raw->Serve(fd, ++raw->numbered_);
  });
  if (perr) return {nullptr, Errorf("raw server: {}", perr.Text())};
  s->port_ = port;
  return {std::move(s), {}};
}

RawServer::~RawServer() {
  // The listener stops before ctx_ is freed, since Serve creates each connection's SSL from it.
  listener_.Stop();
  SSL_CTX_free(ctx_);
}

std::string RawServer::BaseURL() const { return fmt::format("https://localhost:{}", port_); }

void RawServer::Serve(int fd, int number) {
  // A false from Sleep ends the connection before any handshake.
  if (!listener_.Sleep(opts_.handshakeDelayMs)) return;
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  int rc;
  // WANT_READ here is a receive tick passing; the handshake retries until it completes, fails, or
  // the listener stops.
  while ((rc = SSL_accept(ssl)) <= 0 && SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ &&
         !listener_.Stopping()) {
  }
  if (rc <= 0) {
    // The alert is out; stay until the client has read it and gone, so that
    // no reset overtakes it.
    ++failed_;
    ERR_clear_error();
    SSL_free(ssl);
    char buf[4096];
    // Drains for at most 2000 / 50 = 40 ticks, stopping early at the client's close or a real
    // error.
    for (int i = 0; i < 2000 / kTickMs && !listener_.Stopping(); ++i) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    return;
  }
  if (opts_.refuseByReset) {
    // Judged here because the handshake accepted anything; no certificate at all counts as
    // untrusted.
    X509* peer = SSL_get1_peer_certificate(ssl);
    const bool trusted = peer && opts_.ca->Verifies(peer);
    X509_free(peer);
    if (!trusted) {
      ++failed_;
      linger reset{1, 0};  // the close resets the connection
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      SSL_free(ssl);
      return;
    }
  }
  RawConn conn(ssl, fd, number, &listener_);
  // The handler is skipped when stopping; once it returns, SSL_shutdown sends close_notify.
  if (!listener_.Stopping()) handler_(conn);
  SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace varndb::fakes
