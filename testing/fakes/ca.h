// FixtureCA: a certificate authority made at run time for the test services,
// and the certificates it issues (server certificates for the loopback
// address, client certificates for tests that must present one).
//
// Thread safety: after Create, every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;

namespace varndb::fakes {

/// A certificate with its private key, both PEM.
struct Issued {
  std::string certPEM;
  std::string keyPEM;
};

/// The certificate and key of an Issued as OpenSSL objects, which the caller
/// frees (X509_free, EVP_PKEY_free); an error, and nothing to free, when
/// either does not parse.
struct LoadedCert {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};
Result<LoadedCert> Load(const Issued& issued);

class FixtureCA {
 public:
  /// Makes a new root key and self-signed root certificate. With a directory,
  /// writes them there as ca.crt and ca.key (the directory must exist).
  static Result<std::unique_ptr<FixtureCA>> Create(const std::string& dir = "",
                                                   const std::string& name = "VarnDB fixture CA");
  ~FixtureCA();
  FixtureCA(const FixtureCA&) = delete;
  FixtureCA& operator=(const FixtureCA&) = delete;

  /// The root certificate and its key, PEM.
  const std::string& CertPEM() const { return certPEM_; }
  const std::string& KeyPEM() const { return keyPEM_; }
  /// The root certificate's file, or empty when no directory was given.
  const std::string& CertFile() const { return certFile_; }

  /// A server certificate for localhost and 127.0.0.1.
  Result<Issued> IssueServer() const;
  /// A client certificate with the given common name.
  Result<Issued> IssueClient(std::string_view commonName) const;
  /// Signs a PEM certificate signing request for a client certificate; the
  /// subject and extensions of the request are taken over.
  Result<std::string> SignRequest(std::string_view csrPEM, int days = 365) const;

  /// True when the certificate was issued by this CA (signature checked).
  bool Verifies(X509* cert) const;

  /// The root certificate, owned by the CA.
  X509* Cert() const { return cert_; }

 private:
  FixtureCA() = default;
  Result<Issued> Issue(std::string_view commonName, bool server) const;

  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string certPEM_, keyPEM_, certFile_;
};

}  // namespace varndb::fakes
