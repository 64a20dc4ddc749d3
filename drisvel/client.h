// drisvel: the HTTPS client of the certificate authority that issues the
// tool's TLS client certificate. Two operations: submit a certificate signing
// request, fetch the certificates issued for a common name. It reports only
// through returned errors; nothing is printed or retried here.
//
// Thread safety: a Client is not changed after it is built; its operations
// may be called from any thread (the tool calls them from the main thread
// during start-up, one at a time).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "drisvel/certutil/certutil.h"
#include "pkg/errors/error.h"
#include "pkg/http/client.h"

namespace varndb::drisvel {

/// A signing request for the name is pending at the CA (answer 409);
/// compare by identity.
extern const Error SigningRequestPending;
/// The CA has no certificate for the name (answer 404); compare by identity.
extern const Error CertificateDoesNotExist;

/// The User-Agent text of every request of this package: one product token.
const std::string& UserAgent();

/// The transport: connect within 30 s, keep-alive probes every 30 s, TLS
/// handshake within 10 s from its start, a body read that makes no progress
/// for 600 s fails, TLS 1.2 or later, no client certificate; the proxy URL,
/// or empty for no proxy at all.
http::Options TransportOptions(std::string proxy);

/// The name escaped as the path of an otherwise empty URL ("./" in front when
/// the part before the first slash holds a colon).
std::string escapePath(std::string_view name);

class Client : public certutil::Authority {
 public:
  /// A client of the base URL ("https://HOST/drisvel", no slash at the end)
  /// with the transport of TransportOptions. Nothing is sent.
  static std::unique_ptr<Client> NewWithProxy(std::string url, std::string proxy);

  /// The same with a transport of the caller's (tests inject roots).
  Client(std::string url, http::Options transport);

  /// The PEM text of the certificates the CA holds for the common name;
  /// SigningRequestPending for 409, CertificateDoesNotExist for 404.
  Result<std::string> RetrieveCert(std::string_view commonName) override;
  /// Submits the PEM request; the Location of the 201 answer (empty when
  /// absent), SigningRequestPending for 409.
  Result<std::string> SubmitCSR(std::string_view csrPEM) override;

  /// The base URL.
  const std::string& URL() const { return url_; }

 private:
  Result<http::Request> request(std::string method, std::string url, std::string body = {}) const;

  std::string url_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace varndb::drisvel
