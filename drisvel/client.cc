#include "drisvel/client.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/useragent/useragent.h"

namespace varndb::drisvel {

using namespace std::chrono_literals;

const Error SigningRequestPending = Error::New("certificate signing request pending");
const Error CertificateDoesNotExist = Error::New("certificate does not exist");

const std::string& UserAgent() {
  static const std::string text = useragent::New("drisvel-client", "1.0").String();
  return text;
}

http::Options TransportOptions(std::string proxy) {
  http::Options o;
  o.connectTimeout = 30s;
  o.keepAlive = 30s;
  o.tlsHandshakeTimeout = 10s;
  // A proxy that never answers CONNECT, a server that never answers and a
  // body that stalls must not hold start-up for ever.
  o.ioTimeout = 600s;
  o.minTLS = http::TLSVersion::k12;
  o.proxy = std::move(proxy);
  return o;
}

std::string escapePath(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) !=
                          std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // A colon in the first segment would read as a scheme.
  if (out.substr(0, out.find('/')).find(':') != std::string::npos) out.insert(0, "./");
  return out;
}

std::unique_ptr<Client> Client::NewWithProxy(std::string url, std::string proxy) {
  return std::make_unique<Client>(std::move(url), TransportOptions(std::move(proxy)));
}

Client::Client(std::string url, http::Options transport)
    : url_(std::move(url)), client_(std::make_unique<http::Client>(std::move(transport))) {}

Result<http::Request> Client::request(std::string method, std::string url, std::string body) const {
  // The URL is checked by the HTTP layer when the request is sent; a request
  // value itself cannot fail to be made.
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.emplace_back("User-Agent", UserAgent());
  return {std::move(req), {}};
}

Result<std::string> Client::SubmitCSR(std::string_view csrPEM) {
  auto [req, err] = request("POST", fmt::format("{}/api/csrs", url_), std::string(csrPEM));
  if (err) return {"", err};
  req.headers.emplace_back("Content-Type", "application/x-pem-file");
  auto [res, derr] = client_->Do(req);
  if (derr) return {"", derr};
  // The body is never read; the response closes it when it goes.
  switch (const int status = res->StatusCode()) {
    case 409:
      return {"", SigningRequestPending};
    case 201:
      return {res->HeaderValue("Location"), {}};
    default:
      return {"", Errorf("invalid response status code: expected 201, but was {}", status)};
  }
}

Result<std::string> Client::RetrieveCert(std::string_view commonName) {
  auto [req, err] =
      request("GET", fmt::format("{}/api/certs/{}.pem", url_, escapePath(commonName)));
  if (err) return {"", err};
  auto [res, derr] = client_->Do(req);
  if (derr) return {"", derr};
  switch (const int status = res->StatusCode()) {
    case 409:
      return {"", SigningRequestPending};
    case 404:
      return {"", CertificateDoesNotExist};
    case 200:
      return res->ReadAll();
    default:
      return {"", Errorf("invalid response status code: expected {}, but was {}", 200, status)};
  }
}

}  // namespace varndb::drisvel
