#include "drisvel/certutil/certutil.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <fmt/format.h>

namespace varndb::certutil {

namespace {

// The error of a failed OpenSSL call: what was being done and, when the
// library queued one, its reason. The queue is left empty.
Error SSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr Modulus(const EVP_PKEY* k) {
  BIGNUM* n = nullptr;
  if (!k || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA ||
      EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return BnPtr(n);
}

timeutil::Time ToTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return timeutil::Time::FromUnix(timegm(&tm), 0, timeutil::Zone::UTC());
}

// True when the DER opens like an RSAPrivateKey: a SEQUENCE whose first two
// elements are INTEGERs (version, modulus). The toolkit's decoder also takes a
// PKCS #8 PrivateKeyInfo, whose second element is a SEQUENCE.
bool OpensLikePKCS1(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  long len = 0;
  int tag = 0, cls = 0;
  if (ASN1_get_object(&p, &len, &tag, &cls, end - p) != V_ASN1_CONSTRUCTED ||
      tag != V_ASN1_SEQUENCE) {
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (ASN1_get_object(&p, &len, &tag, &cls, end - p) != 0 || tag != V_ASN1_INTEGER ||
        cls != V_ASN1_UNIVERSAL) {
      return false;
    }
    p += len;
  }
  return true;
}

struct SecretBnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using SecretBnPtr = std::unique_ptr<BIGNUM, SecretBnFree>;

SecretBnPtr Param(const EVP_PKEY* k, const char* name) {
  BIGNUM* v = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &v) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return SecretBnPtr(v);
}

// A key whose parts do not fit together (a damaged file) would sign what no
// one can verify: its primes must multiply to the modulus, the private
// exponent must invert the public one modulo each prime less one, and the
// CRT values must follow from them. Primality is not tested: that costs far
// more and a damaged file does not pass the checks above.
Error CheckConsistent(const EVP_PKEY* k) {
  const auto n = Param(k, OSSL_PKEY_PARAM_RSA_N), e = Param(k, OSSL_PKEY_PARAM_RSA_E);
  const auto d = Param(k, OSSL_PKEY_PARAM_RSA_D);
  const auto p = Param(k, OSSL_PKEY_PARAM_RSA_FACTOR1), q = Param(k, OSSL_PKEY_PARAM_RSA_FACTOR2);
  const auto dp = Param(k, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  const auto dq = Param(k, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  const auto qinv = Param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) {
    return Error::New("cannot parse the RSA private key: not a private key");
  }
  if (Param(k, OSSL_PKEY_PARAM_RSA_FACTOR3)) {
    return Error::New("cannot parse the RSA private key: more than two primes");
  }
  struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  SecretBnPtr t(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new()), de(BN_secure_new());
  if (!ctx || !t || !p1 || !q1 || !de) return SSLError("cannot check the RSA private key");
  if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0 ||
      !BN_mul(t.get(), p.get(), q.get(), ctx.get()) || BN_cmp(t.get(), n.get()) != 0) {
    ERR_clear_error();
    return Error::New("cannot parse the RSA private key: invalid modulus");
  }
  bool ok = BN_sub(p1.get(), p.get(), BN_value_one()) && BN_sub(q1.get(), q.get(), BN_value_one()) &&
            BN_mul(de.get(), d.get(), e.get(), ctx.get());
  ok = ok && BN_mod(t.get(), de.get(), p1.get(), ctx.get()) && BN_is_one(t.get()) &&
       BN_mod(t.get(), de.get(), q1.get(), ctx.get()) && BN_is_one(t.get());
  if (!ok) {
    ERR_clear_error();
    return Error::New("cannot parse the RSA private key: invalid exponents");
  }
  ok = BN_mod(t.get(), d.get(), p1.get(), ctx.get()) && BN_cmp(t.get(), dp.get()) == 0 &&
       BN_mod(t.get(), d.get(), q1.get(), ctx.get()) && BN_cmp(t.get(), dq.get()) == 0 &&
       BN_mod_mul(t.get(), qinv.get(), q.get(), p.get(), ctx.get()) && BN_is_one(t.get());
  if (!ok) {
    ERR_clear_error();
    return Error::New("cannot parse the RSA private key: invalid CRT values");
  }
  return {};
}

std::int64_t NowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::vector<Block> DecodePEM(std::string_view text) {
  std::vector<Block> out;
  BioPtr b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!b) return out;
  for (;;) {
    const size_t before = BIO_pending(b.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) == 1) {
      out.push_back({name, header ? header : "",
                     std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      continue;
    }
    // A block that does not decode is skipped; the reader has consumed it.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE || BIO_eof(b.get()) ||
        static_cast<size_t>(BIO_pending(b.get())) >= before) {
      break;
    }
  }
  return out;
}

std::string EncodePEM(const Block& blk) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b) return {};
  PEM_write_bio(b.get(), blk.label.c_str(), blk.headers.c_str(),
                reinterpret_cast<const unsigned char*>(blk.bytes.data()),
                static_cast<long>(blk.bytes.size()));
  char* p = nullptr;
  const long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

void PrivateKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
PrivateKey::PrivateKey(EVP_PKEY* k) : key_(k) {}

Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der) {
  if (!OpensLikePKCS1(der)) {
    ERR_clear_error();
    return {{}, Error::New("cannot parse the RSA private key: not a PKCS #1 RSAPrivateKey")};
  }
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return {{}, SSLError("cannot parse the RSA private key")};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  const bool ok = OSSL_DECODER_from_data(dctx, &p, &left) == 1;
  OSSL_DECODER_CTX_free(dctx);
  PrivateKey key(pkey);
  if (!ok || !pkey) return {{}, SSLError("cannot parse the RSA private key")};
  if (left != 0) return {{}, Error::New("cannot parse the RSA private key: trailing data")};
  if (Error err = CheckConsistent(pkey)) return {{}, err};
  return {std::move(key), {}};
}

Result<std::string> MarshalPKIXPublicKey(const PrivateKey& key) {
  unsigned char* buf = nullptr;
  const int n = key.Get() ? i2d_PUBKEY(key.Get(), &buf) : -1;
  if (n <= 0) return {"", SSLError("cannot encode the public key")};
  std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return {std::move(out), {}};
}

std::string MD5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), n);
}

void Certificate::Free::operator()(X509* c) const { X509_free(c); }
Certificate::Certificate(X509* c) : cert_(c) {}

std::string Certificate::SubjectCommonName() const {
  X509_NAME* name = cert_ ? X509_get_subject_name(cert_.get()) : nullptr;
  const int i = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

timeutil::Time Certificate::NotBefore() const {
  return cert_ ? ToTime(X509_get0_notBefore(cert_.get())) : timeutil::Time{};
}

timeutil::Time Certificate::NotAfter() const {
  return cert_ ? ToTime(X509_get0_notAfter(cert_.get())) : timeutil::Time{};
}

bool Certificate::HasModulusOf(const PrivateKey& key) const {
  if (!cert_) return false;
  BnPtr a = Modulus(X509_get0_pubkey(cert_.get()));
  BnPtr b = Modulus(key.Get());
  return a && b && BN_cmp(a.get(), b.get()) == 0;
}

Result<Certificate> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return {{}, SSLError("cannot parse the certificate")};
  Certificate cert(c);
  if (p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    return {{}, Error::New("cannot parse the certificate: trailing data")};
  }
  return {std::move(cert), {}};
}

Result<std::string> CreateCertificateRequest(const PrivateKey& key, std::string_view commonName,
                                             std::string_view email) {
  for (unsigned char ch : email) {
    if (ch >= 0x80) {
      return {"", Errorf("e-mail address {:?} cannot be encoded as an IA5String", email)};
    }
  }
  if (!key.Get()) return {"", Error::New("no private key")};
  struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
  };
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return {"", SSLError("cannot make the certificate request")};
  }
  // The name goes in as a UTF8String whatever its length: the toolkit's own
  // limit of 64 characters for a common name would refuse a long customer
  // code or host name, and the authority takes such names.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  ASN1_STRING* cn = nullptr;
  if (ASN1_mbstring_ncopy(&cn, reinterpret_cast<const unsigned char*>(commonName.data()),
                          static_cast<int>(commonName.size()), MBSTRING_UTF8, B_ASN1_UTF8STRING,
                          0, 0) < 0) {
    return {"", SSLError("cannot set the common name")};
  }
  const int added = X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                               ASN1_STRING_get0_data(cn), ASN1_STRING_length(cn),
                                               -1, 0);
  ASN1_STRING_free(cn);
  if (added != 1) return {"", SSLError("cannot set the common name")};

  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  bool ok = names && gn && ia5 &&
            ASN1_STRING_set(ia5, email.data(), static_cast<int>(email.size())) == 1;
  if (ok) {
    GENERAL_NAME_set0_value(gn, GEN_EMAIL, ia5);
    ia5 = nullptr;
    ok = sk_GENERAL_NAME_push(names, gn) > 0;
    if (ok) gn = nullptr;
  }
  X509_EXTENSION* ext = ok ? X509V3_EXT_i2d(NID_subject_alt_name, 0, names) : nullptr;
  ASN1_IA5STRING_free(ia5);
  GENERAL_NAME_free(gn);
  GENERAL_NAMES_free(names);
  STACK_OF(X509_EXTENSION)* exts = ext ? sk_X509_EXTENSION_new_null() : nullptr;
  ok = exts && sk_X509_EXTENSION_push(exts, ext) > 0;
  if (ok) {
    ext = nullptr;
    ok = X509_REQ_add_extensions(req.get(), exts) == 1;
  }
  X509_EXTENSION_free(ext);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) return {"", SSLError("cannot add the subject alternative name")};

  if (X509_REQ_set_pubkey(req.get(), key.Get()) != 1 ||
      X509_REQ_sign(req.get(), key.Get(), EVP_sha256()) <= 0) {
    return {"", SSLError("cannot sign the certificate request")};
  }
  unsigned char* buf = nullptr;
  const int n = i2d_X509_REQ(req.get(), &buf);
  if (n <= 0) return {"", SSLError("cannot encode the certificate request")};
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return {std::move(der), {}};
}

Result<std::string> GenerateKey() { return GenerateKeyOfSize(kKeyBits); }

Result<std::string> GenerateKeyOfSize(int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* raw = nullptr;
  const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
                  EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 2) == 1 &&
                  EVP_PKEY_generate(ctx, &raw) == 1;
  EVP_PKEY_CTX_free(ctx);
  PrivateKey key(raw);
  if (!ok || !raw) return {"", SSLError("cannot generate the RSA key")};

  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(raw, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  unsigned char* der = nullptr;
  size_t len = 0;
  const bool encoded = ectx && OSSL_ENCODER_to_data(ectx, &der, &len) == 1;
  OSSL_ENCODER_CTX_free(ectx);
  if (!encoded) return {"", SSLError("cannot encode the RSA key")};
  Block b{std::string(kPrivateKeyLabel), "", std::string(reinterpret_cast<const char*>(der), len)};
  OPENSSL_clear_free(der, len);
  std::string pem = EncodePEM(b);
  OPENSSL_cleanse(b.bytes.data(), b.bytes.size());
  return {std::move(pem), {}};
}

Result<std::string> MatchingCerts(std::string_view keyPEM, std::string_view certPEM,
                                  bool latestOnly) {
  PrivateKey key;
  bool found = false;
  for (const Block& b : DecodePEM(keyPEM)) {
    if (b.label != kPrivateKeyLabel) continue;
    auto [k, err] = ParsePKCS1PrivateKey(b.bytes);
    if (err) return {"", err};
    key = std::move(k);
    found = true;
    break;
  }
  if (!found) return {"", Error::New("no private key found")};

  std::string out;
  bool chosen = false;
  std::int64_t chosenStart = 0;
  for (const Block& b : DecodePEM(certPEM)) {
    if (b.label != kCertificateLabel) continue;
    auto [cert, err] = ParseCertificate(b.bytes);
    if (err || !cert.HasModulusOf(key)) continue;
    if (!latestOnly) {
      out += EncodePEM(b);
      continue;
    }
    const std::int64_t start = cert.NotBefore().Unix();
    if (chosen && start <= chosenStart) continue;
    if (start > NowUnix() || cert.NotAfter().Unix() < NowUnix()) continue;
    out = EncodePEM(b);
    chosen = true;
    chosenStart = start;
  }
  return {std::move(out), {}};
}

Result<http::Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  http::Certificate out;
  Certificate leaf;
  for (const Block& b : DecodePEM(certPEM)) {
    if (b.label != kCertificateLabel) continue;
    if (out.chainPEM.empty()) {
      auto [c, err] = ParseCertificate(b.bytes);
      if (err) return {{}, err};
      leaf = std::move(c);
    }
    out.chainPEM += EncodePEM(b);
  }
  if (out.chainPEM.empty()) return {{}, Error::New("no certificate found in the certificate text")};

  for (const Block& b : DecodePEM(keyPEM)) {
    if (b.label != "PRIVATE KEY" && !b.label.ends_with(" PRIVATE KEY")) continue;
    PrivateKey key;
    if (b.label == kPrivateKeyLabel) {
      auto [k, err] = ParsePKCS1PrivateKey(b.bytes);
      if (err) return {{}, err};
      key = std::move(k);
    } else {
      const auto* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
      key = PrivateKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.bytes.size())));
      if (!key.Get()) return {{}, SSLError("cannot parse the private key")};
    }
    if (X509_check_private_key(leaf.Get(), key.Get()) != 1) {
      ERR_clear_error();
      return {{}, Error::New("the private key does not belong to the certificate")};
    }
    out.keyPEM = EncodePEM(b);
    return {std::move(out), {}};
  }
  return {{}, Error::New("no private key found in the key text")};
}

}  // namespace varndb::certutil
