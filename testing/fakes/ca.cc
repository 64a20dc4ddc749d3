/*
 * An in-memory certificate authority built with OpenSSL. Create makes an EC key and a self-signed
 * root, keeps both as PEM, and can also write them to files. Issue and SignRequest build leaf
 * certificates with NewCert, add extensions through AddExt with the root as issuer, and sign them
 * with the root key. The FixtureCA owns the root certificate and key, and its destructor frees
 * them; Load hands its objects to the caller.
 */
#include "testing/fakes/ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>

namespace varndb::fakes {

namespace {

// Formats the oldest queued OpenSSL error after the given context, then empties the queue so a
// later report does not pick this one up. With nothing queued, the text stays "unknown error".
std::string SSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}: {}", what, buf);
}

// EC keys keep start-up quick; the services never care about the key type.
EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// Writes the key as unencrypted PEM into a memory BIO and copies the bytes out before the BIO that
// owns them is freed.
std::string ToPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string ToPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Sets a random 16-byte serial. Clearing the top bit keeps the number positive without a padding
// byte, so its DER form stays 16 bytes.
void SetSerial(X509* c) {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  raw[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(raw, sizeof raw, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
}

// Builds one extension from its text form with issuer and subject in the context, which the keyid
// and hash values need, then appends it. Returns false when the text does not make an extension.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

X509* NewCert(X509_NAME* subject, EVP_PKEY* pub, int days) {
  X509* c = X509_new();
  // The version field value 2 means X.509 version 3, which extensions need.
  X509_set_version(c, 2);
  SetSerial(c);
  // notBefore is set one hour back, so the certificate is valid at once even on a clock that runs
  // a little behind.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(days) * 86400);
  X509_set_subject_name(c, subject);
  X509_set_pubkey(c, pub);
  return c;
}

}  // namespace

FixtureCA::~FixtureCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

Result<std::unique_ptr<FixtureCA>> FixtureCA::Create(const std::string& dir,
                                                     const std::string& name) {
  // From here the object owns key_ and cert_, so on every early return its destructor frees
  // whatever has been made.
  std::unique_ptr<FixtureCA> ca(new FixtureCA());
  ca->key_ = NewKey();
  if (!ca->key_) return {nullptr, Error::New(SSLError("generating the CA key"))};
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("VarnDB tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  ca->cert_ = NewCert(subject, ca->key_, 3650);
  // Setting the issuer equal to the subject makes the root self-signed. The subject is freed only
  // after serving as both.
  X509_set_issuer_name(ca->cert_, subject);
  X509_NAME_free(subject);
  // The root's subject key identifier is what the keyid authority key identifier of each issued
  // certificate refers to.
  AddExt(ca->cert_, ca->cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca->cert_, ca->cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca->cert_, ca->cert_, NID_subject_key_identifier, "hash");
  if (!X509_sign(ca->cert_, ca->key_, EVP_sha256()))
    return {nullptr, Error::New(SSLError("signing the CA certificate"))};
  ca->certPEM_ = ToPEM(ca->cert_);
  ca->keyPEM_ = ToPEM(ca->key_);

  // Files are written only when a directory is given, and success is judged by whether ca.crt can
  // be opened again.
  if (!dir.empty()) {
    ca->certFile_ = dir + "/ca.crt";
    std::ofstream(ca->certFile_, std::ios::binary | std::ios::trunc) << ca->certPEM_;
    std::ofstream(dir + "/ca.key", std::ios::binary | std::ios::trunc) << ca->keyPEM_;
    if (!std::ifstream(ca->certFile_))
      return {nullptr, Errorf("cannot write the CA into {}", dir)};
  }
  return {std::move(ca), {}};
}

Result<Issued> FixtureCA::Issue(std::string_view commonName, bool server) const {
  // Each leaf gets its own new key; the CA key only signs.
  EVP_PKEY* key = NewKey();
  if (!key) return {{}, Error::New(SSLError("generating a key"))};
  X509_NAME* subject = X509_NAME_new();
  std::string cn(commonName);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* c = NewCert(subject, key, 365);
  X509_NAME_free(subject);
  X509_set_issuer_name(c, X509_get_subject_name(cert_));
  AddExt(c, cert_, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c, cert_, NID_authority_key_identifier, "keyid");
  if (server) {
    AddExt(c, cert_, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExt(c, cert_, NID_ext_key_usage, "serverAuth");
  } else {
    AddExt(c, cert_, NID_ext_key_usage, "clientAuth");
  }
  Result<Issued> out;
  if (!X509_sign(c, key_, EVP_sha256())) {
    out.err = Error::New(SSLError("signing a certificate"));
  } else {
    out.value = {ToPEM(c), ToPEM(key)};
  }
  // Freed on both paths; the PEM texts already copied into out do not depend on them.
  X509_free(c);
  EVP_PKEY_free(key);
  return out;
}

// Parses both PEM texts. If either fails, both are freed (the free calls accept null) and the
// caller gets nothing to free.
Result<LoadedCert> Load(const Issued& issued) {
  LoadedCert out;
  BIO* cb = BIO_new_mem_buf(issued.certPEM.data(), static_cast<int>(issued.certPEM.size()));
  out.cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(issued.keyPEM.data(), static_cast<int>(issued.keyPEM.size()));
  out.key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (out.cert && out.key) return {out, {}};
  X509_free(out.cert);
  EVP_PKEY_free(out.key);
  return {{}, Error::New("cannot load the issued certificate")};
}

Result<Issued> FixtureCA::IssueServer() const { return Issue("localhost", true); }

Result<Issued> FixtureCA::IssueClient(std::string_view commonName) const {
  return Issue(commonName, false);
}

// The request's signature is checked with its own public key, which shows the requester holds the
// private key, before anything is signed.
Result<std::string> FixtureCA::SignRequest(std::string_view csrPEM, int days) const {
  BIO* b = BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!req) return {"", Error::New(SSLError("reading the signing request"))};
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  if (!pub || X509_REQ_verify(req, pub) != 1) {
    X509_REQ_free(req);
    return {"", Error::New(SSLError("verifying the signing request"))};
  }
  // Subject and requested extensions are copied into the certificate, and clientAuth is added
  // after them. days sets how long the certificate is valid.
  X509* c = NewCert(X509_REQ_get_subject_name(req), pub, days);
  X509_set_issuer_name(c, X509_get_subject_name(cert_));
  if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req)) {
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i)
      X509_add_ext(c, sk_X509_EXTENSION_value(exts, i), -1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  AddExt(c, cert_, NID_ext_key_usage, "clientAuth");
  Result<std::string> out;
  if (!X509_sign(c, key_, EVP_sha256())) {
    out.err = Error::New(SSLError("signing a certificate"));
  } else {
    out.value = ToPEM(c);
  }
  X509_free(c);
  X509_REQ_free(req);
  return out;
}

// Needs the name and key-identifier match of X509_check_issued, and a signature that verifies with
// the CA key. A null certificate gives false.
bool FixtureCA::Verifies(X509* cert) const {
  return cert && X509_check_issued(cert_, cert) == X509_V_OK && X509_verify(cert, key_) == 1;
}

}  // namespace varndb::fakes
