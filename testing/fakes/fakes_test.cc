/*
 * Tests the fixture CA, the server's port binding, the generated data set and the export service's
 * record paths. The CA tests check that the files it writes match what it reports, that it
 * verifies only certificates it issued or signed, and that text which is not a request gives an
 * error. The data set test checks that one seed always yields the same records and that another
 * seed changes some. The record cases compare each path's status and line count with counts taken
 * from the data set, then check that the cached reply shares one body and gzip form across
 * requests.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/fakes/ca.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/server.h"

namespace varndb::fakes {
namespace {

// Parses one PEM certificate through a memory BIO; the caller frees the result with X509_free, and
// null means no certificate was read.
X509* ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

TEST(FixtureCATest, WritesItsFilesAndVerifiesWhatItIssued) {
  // The process id in the directory name keeps test runs that happen at the same time from sharing
  // one CA's files.
  auto dir = std::filesystem::temp_directory_path() / ("fakes-ca-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto [ca, err] = FixtureCA::Create(dir.string());
  ASSERT_FALSE(err) << err.Text();
  std::stringstream crt;
  crt << std::ifstream(dir / "ca.crt").rdbuf();
  EXPECT_EQ(crt.str(), ca->CertPEM());
  EXPECT_TRUE(std::filesystem::exists(dir / "ca.key"));
  EXPECT_EQ(ca->CertFile(), (dir / "ca.crt").string());

  // A second CA issues a certificate for the same subject, so verification must depend on the
  // issuer and not on the name.
  auto [other, oerr] = FixtureCA::Create();
  ASSERT_FALSE(oerr);
  auto [mine, e1] = ca->IssueClient("me");
  auto [theirs, e2] = other->IssueClient("me");
  ASSERT_FALSE(e1 || e2);
  X509* a = ReadCert(mine.certPEM);
  X509* b = ReadCert(theirs.certPEM);
  EXPECT_TRUE(ca->Verifies(a));
  EXPECT_FALSE(ca->Verifies(b));
  X509_free(a);
  X509_free(b);
  std::filesystem::remove_all(dir);
}

TEST(FixtureCATest, SignsARequest) {
  auto [ca, err] = FixtureCA::Create();
  ASSERT_FALSE(err);
  // Builds a P-256 key and a request with a CN, signs it with that key and writes it as PEM, the
  // text form SignRequest takes.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_pubkey(req, key);
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("klant-42"), -1, -1, 0);
  X509_REQ_sign(req, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, req);
  char* p = nullptr;
  // p points into the BIO's own buffer, so the string copies it before BIO_free releases it.
  const long n = BIO_get_mem_data(bio, &p);
  std::string csr(p, static_cast<size_t>(n));
  BIO_free(bio);
  X509_REQ_free(req);
  EVP_PKEY_free(key);

  auto [pem, serr] = ca->SignRequest(csr);
  ASSERT_FALSE(serr) << serr.Text();
  X509* cert = ReadCert(pem);
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(ca->Verifies(cert));
  char cn[64] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "klant-42");
  X509_free(cert);
  EXPECT_TRUE(ca->SignRequest("not a request").err);
}

// A fixed port that is taken must fail to bind: sharing it with another
// server would split the clients' connections between the two.
TEST(ServerTest, RefusesAGivenPortThatIsTaken) {
  auto [ca, err] = FixtureCA::Create();
  ASSERT_FALSE(err);
  ServerOptions opts;
  opts.ca = ca.get();
  auto [first, ferr] = Server::Start(opts);
  ASSERT_FALSE(ferr) << ferr.Text();
  // The first server is still running and holds this port, so the second Start must fail to bind.
  opts.port = first->Port();
  auto [second, serr] = Server::Start(opts);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(serr.Text(), "fake server: cannot bind 127.0.0.1:" + std::to_string(opts.port) + " (in use?)");
}

TEST(DataSetTest, DeterministicAndCoversTheKinds) {
  DataSetOptions o;
  auto a = GenerateDataSet(o);
  auto b = GenerateDataSet(o);
  o.seed = 2;
  auto c = GenerateDataSet(o);
  ASSERT_EQ(a.size(), b.size());
  bool differs = false;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].records.size(), b[i].records.size());
    for (size_t j = 0; j < a[i].records.size(); ++j) {
      EXPECT_EQ(a[i].records[j].json, b[i].records[j].json);
      differs |= a[i].records[j].json != c[i].records[j].json;
    }
  }
  // One differing record is enough to show that the seed reaches the values.
  EXPECT_TRUE(differs) << "the seed changes the values";

  std::set<std::string> types, caps;
  for (const auto& r : a) {
    for (const auto& f : r.fields) types.insert(f.type);
    for (const auto& cap : r.capabilities) caps.insert(r.plural + ":" + cap);
  }
  for (const char* t : {"boolean", "datetime", "time", "double", "integer", "long", "string", "text"})
    EXPECT_TRUE(types.count(t)) << t;
  EXPECT_TRUE(caps.count("clients:date"));
  EXPECT_TRUE(caps.count("invoices:pagination"));
  EXPECT_TRUE(caps.count("notes:pagination"));
}

TEST(ExportServiceTest, RecordPaths) {
  ExportService s;
  struct Case {
    std::string plural, path;
    int status;
    size_t records;  // lines of the body
  };
  // The first resource is taken as the one the "clients" cases query.
  const auto& clients = s.Resources()[0];
  size_t firstWeek = 0, firstDay = 0;
  for (const auto& r : clients.records) {
    // These count the records on the first record's day and in the seven days from it, which the
    // date cases expect only if that day is 2024-01-01; the check after the loop makes sure the
    // one-day case is not empty.
    firstWeek += r.day >= clients.records[0].day && r.day < clients.records[0].day + 7;
    firstDay += r.day == clients.records[0].day;
  }
  // With 120 clients, "110...25" asks for 25 from offset 110 and gets the 10 records left, and
  // "cursor/118...5" gets only the 2 records keyed after 118; "2024-02-30" is not a real date and
  // gives 400.
  const Case cases[] = {
      {"clients", "data", 200, clients.records.size()},
      {"clients", "10...25", 200, 25},
      {"clients", "110...25", 200, 10},
      {"clients", "cursor/0...5", 200, 5},
      {"clients", "cursor/118...5", 200, 2},
      {"clients", "2024-01-01", 200, firstDay},
      {"clients", "2024-01-01...2024-01-07", 200, firstWeek},
      {"clients", "2024-02-30", 400, 0},
      {"clients", "nonsense", 400, 0},
      {"nothing", "data", 404, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.plural + "/" + tc.path);
    Reply r = s.Records(tc.plural, tc.path);
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 200) {
      // Each record is one JSON line, so counting line breaks counts the records.
      EXPECT_EQ(static_cast<size_t>(std::count(r.body.begin(), r.body.end(), '\n')), tc.records);
    }
    // What the routes serve: the same body, built once and then kept with
    // its gzip form, so that a second request makes nothing anew.
    Reply first = s.CachedRecords(tc.plural, tc.path);
    Reply again = s.CachedRecords(tc.plural, tc.path);
    EXPECT_EQ(first.status, tc.status);
    if (tc.status == 200 && !r.body.empty()) {
      ASSERT_TRUE(first.shared && first.sharedGzip);
      EXPECT_EQ(*first.shared, r.body);
      // Equal pointers show that the second call returned the kept reply instead of building a new
      // one.
      EXPECT_EQ(again.shared, first.shared);
      EXPECT_EQ(again.sharedGzip, first.sharedGzip);
    }
  }
  EXPECT_GT(firstDay, 0u);
}

}  // namespace
}  // namespace varndb::fakes
