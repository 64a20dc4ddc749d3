#include "cmd/varndb/enrolment.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "drisvel/certutil/certutil.h"
#include "drisvel/client.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/ca_service.h"
#include "testing/fakes/server.h"

namespace varndb {
namespace {

constexpr char kCode[] = "ab12";
constexpr char kCN[] = "varndb-ab12-kassa_1";
constexpr char kEmail[] = "ops@example.com";
constexpr char kCertFile[] = "varndb-ab12.crt";
constexpr char kKeyFile[] = "varndb-ab12.key";
constexpr char kSubmitted[] = "Certificaataanvraag verzonden.\n";

// What a test reads back from a submitted signing request, through OpenSSL
// directly rather than the code under test.
struct requestInfo {
  bool verified = false;
  std::string cn, email, fingerprint;
};

requestInfo ReadRequest(const std::string& pem) {
  requestInfo info;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!req) return info;
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  info.verified = X509_REQ_verify(req, pub) == 1;
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  info.cn = cn;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names =
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_EMAIL)
      info.email.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.rfc822Name)),
                        ASN1_STRING_length(n->d.rfc822Name));
  }
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(pub, &der);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_md5(), nullptr);
  for (unsigned int i = 0; i < mdLen; ++i) info.fingerprint += fmt::format("{:02x}", md[i]);
  OPENSSL_free(der);
  EVP_PKEY_free(pub);
  X509_REQ_free(req);
  return info;
}

std::string TicketText(const std::string& fingerprint) {
  return "Maak een nieuw support-ticket aan en vermeld daarbij de naam van het certificaat:\n" +
         std::string(kCN) + " - " + fingerprint + ".\n";
}

// An Authority whose answers the test sets, recording what it is asked.
class FakeAuthority final : public certutil::Authority {
 public:
  Result<std::string> RetrieveCert(std::string_view commonName) override {
    asked.emplace_back(commonName);
    return retrieve;
  }
  Result<std::string> SubmitCSR(std::string_view csrPEM) override {
    submitted.emplace_back(csrPEM);
    return {"/drisvel/api/csrs/1", submitErr};
  }

  Result<std::string> retrieve{{}, drisvel::CertificateDoesNotExist};
  Error submitErr;
  std::vector<std::string> asked, submitted;
};

// Keys and certificates shared by every test: RSA keys of 2048 bits, where
// the key size is not what is tested, and certificates of a fixture CA.
struct material {
  std::unique_ptr<fakes::FixtureCA> ca;
  std::string keyA, keyB;
  std::string certA;         // key A, the tool's name, 365 days
  std::string certB;         // key B, the tool's name
  std::string certOtherCN;   // key A, another name
  std::string certUpperCN;   // key A, the tool's name in capitals
  std::string certAExpired;  // key A, the tool's name, ended a day ago
  std::string certAForever;  // key A, the tool's name, until 9999-12-31 ("no expiry")
  std::string certUmlaut;    // key A, the name of the code "kä12" in capitals
};

std::string Issue(const fakes::FixtureCA& ca, const std::string& keyPEM, const std::string& cn,
                  int days) {
  auto [key, kerr] = certutil::ParsePKCS1PrivateKey(certutil::DecodePEM(keyPEM).at(0).bytes);
  EXPECT_FALSE(kerr) << kerr.Text();
  auto [der, err] = certutil::CreateCertificateRequest(key, cn, kEmail);
  EXPECT_FALSE(err) << err.Text();
  auto [pem, serr] =
      ca.SignRequest(certutil::EncodePEM({std::string(certutil::kRequestLabel), "", der}), days);
  EXPECT_FALSE(serr) << serr.Text();
  return pem;
}

const material& Material() {
  static const material* m = [] {
    auto* m = new material;
    auto [ca, err] = fakes::FixtureCA::Create();
    EXPECT_FALSE(err) << err.Text();
    m->ca = std::move(ca);
    m->keyA = certutil::GenerateKeyOfSize(2048).value;
    m->keyB = certutil::GenerateKeyOfSize(2048).value;
    m->certA = Issue(*m->ca, m->keyA, kCN, 365);
    m->certB = Issue(*m->ca, m->keyB, kCN, 365);
    m->certOtherCN = Issue(*m->ca, m->keyA, "varndb-ab12-kassa_2", 365);
    m->certUpperCN = Issue(*m->ca, m->keyA, "VARNDB-AB12-KASSA_1", 365);
    m->certAExpired = Issue(*m->ca, m->keyA, kCN, -1);
    const std::int64_t untilLastDay =
        timeutil::Time::Date(9999, 12, 31, 23, 59, 59, 0, timeutil::Zone::UTC()).Unix() -
        timeutil::Time::Now().Unix();
    m->certUmlaut = Issue(*m->ca, m->keyA, "VARNDB-K\xc3\x84" "12-KASSA_1", 365);
    m->certAForever = Issue(*m->ca, m->keyA, kCN, static_cast<int>(untilLastDay / 86400));
    return m;
  }();
  return *m;
}

certutil::Certificate Parse(const std::string& pem) {
  return certutil::ParseCertificate(certutil::DecodePEM(pem).at(0).bytes).value;
}

// Each test runs in a fresh working directory.
class EnrolmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    char tmpl[] = "/tmp/enrolment_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    now_ = timeutil::Time::Now();
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(cwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }

  certUtil Util() {
    certUtil u;
    u.code = kCode;
    u.certFile = kCertFile;
    u.keyFile = kKeyFile;
    u.ca = &ca_;
    u.out = &out_;
    u.hostname = [this]() -> Result<std::string> {
      ++hostAsked_;
      return host_;
    };
    u.now = [this] { return now_; };
    u.cfg.CertId = "kassa_1";
    u.cfg.CertEmail = kEmail;
    return u;
  }

  // A start with key A and the certificate stored, at the time.
  Enrolled StartWithStored(const std::string& certPEM, const timeutil::Time& now) {
    out_.str("");
    ca_.submitted.clear();
    Write(kKeyFile, Material().keyA);
    Write(kCertFile, certPEM);
    now_ = now;
    return Util().initCerts();
  }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  static mode_t Umask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }

  std::string cwd_, dir_;
  FakeAuthority ca_;
  std::ostringstream out_;
  Result<std::string> host_{"db-01", {}};
  int hostAsked_ = 0;
  timeutil::Time now_;
};

TEST_F(EnrolmentTest, CommonName) {
  struct {
    std::string certId;
    Result<std::string> host;
    std::string want, message;
    bool hostAsked;
  } cases[] = {
      {"kassa_1", {"db-01", {}}, "varndb-ab12-kassa_1", "", false},
      {"", {"db-01", {}}, "varndb-ab12-db01", "", true},
      {"", {"", {}}, "varndb-ab12-localhost", "", true},
      {"", {"", Error::New("no such host 50%")}, "varndb-ab12-localhost",
       "Kan hostname niet bepalen: no such host 50%\n", true},
      {"", {"k\xc3\xa4ssa.example", {}}, "varndb-ab12-kssaexample", "", true},
      {"", {".-.-", {}}, "varndb-ab12-", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    out_.str("");
    hostAsked_ = 0;
    host_ = c.host;
    certUtil u = Util();
    u.cfg.CertId = c.certId;
    EXPECT_EQ(u.commonName(), c.want);
    EXPECT_EQ(out_.str(), c.message);
    EXPECT_EQ(hostAsked_ > 0, c.hostAsked);
  }
}

// The machine's own name, at every length Linux allows: set in a UTS namespace
// of a child's own, so that the test machine keeps its name.
TEST(OsHostnameTest, ReadsNamesUpToTheLongest) {
  for (const std::size_t len : {std::size_t{1}, std::size_t{63}, std::size_t{HOST_NAME_MAX}}) {
    SCOPED_TRACE(len);
    const std::string name(len, 'h');
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) ::_exit(10);
      auto [got, err] = osHostname();
      if (err) ::_exit(11);
      ::_exit(got == name ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(EnrolmentTest, Messages) {
  EXPECT_EQ(renderMessage("cert-invalid"), "Certificaat is ongeldig.\n");
  EXPECT_EQ(renderMessage("cert-invalid", "Onjuiste sleutel"),
            "Certificaat is ongeldig. Onjuiste sleutel\n");
  EXPECT_EQ(renderMessage("cert-failed", "50% {{.}}"),
            "Kan het certificaat niet ophalen: 50% {{.}}.\n");
  EXPECT_EQ(renderMessage("request-pending", kCN),
            "Certificaataanvraag voor varndb-ab12-kassa_1 is in behandeling. Probeer het later "
            "nogmaals.\n");
  EXPECT_EQ(renderMessage("cert-retrieved", "2027-01-01"),
            "Het certificaat is succesvol ontvangen. Het is geldig tot 2027-01-01.\n");
}

// A stored certificate of the key and the name is used while it is valid;
// within its last 30 days it is renewed, removed and still used.
TEST_F(EnrolmentTest, StoredCertificateByTimeLeft) {
  const material& m = Material();
  const timeutil::Time end = Parse(m.certA).NotAfter();
  const timeutil::Time start = Parse(m.certA).NotBefore();
  using std::chrono::hours;
  using std::chrono::seconds;
  struct {
    std::string name, cert;
    timeutil::Time now;
    bool renew;
  } cases[] = {
      {"30 days and a second left", m.certA, end.Add(-kRenewBefore - seconds(1)), false},
      {"exactly 30 days left", m.certA, end.Add(-kRenewBefore), false},
      {"29 days and 23 hours left", m.certA, end.Add(-hours(29 * 24 + 23)), true},
      {"ends now", m.certA, end, true},
      {"not yet valid", m.certA, start.Add(-hours(24)), false},
      {"name in capitals", m.certUpperCN, end.Add(-hours(24 * 100)), false},
      // Almost 8000 years: more than a span of nanoseconds holds.
      {"valid until 9999-12-31", m.certAForever, now_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cert, ok] = StartWithStored(c.cert, c.now);
    EXPECT_TRUE(ok);
    EXPECT_EQ(cert.chainPEM, c.cert);
    EXPECT_EQ(cert.keyPEM, m.keyA);
    EXPECT_TRUE(ca_.asked.empty());
    if (c.renew) {
      EXPECT_EQ(out_.str(), "Geldigheid van het certificaat verloopt binnenkort: " +
                                end.UTC().FormatDate() + ".\n" + kSubmitted);
      ASSERT_EQ(ca_.submitted.size(), 1u);
      EXPECT_EQ(ReadRequest(ca_.submitted[0]).cn, kCN);
      EXPECT_FALSE(Exists(kCertFile));
    } else {
      EXPECT_EQ(out_.str(), "");
      EXPECT_TRUE(ca_.submitted.empty());
      EXPECT_TRUE(Exists(kCertFile));
    }
  }
}

// Letter case beyond ASCII: the customer code "kä12" and a certificate that
// names it in capitals belong together.
TEST_F(EnrolmentTest, NameComparedWithUnicodeCaseFolding) {
  const material& m = Material();
  Write(kKeyFile, m.keyA);
  Write(kCertFile, m.certUmlaut);
  certUtil u = Util();
  u.code = "k\xc3\xa4" "12";
  auto [cert, ok] = u.initCerts();
  EXPECT_TRUE(ok);
  EXPECT_EQ(cert.chainPEM, m.certUmlaut);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(ca_.submitted.empty());
  EXPECT_TRUE(Exists(kCertFile));
}

// A key file with one base64 line changed still decodes, but its modulus is
// no longer the product of its primes: a load error, not a foreign key, so
// the good certificate stays and nothing is requested.
TEST_F(EnrolmentTest, DamagedKeyKeepsTheCertificate) {
  const material& m = Material();
  std::string damaged = m.keyA;
  const size_t line = damaged.find('\n') + 1;  // the first base64 line: version and modulus
  damaged[line + 20] = damaged[line + 20] == 'A' ? 'B' : 'A';
  Write(kKeyFile, damaged);
  Write(kCertFile, m.certA);
  auto [cert, ok] = Util().initCerts();
  EXPECT_FALSE(ok);
  EXPECT_EQ(out_.str(),
            "Fout bij het laden van de sleutel: cannot parse the RSA private key: invalid "
            "modulus\n");
  EXPECT_EQ(Read(kCertFile), m.certA);
  EXPECT_TRUE(ca_.submitted.empty());
  EXPECT_TRUE(ca_.asked.empty());

  // Without a certificate file the authority's answer is not used either.
  std::filesystem::remove(kCertFile);
  out_.str("");
  ca_.retrieve = {m.certA, {}};
  EXPECT_FALSE(Util().initCerts().ok);
  EXPECT_EQ(out_.str(),
            "Kan het certificaat niet ophalen: cannot parse the RSA private key: invalid "
            "modulus.\n");
  EXPECT_FALSE(Exists(kCertFile));
  EXPECT_TRUE(ca_.submitted.empty());
}

TEST_F(EnrolmentTest, RenewalAnsweredPendingStillUsesTheCertificate) {
  const material& m = Material();
  const timeutil::Time end = Parse(m.certA).NotAfter();
  ca_.submitErr = drisvel::SigningRequestPending;

  auto [cert, ok] = StartWithStored(m.certA, end.Add(-std::chrono::hours(24)));
  EXPECT_TRUE(ok);
  EXPECT_EQ(cert.chainPEM, m.certA);
  EXPECT_EQ(out_.str(), "Geldigheid van het certificaat verloopt binnenkort: " +
                            end.UTC().FormatDate() +
                            ".\nKan certificaataanvraag niet versturen: certificate signing "
                            "request pending.\n");
  EXPECT_FALSE(Exists(kCertFile));
}

// An unusable stored certificate is removed and a request with ticket text
// is submitted.
TEST_F(EnrolmentTest, UnusableStoredCertificate) {
  const material& m = Material();
  struct {
    std::string name, cert;
    timeutil::Time now;
    std::string message;
  } cases[] = {
      {"another key", m.certB, now_, "Certificaat is ongeldig. Onjuiste sleutel\n"},
      {"another name", m.certOtherCN, now_, "Certificaat is ongeldig.\n"},
      {"expired", m.certA, Parse(m.certA).NotAfter().Add(std::chrono::seconds(1)),
       "Geldigheid van het certificaat is verlopen.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cert, ok] = StartWithStored(c.cert, c.now);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(cert.chainPEM.empty());
    EXPECT_FALSE(Exists(kCertFile));
    ASSERT_EQ(ca_.submitted.size(), 1u);
    const requestInfo req = ReadRequest(ca_.submitted[0]);
    EXPECT_EQ(out_.str(), c.message + kSubmitted + TicketText(req.fingerprint));
  }
}

// No certificate file and the CA without a certificate: the request, its
// content and the operator's ticket text.
TEST_F(EnrolmentTest, RequestWhenTheAuthorityHasNoCertificate) {
  Write(kKeyFile, Material().keyA);

  auto [cert, ok] = Util().initCerts();
  EXPECT_FALSE(ok);
  EXPECT_EQ(ca_.asked, std::vector<std::string>{kCN});
  ASSERT_EQ(ca_.submitted.size(), 1u);
  EXPECT_TRUE(ca_.submitted[0].starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  const requestInfo req = ReadRequest(ca_.submitted[0]);
  EXPECT_TRUE(req.verified);
  EXPECT_EQ(req.cn, kCN);
  EXPECT_EQ(req.email, kEmail);
  EXPECT_EQ(req.fingerprint.size(), 32u);
  EXPECT_EQ(out_.str(), kSubmitted + TicketText(req.fingerprint));
  EXPECT_FALSE(Exists(kCertFile));
  EXPECT_EQ(Read(kKeyFile), Material().keyA);
}

TEST_F(EnrolmentTest, FetchedCertificates) {
  const material& m = Material();
  const std::string ticket = "ticket";  // stands for the submitted and ticket texts
  struct {
    std::string name;
    Result<std::string> answer;
    std::string message;  // "ticket" for a request with ticket text
    bool ok;
  } cases[] = {
      {"one of the key among others", {m.certB + "junk\n" + m.certAExpired + m.certA, {}}, "", true},
      {"other keys only", {m.certB, {}}, ticket, false},
      {"only an expired one of the key", {m.certAExpired, {}}, ticket, false},
      {"empty answer", {"", {}}, ticket, false},
      {"pending",
       {"", drisvel::SigningRequestPending},
       "Certificaataanvraag voor varndb-ab12-kassa_1 is in behandeling. Probeer het later "
       "nogmaals.\n",
       false},
      {"failed",
       {"", Error::New("invalid response status code: expected 200, but was 500")},
       "Kan het certificaat niet ophalen: invalid response status code: expected 200, but was "
       "500.\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    ca_.submitted.clear();
    std::filesystem::remove(kCertFile);
    Write(kKeyFile, m.keyA);
    ca_.retrieve = c.answer;

    auto [cert, ok] = Util().initCerts();
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(cert.chainPEM, m.certA);
      EXPECT_EQ(Read(kCertFile), m.certA);
      EXPECT_EQ(Mode(kCertFile), 0666 & ~Umask());
    } else {
      EXPECT_FALSE(Exists(kCertFile));
    }
    if (c.message == ticket) {
      ASSERT_EQ(ca_.submitted.size(), 1u);
      EXPECT_EQ(out_.str(), kSubmitted + TicketText(ReadRequest(ca_.submitted[0]).fingerprint));
    } else {
      EXPECT_EQ(out_.str(), c.message);
      EXPECT_TRUE(ca_.submitted.empty());
    }
  }
}

TEST_F(EnrolmentTest, KeyFileProblems) {
  const material& m = Material();
  const std::string damaged = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  struct {
    std::string name, key, cert;  // cert empty: no certificate file
    Result<std::string> answer;
    std::string message;  // a prefix of the output
  } cases[] = {
      {"empty, CA without certificate", "", "", {"", drisvel::CertificateDoesNotExist},
       "Kan certificaataanvraag niet versturen: geen sleutel gevonden.\n"},
      {"empty, CA with certificate", "", "", {m.certA, {}},
       "Kan het certificaat niet ophalen: no private key found.\n"},
      {"no PEM block, stored certificate", "not a key\n", m.certA, {},
       "Fout bij het laden van de sleutel: "},
      {"damaged, stored certificate", damaged, m.certA, {}, "Fout bij het laden van de sleutel: "},
      {"damaged, CA without certificate", damaged, "", {"", drisvel::CertificateDoesNotExist},
       "Kan certificaataanvraag niet versturen: ongeldige sleutel ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    ca_.submitted.clear();
    Write(kKeyFile, c.key);
    std::filesystem::remove(kCertFile);
    if (!c.cert.empty()) Write(kCertFile, c.cert);
    ca_.retrieve = c.answer;

    auto [cert, ok] = Util().initCerts();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(out_.str().starts_with(c.message)) << out_.str();
    EXPECT_GT(out_.str().size(), c.message.size() - 1);
    EXPECT_EQ(out_.str().find('\n'), out_.str().size() - 1) << "one line: " << out_.str();
    EXPECT_TRUE(ca_.submitted.empty());
    EXPECT_EQ(Read(kKeyFile), c.key) << "the key file is never rewritten";
  }
}

TEST_F(EnrolmentTest, UnreadableKeyFile) {
  std::filesystem::create_directory(kKeyFile);
  auto [cert, ok] = Util().initCerts();
  EXPECT_FALSE(ok);
  EXPECT_EQ(out_.str(), "Fout bij het initialiseren van de sleutel: read varndb-ab12.key: Is a "
                        "directory\n");
  EXPECT_TRUE(ca_.asked.empty());
}

TEST_F(EnrolmentTest, CertificateFileProblems) {
  const material& m = Material();
  Write(kKeyFile, m.keyA);

  // A certificate file that cannot be read ends the enrolment silently.
  std::filesystem::create_directory(kCertFile);
  auto [c1, ok1] = Util().initCerts();
  EXPECT_FALSE(ok1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(ca_.asked.empty());
  EXPECT_TRUE(ca_.submitted.empty());
  std::filesystem::remove(kCertFile);

  struct {
    std::string name, cert, message;  // message: a prefix of the output
  } cases[] = {
      {"no PEM block", "nothing here\n",
       "Kan het certificaat niet ophalen: no PEM block found in the certificate text.\n"},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "Kan het certificaat niet ophalen: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    Write(kCertFile, c.cert);
    auto [cert, ok] = Util().initCerts();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(out_.str().starts_with(c.message)) << out_.str();
    EXPECT_TRUE(ca_.submitted.empty());
    EXPECT_TRUE(Exists(kCertFile));
  }
}

// The checks pass but the key-pair loader finds no "CERTIFICATE" block: the
// file stays and nothing is submitted.
TEST_F(EnrolmentTest, KeyPairRejectedByTheLoader) {
  const material& m = Material();
  std::string relabelled = m.certA;
  for (std::string_view from : {"BEGIN CERTIFICATE", "END CERTIFICATE"}) {
    const size_t at = relabelled.find(from);
    relabelled.replace(at, from.size(), std::string(from) + " COPY");
  }
  Write(kKeyFile, m.keyA);
  Write(kCertFile, relabelled);

  auto [cert, ok] = Util().initCerts();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(out_.str().starts_with("Certificaat is ongeldig. ")) << out_.str(); 
  EXPECT_GT(out_.str().size(), std::string("Certificaat is ongeldig. \n").size());
  EXPECT_TRUE(ca_.submitted.empty());
  EXPECT_EQ(Read(kCertFile), relabelled);
}

TEST_F(EnrolmentTest, AddressOutsideASCIIFailsTheRequest) {
  Write(kKeyFile, Material().keyA);
  certUtil u = Util();
  u.cfg.CertEmail = "j\xc3\xb6rg@example.com";
  auto [cert, ok] = u.initCerts();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(out_.str().starts_with("Kan certificaataanvraag niet versturen: ")) << out_.str();
  EXPECT_TRUE(ca_.submitted.empty());
}

// The whole life over TLS with the CA client and the fake CA: the first
// start makes the key and submits, the next finds the request pending, and
// once issued the certificate is fetched, stored and used.
TEST_F(EnrolmentTest, FirstStartsOverTLS) {
  auto [ca, err] = fakes::FixtureCA::Create();
  ASSERT_FALSE(err) << err.Text();
  fakes::CAService service(*ca);
  fakes::ServerOptions so;
  so.ca = ca.get();
  auto [server, serr] = fakes::Server::Start(so);
  ASSERT_FALSE(serr) << serr.Text();
  service.MountOn(*server);
  http::Options transport = drisvel::TransportOptions("");
  transport.caPEM = ca->CertPEM();
  drisvel::Client client(server->BaseURL() + fakes::CAService::kPrefix, transport);

  certUtil u = Util();
  u.ca = &client;

  auto [c1, ok1] = u.initCerts();
  EXPECT_FALSE(ok1);
  ASSERT_TRUE(Exists(kKeyFile));
  EXPECT_EQ(Mode(kKeyFile), 0600 & ~Umask());
  const std::string key = Read(kKeyFile);
  ASSERT_TRUE(key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << key;
  auto [pk, perr] = certutil::ParsePKCS1PrivateKey(certutil::DecodePEM(key).at(0).bytes);
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(EVP_PKEY_get_bits(pk.Get()), 4096);
  ASSERT_EQ(service.Submitted().size(), 1u);
  const requestInfo req = ReadRequest(service.Submitted()[0]);
  EXPECT_EQ(req.cn, kCN);
  EXPECT_EQ(out_.str(), kSubmitted + TicketText(req.fingerprint));
  EXPECT_FALSE(Exists(kCertFile));

  out_.str("");
  auto [c2, ok2] = u.initCerts();
  EXPECT_FALSE(ok2);
  EXPECT_EQ(out_.str(), renderMessage("request-pending", kCN));

  ASSERT_FALSE(service.Issue(kCN));
  out_.str("");
  auto [c3, ok3] = u.initCerts();
  EXPECT_TRUE(ok3);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(Read(kCertFile), c3.chainPEM);
  EXPECT_EQ(Parse(c3.chainPEM).SubjectCommonName(), kCN);
  EXPECT_EQ(c3.keyPEM, key);
  EXPECT_EQ(Read(kKeyFile), key);
}

}  // namespace
}  // namespace varndb
