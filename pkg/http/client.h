// The HTTP client layer over libcurl: one options value per client, requests,
// and responses whose body is read whole or as a stream.
//
// Every client speaks HTTP/1.1 only, asks for gzip and decodes it (a gzip body
// that ends before its stream's end and checked trailer is a read error, however
// cleanly the connection ended), follows up to 10 redirects, and verifies the
// server's certificate and host name. With no
// proxy configured no proxy is used at all; the environment's proxy variables
// are never read. Idle connections are kept for reuse.
//
// Thread safety: a Client may be used by any number of threads at once. A
// Response belongs to one thread at a time; it may outlive its Client.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/io/reader.h"
#include "pkg/timeutil/time.h"
#include "varndb/build_config.h"

namespace varndb::http {

using timeutil::Duration;

/// The lowest TLS version a client accepts.
enum class TLSVersion { k12, k13 };

/// A client certificate: the PEM chain (leaf first) and its PEM private key.
struct Certificate {
  std::string chainPEM;
  std::string keyPEM;
};

/// The settings of one client's transport. A zero duration means no limit of
/// our own.
struct Options {
  /// TCP connection to the host or the proxy, name resolution included; not
  /// the proxy's CONNECT exchange nor the TLS handshake.
  Duration connectTimeout{};
  /// Each TLS handshake, counted from its start: the end of the TCP connect,
  /// or through a proxy the CONNECT answer; an https proxy's own handshake,
  /// from the end of the TCP connect, has the same limit.
  Duration tlsHandshakeTimeout{};
  /// No progress on the connection for this long (a single read or write
  /// that stalls: in the proxy exchange, the handshake, the wait for the
  /// header or the body) ends the request; a long but steady transfer is
  /// never cut.
  Duration ioTimeout{};
  /// From the end of sending the request to the end of the response header.
  Duration responseHeaderTimeout{};
  /// TCP keep-alive probe interval; zero keeps the library's default.
  Duration keepAlive{};
  TLSVersion minTLS = TLSVersion::k12;
  /// Presented when the server asks for one; none when the chain is empty.
  Certificate clientCertificate;
  /// Roots to verify servers against: a PEM text, else a PEM file, else (both
  /// empty) the system's trusted roots. The build's CA file is the default.
  std::string caPEM;
  std::string caFile = build::kCAFile;
  /// "http[s]://[user:password@]host[:port]", or empty for no proxy at all.
  /// The user information runs to the last "@" and is percent-decoded; the
  /// port is the scheme's (80, 443) when none is given.
  std::string proxy;
};

/// Header fields in the order given; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// One request. GET has no body; any method with a body sends it with its
/// Content-Length. A method other than GET and HEAD goes out on a new
/// connection, so that the transport never sends it twice.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

class Pool;
struct Transfer;

/// An answer whose header has arrived; the body is read through Body().
/// Destroying or closing it releases the connection (an unread body closes
/// the connection rather than draining it).
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  /// The final answer's status.
  int StatusCode() const;
  /// The header fields of the final answer (after redirects).
  const Headers& Header() const;
  /// The first value of a header field, or the empty text.
  std::string HeaderValue(std::string_view name) const;

  /// The decoded body as a stream. Read errors name the method and URL.
  io::Reader& Body();
  /// Reads the rest of the body; on error, what arrived comes with it.
  Result<std::string> ReadAll();
  /// Releases the connection; later reads give the end of the stream.
  void Close();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> t);
  class BodyReader;
  std::unique_ptr<Transfer> t_;
  std::unique_ptr<BodyReader> body_;
};

class Client {
 public:
  /// A client with these settings; nothing is sent or connected yet.
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends the request and waits for the final answer's header. Errors read
  /// `Get "https://host/path": <cause>` (a client certificate that the server
  /// turns down says so, with its alert when it sent one); a URL that does
  /// not parse is an error without anything sent.
  Result<std::unique_ptr<Response>> Do(const Request& req);

  /// A GET with the given header fields.
  Result<std::unique_ptr<Response>> Get(std::string url, Headers headers = {});

  /// The settings the client was made with.
  const Options& Settings() const { return opts_; }

 private:
  Options opts_;
  std::shared_ptr<Pool> pool_;
};

/// The method as it stands in error texts: "Get", "Post".
std::string MethodWord(std::string_view method);

/// Escapes a text as a form value: letters, digits and "-_.~" stay, a blank
/// becomes "+", every other byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);

/// Encodes fields as application/x-www-form-urlencoded, keys sorted.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace varndb::http
