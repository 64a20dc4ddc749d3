// certutil: what the client-certificate enrolment needs besides the HTTP
// exchange with the certificate authority: the Authority interface, the RSA
// private key as PEM text, the choice of the certificate that belongs to the
// key, and the small public-key operations around them (PEM blocks, PKCS #1
// keys, X.509 certificates, the signing request, the key pair the TLS client
// takes).
//
// Thread safety: the functions keep no state and may be called from any
// thread; a PrivateKey or Certificate belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/http/client.h"
#include "pkg/timeutil/time.h"

using EVP_PKEY = struct evp_pkey_st;
using X509 = struct x509_st;

namespace varndb::certutil {

/// The way to the certificate authority; the fixed errors of its answers
/// (pending request, no certificate) are those of the drisvel client.
class Authority {
 public:
  virtual ~Authority() = default;
  /// The PEM text of the certificates issued for the common name.
  virtual Result<std::string> RetrieveCert(std::string_view commonName) = 0;
  /// Submits a PEM certificate signing request; returns its location.
  virtual Result<std::string> SubmitCSR(std::string_view csrPEM) = 0;
};

/// The PEM label of an RSA private key in PKCS #1 form.
inline constexpr std::string_view kPrivateKeyLabel = "RSA PRIVATE KEY";
/// The PEM label of an X.509 certificate.
inline constexpr std::string_view kCertificateLabel = "CERTIFICATE";
/// The PEM label of a PKCS #10 certificate signing request.
inline constexpr std::string_view kRequestLabel = "CERTIFICATE REQUEST";
/// The size of the tool's key.
inline constexpr int kKeyBits = 4096;

/// One PEM block: its label, its header lines as written, its decoded content.
struct Block {
  std::string label;
  std::string headers;
  std::string bytes;
};

/// The PEM blocks of a text in order; text around them and blocks that do
/// not decode are skipped.
std::vector<Block> DecodePEM(std::string_view text);
/// The block as PEM text (lines of 64 characters, headers kept).
std::string EncodePEM(const Block& b);

/// An RSA private key.
class PrivateKey {
 public:
  PrivateKey() = default;
  /// Takes ownership of an OpenSSL key.
  explicit PrivateKey(EVP_PKEY* k);
  /// The OpenSSL key, owned by this object; null when empty.
  EVP_PKEY* Get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

/// Parses the DER encoding of a PKCS #1 RSA private key.
Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der);
/// The DER encoding of the key's public half as a PKIX SubjectPublicKeyInfo.
Result<std::string> MarshalPKIXPublicKey(const PrivateKey& key);
/// The MD5 digest of the bytes (16 bytes).
std::string MD5(std::string_view data);

/// A parsed X.509 certificate.
class Certificate {
 public:
  Certificate() = default;
  /// Takes ownership of an OpenSSL certificate.
  explicit Certificate(X509* c);
  /// The OpenSSL certificate, owned by this object; null when empty.
  X509* Get() const { return cert_.get(); }
  /// The first common name of the subject, or empty.
  std::string SubjectCommonName() const;
  /// Start of validity (notBefore), UTC.
  timeutil::Time NotBefore() const;
  /// End of validity (notAfter), UTC.
  timeutil::Time NotAfter() const;
  /// True when the public key is an RSA key with the private key's modulus
  /// (the exponent is not compared).
  bool HasModulusOf(const PrivateKey& key) const;

 private:
  struct Free {
    void operator()(X509* c) const;
  };
  std::unique_ptr<X509, Free> cert_;
};

/// Parses one DER-encoded X.509 certificate.
Result<Certificate> ParseCertificate(std::string_view der);

/// The DER encoding of a PKCS #10 request signed with the key (SHA-256 with
/// RSA, PKCS #1 v1.5): subject CN=commonName only, one extension, a subject
/// alternative name holding the e-mail address as an IA5String (ASCII only).
Result<std::string> CreateCertificateRequest(const PrivateKey& key, std::string_view commonName,
                                             std::string_view email);

/// A new RSA key of kKeyBits bits (two primes, exponent 65537) as PEM text.
Result<std::string> GenerateKey();
/// The same with another size; tests use small keys where the size is not
/// what they test.
Result<std::string> GenerateKeyOfSize(int bits);

/// The certificate blocks of certPEM that belong to the key of keyPEM. With
/// latestOnly, the one valid now with the latest start of validity (the first
/// of equals); otherwise all, in text order. Empty when none matches.
Result<std::string> MatchingCerts(std::string_view keyPEM, std::string_view certPEM,
                                  bool latestOnly);

/// The TLS client certificate from PEM texts: every certificate block in
/// order as the chain and the private key, which must belong to the first.
Result<http::Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

}  // namespace varndb::certutil
