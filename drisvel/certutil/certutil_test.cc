#include "drisvel/certutil/certutil.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "testing/fakes/ca.h"
#include "testing/fakes/server.h"

namespace varndb::certutil {
namespace {

// Small keys: the size is tested once, with the real GenerateKey.
constexpr int kTestBits = 2048;

std::string NewKeyPEM() {
  auto [pem, err] = GenerateKeyOfSize(kTestBits);
  EXPECT_FALSE(err) << err.Text();
  return pem;
}

PrivateKey KeyOf(const std::string& pem) {
  auto blocks = DecodePEM(pem);
  EXPECT_EQ(blocks.size(), 1u);
  if (blocks.empty()) return {};
  auto [k, err] = ParsePKCS1PrivateKey(blocks[0].bytes);
  EXPECT_FALSE(err) << err.Text();
  return std::move(k);
}

// A certificate for the subject key, signed by it, valid from base+from to
// base+to seconds; the common name tells certificates apart.
std::string CertPEM(EVP_PKEY* key, const std::string& cn, std::time_t from, std::time_t to,
                    std::string_view headers = "") {
  X509* x = X509_new();
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_set_version(x, X509_VERSION_3);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_issuer_name(x, name);
  ASN1_TIME_set(X509_getm_notBefore(x), from);
  ASN1_TIME_set(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  X509_free(x);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return EncodePEM({std::string(kCertificateLabel), std::string(headers), bytes});
}

std::string CNOfPEM(const std::string& pem) {
  auto blocks = DecodePEM(pem);
  if (blocks.size() != 1) return "blocks: " + std::to_string(blocks.size());
  auto [c, err] = ParseCertificate(blocks[0].bytes);
  return err ? err.Text() : c.SubjectCommonName();
}

// Keys shared by the tests of this program: generating them is the slow part.
class CertutilTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyPEM_ = new std::string(NewKeyPEM());
    otherPEM_ = new std::string(NewKeyPEM());
  }
  static void TearDownTestSuite() {
    delete keyPEM_;
    delete otherPEM_;
  }
  void SetUp() override {
    key_ = KeyOf(*keyPEM_);
    other_ = KeyOf(*otherPEM_);
    now_ = std::time(nullptr);
  }

  static std::string* keyPEM_;
  static std::string* otherPEM_;
  PrivateKey key_, other_;
  std::time_t now_ = 0;
};
std::string* CertutilTest::keyPEM_ = nullptr;
std::string* CertutilTest::otherPEM_ = nullptr;

constexpr std::time_t kDay = 86400;

TEST(GenerateKeyTest, RSA4096TwoPrimesExponent65537InOnePKCS1Block) {
  auto [pem, err] = GenerateKey();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pem.substr(0, 40);
  auto blocks = DecodePEM(pem);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].label, "RSA PRIVATE KEY");
  EXPECT_EQ(blocks[0].headers, "");
  auto [key, kerr] = ParsePKCS1PrivateKey(blocks[0].bytes);
  ASSERT_FALSE(kerr) << kerr.Text();
  EXPECT_EQ(EVP_PKEY_get_bits(key.Get()), 4096);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.Get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  BIGNUM* third = nullptr;
  EXPECT_NE(EVP_PKEY_get_bn_param(key.Get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &third), 1);
  BN_free(third);
  // Re-encoding the parsed block gives the same text back.
  EXPECT_EQ(EncodePEM(blocks[0]), pem);
}

TEST(PEMTest, BlocksInOrderTextAroundIgnoredHeadersKept) {
  const std::string body(100, 'x');
  const std::string a = EncodePEM({"CERTIFICATE", "", body});
  const std::string b = EncodePEM({"RSA PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\nDEK-Info: X\n", "k"});
  // 136 base64 characters: lines of 64, 64 and 8.
  std::vector<size_t> lines;
  for (size_t pos = 0, next; (next = a.find('\n', pos)) != std::string::npos; pos = next + 1)
    lines.push_back(next - pos);
  EXPECT_EQ(lines, (std::vector<size_t>{27, 64, 64, 8, 25}));
  const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  auto blocks = DecodePEM("leading text\n" + a + "between\n" + broken + b + "trailing");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].label, "CERTIFICATE");
  EXPECT_EQ(blocks[0].bytes, body);
  EXPECT_EQ(blocks[1].label, "RSA PRIVATE KEY");
  EXPECT_EQ(blocks[1].headers, "Proc-Type: 4,ENCRYPTED\nDEK-Info: X\n");
  EXPECT_EQ(EncodePEM(blocks[1]), b);
  EXPECT_TRUE(DecodePEM("no blocks at all").empty());
}

TEST_F(CertutilTest, ParsePKCS1PrivateKeyRejectsOtherEncodings) {
  auto [pkix, err] = MarshalPKIXPublicKey(key_);
  ASSERT_FALSE(err) << err.Text();
  unsigned char* p8 = nullptr;
  const int n = i2d_PrivateKey(key_.Get(), &p8);  // PKCS #1 for RSA
  ASSERT_GT(n, 0);
  const std::string pkcs1(reinterpret_cast<const char*>(p8), static_cast<size_t>(n));
  OPENSSL_free(p8);
  EXPECT_FALSE(ParsePKCS1PrivateKey(pkcs1).err);
  BIO* b = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(b, key_.Get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* text = nullptr;
  const long len = BIO_get_mem_data(b, &text);
  auto pkcs8Blocks = DecodePEM(std::string_view(text, static_cast<size_t>(len)));
  BIO_free(b);
  ASSERT_EQ(pkcs8Blocks.size(), 1u);
  ASSERT_EQ(pkcs8Blocks[0].label, "PRIVATE KEY");
  const std::string pkcs8 = pkcs8Blocks[0].bytes;
  for (const std::string& bad :
       {std::string(), std::string("garbage"), pkix, pkcs1 + "x", pkcs8}) {
    auto [k, perr] = ParsePKCS1PrivateKey(bad);
    EXPECT_TRUE(perr) << bad.size();
    EXPECT_EQ(k.Get(), nullptr);
  }
}

// A key file with one changed byte still decodes, but its parts no longer fit
// together: the modulus, the private exponent or a CRT value. Such a key is a
// parse error, wherever it is read.
TEST_F(CertutilTest, DamagedKeyIsAParseError) {
  const std::string der = DecodePEM(*keyPEM_).at(0).bytes;
  const size_t p = der.size() / 2 + 10;  // in a prime
  for (size_t at : {size_t{20}, size_t{400}, p, der.size() - 1}) {
    std::string damaged = der;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    auto [k, err] = ParsePKCS1PrivateKey(damaged);
    EXPECT_TRUE(err.Text().starts_with("cannot parse the RSA private key: ")) << at << err.Text();
    EXPECT_EQ(k.Get(), nullptr);
    const std::string pem = EncodePEM({std::string(kPrivateKeyLabel), "", damaged});
    const std::string cert = CertPEM(key_.Get(), "cn", now_ - kDay, now_ + kDay);
    EXPECT_EQ(MatchingCerts(pem, cert, true).err.Text(), err.Text());
    EXPECT_TRUE(X509KeyPair(cert, pem).err);
  }
}

TEST_F(CertutilTest, PKIXPublicKeyAndMD5) {
  auto [der, err] = MarshalPKIXPublicKey(key_);
  ASSERT_FALSE(err) << err.Text();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub, key_.Get()), 1);
  EVP_PKEY_free(pub);

  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  EXPECT_EQ(hex(MD5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(MD5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_NE(MD5(der), MD5(MarshalPKIXPublicKey(other_).value));
}

TEST_F(CertutilTest, CertificateFieldsAndModulus) {
  const std::string pem = CertPEM(key_.Get(), "varndb-ab12-kassa01", now_ - kDay, now_ + 30 * kDay);
  auto [cert, err] = ParseCertificate(DecodePEM(pem).at(0).bytes);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cert.SubjectCommonName(), "varndb-ab12-kassa01");
  EXPECT_EQ(cert.NotBefore().Unix(), now_ - kDay);
  EXPECT_EQ(cert.NotAfter().Unix(), now_ + 30 * kDay);
  EXPECT_TRUE(cert.HasModulusOf(key_));
  EXPECT_FALSE(cert.HasModulusOf(other_));
  EXPECT_FALSE(cert.HasModulusOf(PrivateKey()));

  EVP_PKEY* ec = EVP_EC_gen("P-256");
  auto [ecCert, eerr] = ParseCertificate(DecodePEM(CertPEM(ec, "ec", now_, now_ + kDay)).at(0).bytes);
  EVP_PKEY_free(ec);
  ASSERT_FALSE(eerr);
  EXPECT_FALSE(ecCert.HasModulusOf(key_));

  EXPECT_TRUE(ParseCertificate("not der").err);
  EXPECT_TRUE(ParseCertificate(DecodePEM(pem).at(0).bytes + "x").err);
}

TEST_F(CertutilTest, CertificateRequestContent) {
  auto [der, err] = CreateCertificateRequest(key_, "varndb-ab12-kassa01", "ops@example.com");
  ASSERT_FALSE(err) << err.Text();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(req, nullptr);

  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  EXPECT_EQ(X509_REQ_verify(req, pub), 1);
  EXPECT_EQ(EVP_PKEY_eq(pub, key_.Get()), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha256WithRSAEncryption);

  X509_NAME* subject = X509_REQ_get_subject_name(req);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                        static_cast<size_t>(ASN1_STRING_length(cn))),
            "varndb-ab12-kassa01");

  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  ASSERT_NE(exts, nullptr);
  ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
  X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, 0);
  int type = 0;
  auto* email = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
  EXPECT_EQ(type, GEN_EMAIL);
  EXPECT_EQ(ASN1_STRING_type(email), V_ASN1_IA5STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(email)),
                        static_cast<size_t>(ASN1_STRING_length(email))),
            "ops@example.com");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);

  auto [none, nerr] = CreateCertificateRequest(key_, "cn", "jos\xc3\xa9@example.com");
  EXPECT_TRUE(nerr);
  EXPECT_EQ(none, "");
}

// The name is carried whole, also beyond the 64 characters that the toolkit
// would otherwise allow a common name, always as a UTF8String.
TEST_F(CertutilTest, CertificateRequestCarriesNamesOfAnyLength) {
  for (const std::string& name :
       {std::string("varndb-ab12-kassa01"), "varndb-ab12-" + std::string(53, 'x'),
        "varndb-" + std::string(120, 'k') + "-" + std::string(80, 'h'),
        std::string("varndb-k\xc3\xa4se-") + std::string(70, 'h')}) {
    auto [der, err] = CreateCertificateRequest(key_, name, "ops@example.com");
    ASSERT_FALSE(err) << name.size() << ": " << err.Text();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
    EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                          static_cast<size_t>(ASN1_STRING_length(cn))),
              name);
    X509_REQ_free(req);
  }
  EXPECT_TRUE(CreateCertificateRequest(key_, "varndb-\xff-x", "ops@example.com").err)
      << "not UTF-8";
}

TEST_F(CertutilTest, MatchingCertsFindsTheKey) {
  const std::string cert = CertPEM(key_.Get(), "mine", now_ - kDay, now_ + kDay);
  const std::string damaged = "-----BEGIN RSA PRIVATE KEY-----\nZGFtYWdlZA==\n-----END RSA PRIVATE KEY-----\n";
  struct Case {
    std::string name, keyText, want, wantErr;
  };
  const std::vector<Case> cases = {
      {"key alone", *keyPEM_, "mine", ""},
      {"certificate block before the key", cert + "text\n" + *keyPEM_, "mine", ""},
      {"other labels skipped", EncodePEM({"PRIVATE KEY", "", "x"}) + *keyPEM_, "mine", ""},
      {"first labelled block damaged", damaged + *keyPEM_, "", "parse"},
      {"no key block", cert, "", "no private key found"},
      {"label case counts", EncodePEM({"rsa private key", "", DecodePEM(*keyPEM_)[0].bytes}), "",
       "no private key found"},
  };
  for (const auto& c : cases) {
    auto [out, err] = MatchingCerts(c.keyText, cert, true);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(CNOfPEM(out), c.want) << c.name;
    } else if (c.wantErr == "parse") {
      EXPECT_TRUE(err) << c.name;
      EXPECT_NE(err.Text(), "no private key found") << c.name;
    } else {
      EXPECT_EQ(err.Text(), c.wantErr) << c.name;
    }
    if (err) {
      EXPECT_EQ(out, "") << c.name;
    }
  }
}

TEST_F(CertutilTest, MatchingCertsChoosesTheLatestValid) {
  auto mine = [&](const std::string& cn, std::time_t from, std::time_t to) {
    return CertPEM(key_.Get(), cn, now_ + from, now_ + to);
  };
  const std::string garbage = EncodePEM({"CERTIFICATE", "", "not a certificate"});
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  const std::string ecCert = CertPEM(ec, "ec", now_ - kDay, now_ + kDay);
  EVP_PKEY_free(ec);
  struct Case {
    std::string name, certs, want;
  };
  const std::vector<Case> cases = {
      {"only match expired", mine("old", -10 * kDay, -kDay), ""},
      {"only match not yet valid", mine("future", kDay, 10 * kDay), ""},
      {"other modulus same exponent", CertPEM(other_.Get(), "other", now_ - kDay, now_ + kDay), ""},
      {"equal starts: first stays", mine("first", -kDay, kDay) + mine("second", -kDay, 9 * kDay),
       "first"},
      {"later start wins whatever its end",
       mine("early", -5 * kDay, 99 * kDay) + mine("late", -kDay, kDay) + mine("mid", -3 * kDay, 50 * kDay),
       "late"},
      {"later start not valid yet loses", mine("now", -kDay, kDay) + mine("future", kDay, 9 * kDay),
       "now"},
      {"unusable blocks skipped",
       "text\n" + garbage + ecCert + EncodePEM({"X509 CRL", "", "x"}) + mine("good", -kDay, kDay) +
           "\nmore text",
       "good"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    auto [out, err] = MatchingCerts(*keyPEM_, c.certs, true);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    if (c.want.empty()) {
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_EQ(CNOfPEM(out), c.want) << c.name;
    }
  }
}

TEST_F(CertutilTest, MatchingCertsWritesTheBlockAgainWithHeaders) {
  const std::string with = CertPEM(key_.Get(), "h", now_ - kDay, now_ + kDay, "Note: kept\n");
  auto [out, err] = MatchingCerts(*keyPEM_, "text\n" + with + "  ", true);
  ASSERT_FALSE(err);
  EXPECT_EQ(out, with);

  // Without latestOnly every match comes back in text order, invalid ones too.
  const std::string a = CertPEM(key_.Get(), "a", now_ - 9 * kDay, now_ - kDay);
  const std::string b = CertPEM(other_.Get(), "b", now_ - kDay, now_ + kDay);
  const std::string c = CertPEM(key_.Get(), "c", now_ + kDay, now_ + 9 * kDay);
  auto [all, aerr] = MatchingCerts(*keyPEM_, a + b + c, false);
  ASSERT_FALSE(aerr);
  EXPECT_EQ(all, a + c);
}

TEST_F(CertutilTest, X509KeyPairErrors) {
  const std::string cert = CertPEM(key_.Get(), "mine", now_ - kDay, now_ + kDay);
  const std::string damaged = EncodePEM({"RSA PRIVATE KEY", "", "damaged"});
  struct Case {
    std::string name, certs, key;
  };
  const std::vector<Case> cases = {
      {"no certificate block", EncodePEM({"X509 CRL", "", "x"}), *keyPEM_},
      {"empty certificate text", "", *keyPEM_},
      {"unparsable first certificate", EncodePEM({"CERTIFICATE", "", "x"}) + cert, *keyPEM_},
      {"no key block", cert, cert},
      {"damaged key", cert, damaged},
      {"key of another certificate", cert, *otherPEM_},
  };
  for (const auto& c : cases) {
    auto [pair, err] = X509KeyPair(c.certs, c.key);
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(pair.chainPEM, "") << c.name;
  }
  auto [pair, err] = X509KeyPair("text\n" + cert + CertPEM(other_.Get(), "ca", now_, now_ + kDay),
                                 *keyPEM_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(DecodePEM(pair.chainPEM).size(), 2u);
  EXPECT_TRUE(pair.chainPEM.starts_with(cert));
  EXPECT_EQ(pair.keyPEM, *keyPEM_);
}

// The loaded pair is what the TLS client presents: a server that asks for a
// certificate sees one issued by its trust CA.
TEST_F(CertutilTest, X509KeyPairServesAsTLSClientCertificate) {
  auto [ca, err] = fakes::FixtureCA::Create();
  ASSERT_FALSE(err) << err.Text();
  auto [csr, cerr] = CreateCertificateRequest(key_, "varndb-ab12-kassa01", "ops@example.com");
  ASSERT_FALSE(cerr) << cerr.Text();
  auto [issued, ierr] = ca->SignRequest(EncodePEM({std::string(kRequestLabel), "", csr}));
  ASSERT_FALSE(ierr) << ierr.Text();
  auto [pair, perr] = X509KeyPair(issued, *keyPEM_);
  ASSERT_FALSE(perr) << perr.Text();

  fakes::ServerOptions so;
  so.ca = ca.get();
  auto [server, serr] = fakes::Server::Start(so);
  ASSERT_FALSE(serr) << serr.Text();
  server->Mount("/who", [](const fakes::Call& c) {
    fakes::Reply r;
    r.body = c.clientCertTrusted ? c.clientCN : "untrusted";
    return r;
  });
  http::Options o;
  o.caPEM = ca->CertPEM();
  o.clientCertificate = pair;
  http::Client client(o);
  auto [res, derr] = client.Get(server->BaseURL() + "/who");
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(res->ReadAll().value, "varndb-ab12-kassa01");
}

}  // namespace
}  // namespace varndb::certutil
