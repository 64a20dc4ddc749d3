#include "cmd/varndb/startup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/varndb/config.h"
#include "cmd/varndb/test_child.h"
#include "cmd/varndb/varndb.h"
#include "pkg/log/log.h"
#include "pkg/sqldb/test_env.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/ca_service.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/lookup_service.h"
#include "testing/fakes/proxy.h"
#include "testing/fakes/server.h"
#include "varndb/build_config.h"


namespace varndb {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The pieces of start-up that are plain functions.

TEST(StartupTest, UserAgentNamesProductBuildAndRuntime) {
  EXPECT_EQ(makeUserAgent("production"),
            "VarnDB/4.7.5 (production; linux; amd64) " + runtimeText());
  EXPECT_EQ(makeUserAgent("test"), "VarnDB/4.7.5 (test; linux; amd64) " + runtimeText());
  EXPECT_EQ(programUserAgent(), makeUserAgent(build::kBuildEnv));
}

TEST(StartupTest, FailTextFirstLineNamesVersionAndOtherEnvironments) {
  EXPECT_EQ(failText("production", "boom 100%s"), "VarnDB 4.7.5\nboom 100%s\n");
  EXPECT_EQ(failText("acceptance", "boom"), "VarnDB 4.7.5 (acceptance)\nboom\n");
}

TEST(StartupTest, BaseURLsShareTheHost) {
  EXPECT_EQ(exportURL("h:1"), "https://h:1/orvane-connect");
  EXPECT_EQ(lookupURL("h:1"), "https://h:1/mevrin/api");
  EXPECT_EQ(caURL("h:1"), "https://h:1/drisvel");
}

TEST(StartupTest, MaskURLHidesOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:secret@proxy:3128", "http://user:***@proxy:3128"},
      {"http://user:se:cr@et@proxy:3128/p@th", "http://user:***@proxy:3128/p@th"},
      {"user:secret@proxy:3128", "user:***@proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://proxy/a:b@c", "http://proxy/a:b@c"},
      {"http://:@proxy", "http://:***@proxy"},
      // A password with an unescaped "/", "#" or "?".
      {"http://u:se/cr/et@proxy:3128", "http://u:***@proxy:3128"},
      {"http://u:ge#he?im@proxy:3128", "http://u:***@proxy:3128"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskURL(in), want) << in;
}

TEST(StartupTest, ParseURLAcceptsURLsAndNamesFaultsMasked) {
  for (const char* ok : {"http://proxy:3128", "http://u:p@proxy:3128", "https://[::1]:8080/x",
                         "socks5://h", "http://h/%41", "proxy.example/path"}) {
    EXPECT_FALSE(parseURL(ok)) << ok << ": " << parseURL(ok).Text();
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"http://u:p w@h:1", "parse \"http://u:***@h:1\": net/url: invalid userinfo"},
      {"http://h:port", "parse \"http://h:port\": invalid port \":port\" after host"},
      {"http://a b:1", "parse \"http://a b:1\": invalid character \" \" in host name"},
      {":3128", "parse \":3128\": missing protocol scheme"},
      {"1host:3128", "parse \"1host:3128\": first path segment in URL cannot contain colon"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://u:pw@h\x01",
       "parse \"http://u:***@h\\x01\": net/url: invalid control character in URL"},
  };
  for (const auto& [in, want] : bad) EXPECT_EQ(parseURL(in).Text(), want) << in;
}

// A password with punctuation can end the authority early or make the text
// fail elsewhere; no reason quotes any piece of the user information.
TEST(StartupTest, ParseURLReasonsNeverQuoteTheUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:ge#Zq9vX@host:3128", "parse \"http://u:***@host:3128\": invalid port after host"},
      {"http://u:ge?Zq9vX@host:3128", "parse \"http://u:***@host:3128\": invalid port after host"},
      {"http://u:ge/Zq9vX@host:3128", "parse \"http://u:***@host:3128\": invalid port after host"},
      {"http://u:g%zzZq9vX@host:3128", "parse \"http://u:***@host:3128\": invalid URL escape"},
      {"http://us%zzer@host:3128", "parse \"http://us%zzer@host:3128\": invalid URL escape"},
      {"http://u:Zq9vX@[::1:3128", "parse \"http://u:***@[::1:3128\": missing ']' in host"},
      // Pieces outside the user information are still named.
      {"http://u:Zq9vX@ho st:1", "parse \"http://u:***@ho st:1\": invalid character \" \" in "
                                 "host name"},
      {"http://u:Zq9vX@host:8x", "parse \"http://u:***@host:8x\": invalid port \":8x\" after host"},
  };
  for (const auto& [in, want] : cases) {
    const std::string text = parseURL(in).Text();
    EXPECT_EQ(text, want) << in;
    EXPECT_EQ(fakes::SecretPieceIn(text, "Zq9vX"), "") << text;
  }
}

TEST(StartupTest, LogConfigFilteredShowsOnlyTheSectionAndMasksTheProxy) {
  conf::Config settings;
  settings.Set("varndb:url", "https://klant.example");
  settings.Set("varndb:proxy", "http://jan:geheim@proxy:3128");
  settings.Set("varndb:threads", "");
  settings.Set("database:password", "dbgeheim");
  settings.Set("varndbx", "no");
  EXPECT_EQ(filterMapByPrefix(settings.Entries(), "varndb:").size(), 3u);

  std::ostringstream out;
  {
    log::Capture capture(out);
    logConfigFiltered(settings, "varndb:");
  }
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr(" These are the configuration properties prefixed with varndb:\n"));
  EXPECT_THAT(text, HasSubstr(" varndb:url: https://klant.example\n"));
  EXPECT_THAT(text, HasSubstr(" varndb:proxy: http://jan:***@proxy:3128\n"));
  EXPECT_THAT(text, HasSubstr(" varndb:threads: \n"));
  EXPECT_THAT(text, Not(HasSubstr("geheim")));
  EXPECT_THAT(text, Not(HasSubstr("database")));
  EXPECT_THAT(text, Not(HasSubstr("varndbx")));

  // The url is refused when it holds user information, but only after this
  // line has shown it.
  settings.Set("varndb:url", "https://piet:klantgeheim@klant.example");
  out.str("");
  {
    log::Capture capture(out);
    logConfigFiltered(settings, "varndb:");
  }
  EXPECT_THAT(out.str(), HasSubstr(" varndb:url: https://piet:***@klant.example\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("klantgeheim")));
}

TEST(StartupTest, CustomerCodesThatLeaveTheDirectoryAreRefused) {
  EXPECT_TRUE(validCustomerCode("ab12"));
  EXPECT_TRUE(validCustomerCode(".."));  // "varndb-...crt" stays here
  EXPECT_FALSE(validCustomerCode("../x"));
  EXPECT_FALSE(validCustomerCode("a/b"));
  EXPECT_FALSE(validCustomerCode(std::string("a\0b", 3)));
  EXPECT_FALSE(validCustomerCode(""));
}

// ---------------------------------------------------------------------------
// The whole process: Main runs in a child process (this test program run
// again) in a temporary working directory, against the fake services over TLS.

constexpr char kChildDir[] = "VARNDB_STARTUP_CHILD_DIR";
constexpr char kChildHost[] = "VARNDB_STARTUP_CHILD_HOST";
constexpr char kChildCA[] = "VARNDB_STARTUP_CHILD_CA";
constexpr char kChildArgs[] = "VARNDB_STARTUP_CHILD_ARGS";  // one argument per line
constexpr char kChildFileSize[] = "VARNDB_STARTUP_CHILD_FSIZE";  // a limit in bytes, or absent

// In the child: the outputs go to the files the parent reads (after what the
// test framework wrote before), then Main runs and the process ends.
[[noreturn]] void StartupChild(const std::string& dir) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int out = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (::chdir((dir + "/work").c_str()) != 0) std::_Exit(99);
  if (const char* limit = std::getenv(kChildFileSize)) {
    // Writes past the limit fail as on a full disk (the signal would end the
    // process instead).
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit r {};
    ::getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = std::strtoul(limit, nullptr, 10);
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) std::_Exit(98);
  }
  std::vector<std::string> args = {"varndb"};
  std::istringstream lines(std::getenv(kChildArgs) ? std::getenv(kChildArgs) : "");
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  StartupOptions opts;
  opts.serviceHost = std::getenv(kChildHost);
  opts.caFile = std::getenv(kChildCA);
  std::exit(Main(static_cast<int>(args.size()), argv.data(), opts));
}

class StartupChildEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* dir = std::getenv(kChildDir)) StartupChild(dir);
  }
};
[[maybe_unused]] ::testing::Environment* const kStartupChild =
    ::testing::AddGlobalTestEnvironment(new StartupChildEnvironment);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

constexpr char kEnvURL[] = "https://klant.example.org";
constexpr char kCode[] = "ab12";

// The three fake services on one loopback server with a fixture CA, and a
// working directory for the program.
class StartupProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir.path() + "/ca");
    fs::create_directory(work());
    auto [created, err] = fakes::FixtureCA::Create(dir.path() + "/ca");
    ASSERT_FALSE(err) << err.Text();
    ca = std::move(created);
    fakes::ServerOptions o;
    o.ca = ca.get();
    auto [started, serr] = fakes::Server::Start(o);
    ASSERT_FALSE(serr) << serr.Text();
    server = std::move(started);
    caService = std::make_unique<fakes::CAService>(*ca);
    exportService.MountOn(*server);
    lookupService.MountOn(*server);
    caService->MountOn(*server);
    lookupService.Add(kEnvURL, kCode);
  }
  void TearDown() override { server.reset(); }

  std::string work() const { return dir.path() + "/work"; }
  std::string certFile() const { return work() + "/varndb-ab12.crt"; }
  std::string keyFile() const { return work() + "/varndb-ab12.key"; }

  // A valid configuration with a SQLite target and a short period, with the
  // given lines added (a later key replaces an earlier one).
  static std::string Config(const std::string& extra = "") {
    return "[varndb]\nurl=" + std::string(kEnvURL) + "\nstart=2024-03-01\nend=2024-03-02\n" +
           extra +
           "\n[database]\ntype=sqlite3\ndatabase=target\npassword=dbgeheim\n"
           "[certificate]\nname=Jan Jansen\nemail=jan@firma.example\ntel=0201234567\n"
           "identifier=kassa_1\n";
  }

  // Writes the configuration as varndb.conf and runs the program with the
  // arguments.
  Outcome Run(const std::vector<std::string>& args, const std::string& config = Config(),
              const std::vector<std::string>& extraEnv = {}) {
    std::ofstream(work() + "/varndb.conf") << config;
    std::string joined;
    for (const auto& a : args) joined += a + "\n";
    std::vector<std::string> env = {
        std::string(kChildDir) + "=" + dir.path(),
         std::string(kChildHost) + "=localhost:" + std::to_string(server->Port()),
         std::string(kChildCA) + "=" + ca->CertFile(), std::string(kChildArgs) + "=" + joined};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const testchild::Outcome child =
        testchild::RunSelf("StartupTest.BaseURLsShareTheHost", env, "/dev/null");
    Outcome o;
    if (!child.started) {
      ADD_FAILURE() << "spawn failed";
      return o;
    }
    if (!child.ended) {
      ADD_FAILURE() << "the child did not end";
      return o;
    }
    const int status = child.status;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = ReadFile(dir.path() + "/stdout");
    o.err = ReadFile(dir.path() + "/stderr");
    return o;
  }

  // The fail output for a message.
  static std::string Failed(const std::string& message) {
    return failText(build::kBuildEnv, message);
  }

  // Paths of the requests the services received.
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const auto& c : server->Requests()) paths.push_back(c.path);
    return paths;
  }

  // First start, which submits a signing request (signed at once), and a
  // second start then holds a certificate.
  void Enrol() {
    caService->SetAutoIssue(true);
    Outcome first = Run({"varndb.conf", "list-versions"});
    ASSERT_EQ(first.status, 1) << first.err;
    ASSERT_THAT(first.err, HasSubstr("Certificaataanvraag verzonden.\n"));
    ASSERT_TRUE(fs::exists(keyFile()));
  }

  sqldb::testenv::TempDir dir;
  std::unique_ptr<fakes::FixtureCA> ca;
  std::unique_ptr<fakes::Server> server;
  fakes::ExportService exportService;
  fakes::LookupService lookupService;
  std::unique_ptr<fakes::CAService> caService;
};

TEST_F(StartupProcessTest, UsageGoesThroughFail) {
  const std::string usage = Failed(usageText("varndb"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"help"}, {"-help"}, {"--help", "speedtest"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, usage);
    EXPECT_EQ(o.out, "");
  }
  // A short form is a file name like any other; a "%" in the error's text stays.
  Outcome o = Run({"-h"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, Failed("open -h: No such file or directory"));
  o = Run({"100%s.conf"});
  EXPECT_EQ(o.err, Failed("open 100%s.conf: No such file or directory"));
  EXPECT_THAT(Paths(), IsEmpty());
}

TEST_F(StartupProcessTest, SettingsRefusedBeforeAnyRequest) {
  const std::string proxy = "proxy=http://jan:geheim@proxy.invalid:3128\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"url=\n", "[varndb] url is verplicht"},
      {"url=klantnaam.varn.example\n", "[varndb] url is verplicht"},
      {"url=https://jan:pw@klant.example.org\n",
       "[varndb] url mag geen gebruikersnaam of wachtwoord bevatten"},
      {"proxy=http://jan:ge heim@proxy:1\n",
       "[varndb] proxy is geen geldige url: parse \"http://jan:***@proxy:1\": net/url: invalid "
       "userinfo"},
  };
  for (const auto& [line, message] : cases) {
    Outcome o = Run({"varndb.conf"}, Config(proxy + line));
    EXPECT_EQ(o.status, 1) << line;
    EXPECT_THAT(o.err, testing::EndsWith(Failed(message))) << line;
    // The settings lines come first, with whole keys and the proxy masked.
    EXPECT_THAT(o.err,
                HasSubstr(" These are the configuration properties prefixed with varndb:\n"));
    EXPECT_THAT(o.err, HasSubstr(" varndb:start: 2024-03-01\n"));
    EXPECT_THAT(o.err, Not(HasSubstr("geheim")));
    EXPECT_THAT(o.err, Not(HasSubstr("database")));
  }
  // Absent altogether.
  Outcome o = Run({"varndb.conf"}, "[varndb]\n");
  EXPECT_THAT(o.err, testing::EndsWith(Failed("[varndb] url is verplicht")));
  EXPECT_THAT(Paths(), IsEmpty());
}

// Proxy values with a password, refused by the check or by the transport:
// neither standard output nor standard error shows any piece of it.
TEST_F(StartupProcessTest, ProxyPasswordsNeverShow) {
  const std::string pw = "Zq9vXw8Yt";
  const std::vector<std::string> proxies = {
      "http://u:ge#" + pw + "@127.0.0.1:1", "http://u:g%zz" + pw + "@127.0.0.1:1",
      "http://u:ge/" + pw + "@127.0.0.1:1", "http://u:ge?" + pw + "@127.0.0.1:1",
      "//u:" + pw + "@127.0.0.1:1",          "http://u:" + pw + "@:1",
      "ftp://u:" + pw + "@127.0.0.1:1",      "http://u:" + pw + "@127.0.0.1:1",
      "ftp://" + std::string(216, 'u') + ":" + pw + "@127.0.0.1:1",
  };
  for (const std::string& proxy : proxies) {
    Outcome o = Run({"varndb.conf"}, Config("proxy=" + proxy + "\n"));
    EXPECT_EQ(o.status, 1) << proxy;
    EXPECT_THAT(o.err, HasSubstr(" varndb:proxy: ")) << proxy;
    EXPECT_EQ(fakes::SecretPieceIn(o.out + o.err, pw), "") << o.out << o.err;
  }
  EXPECT_THAT(Paths(), IsEmpty());
}

// A password with a raw "@" passes the check, shows masked, and reaches the
// proxy whole for the requests of all three clients.
TEST_F(StartupProcessTest, AProxyPasswordWithAnAtSignGetsThrough) {
  auto [proxy, perr] = fakes::ConnectProxy::Start("alice", "pw@x");
  ASSERT_FALSE(perr) << perr.Text();
  const std::string config =
      Config(fmt::format("proxy=http://alice:pw@x@127.0.0.1:{}\n", proxy->Port()));
  caService->SetAutoIssue(true);
  Outcome first = Run({"varndb.conf", "list-versions"}, config);
  ASSERT_THAT(first.err, HasSubstr("Certificaataanvraag verzonden.\n"));
  Outcome o = Run({"varndb.conf", "list-versions"}, config);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("Supported versions:\n"));
  EXPECT_THAT(o.err, HasSubstr(fmt::format(" varndb:proxy: http://alice:***@127.0.0.1:{}\n",
                                           proxy->Port())));
  EXPECT_EQ(fakes::SecretPieceIn(first.out + first.err + o.out + o.err, "pw@x"), "");
  EXPECT_EQ(proxy->Refused(), 0);
  EXPECT_GE(proxy->Tunnels(), 3) << "lookup, certificate authority and export service";
}

TEST_F(StartupProcessTest, LookupFailures) {
  lookupService.Remove(kEnvURL);
  Outcome o = Run({"varndb.conf"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, testing::EndsWith(
                         Failed(std::string("VarnDB is niet actief voor deze URL: ") + kEnvURL)));

  // Another status wins over a configuration fault, which is only tested later.
  lookupService.SetStatus(500);
  o = Run({"varndb.conf"}, Config() + "[database]\ntype=oracle\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err,
              testing::EndsWith(Failed(
                  "Kan geen verbinding maken met de VarnDB server: invalid response code: 500")));
  for (const auto& p : Paths()) EXPECT_THAT(p, StartsWith("/mevrin/api/")) << p;
}

TEST_F(StartupProcessTest, ConfigurationFaultAfterTheLookup) {
  const std::string config = Config() + "[database]\ntype=oracle\n";
  Outcome o = Run({"varndb.conf"}, config);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, testing::EndsWith(Failed("[database] type onbekend: oracle")));
  EXPECT_THAT(Paths(), testing::ElementsAre("/mevrin/api/code"));
}

// A code with "/" would name files elsewhere, and a blank answer
// ("varndb-.key") no customer at all.
TEST_F(StartupProcessTest, UnusableCustomerCodesTouchNothing) {
  for (const auto& [code, shown] : std::vector<std::pair<std::string, std::string>>{
           {"../ab12", "\"../ab12\""}, {"", "\"\""}, {" \n", "\"\""}}) {
    lookupService.Add(kEnvURL, code);
    server->ClearRequests();
    Outcome o = Run({"varndb.conf", "list-versions"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, testing::EndsWith(
                           Failed("Ongeldige klantcode ontvangen van de VarnDB server: " + shown)));
    EXPECT_THAT(Paths(), testing::ElementsAre("/mevrin/api/code"));
    EXPECT_EQ(std::distance(fs::directory_iterator(work()), fs::directory_iterator()), 1)
        << "only the configuration file";
  }
}

TEST_F(StartupProcessTest, EnrolmentThatMayNotGoOnEndsWithoutFail) {
  Outcome o = Run({"varndb.conf", "list-versions"});
  EXPECT_EQ(o.status, 1);
  // Only the settings lines and the enrolment's own guidance.
  EXPECT_THAT(o.err, Not(HasSubstr("VarnDB 4.7.5")));
  EXPECT_THAT(o.err, HasSubstr("Certificaataanvraag verzonden.\nMaak een nieuw support-ticket"));
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_TRUE(fs::exists(keyFile()));
  EXPECT_FALSE(fs::exists(certFile()));
  ASSERT_EQ(caService->Submitted().size(), 1u);
  auto [cn, err] = fakes::RequestCommonName(caService->Submitted()[0]);
  EXPECT_EQ(cn, "varndb-ab12-kassa_1");
  // The user agents: the program's to the lookup service, the CA client's own.
  for (const auto& c : server->Requests()) {
    if (c.path.starts_with("/mevrin/")) {
      EXPECT_EQ(c.Header("User-Agent"), programUserAgent());
    } else if (c.path.starts_with("/drisvel/")) {
      EXPECT_NE(c.Header("User-Agent"), programUserAgent());
    }
  }
}

TEST_F(StartupProcessTest, CommandsRunAfterTheWholeStartUp) {
  ASSERT_NO_FATAL_FAILURE(Enrol());

  Outcome o = Run({"varndb.conf", "list-versions", "ignored"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(certFile()));
  EXPECT_THAT(o.err, HasSubstr(" Connected to the VarnDB server (version 3.2.1)\n"));
  EXPECT_THAT(o.out, StartsWith("Supported versions:\n"));

  o = Run({"varndb.conf", "---speedtest"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("Starting download speedtest (50MB)\nDownload speed: "));

  // The export service saw the program's User-Agent and a client certificate.
  bool sawExport = false;
  for (const auto& c : server->Requests()) {
    if (!c.path.starts_with("/orvane-connect/")) continue;
    sawExport = true;
    EXPECT_EQ(c.Header("User-Agent"), programUserAgent());
    EXPECT_TRUE(c.clientCertTrusted);
  }
  EXPECT_TRUE(sawExport);

  // Any other word, capitals included, is the download run.
  server->ClearRequests();
  o = Run({"varndb.conf", "Speedtest"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(work() + "/target.db"));
  for (const auto& p : Paths()) EXPECT_THAT(p, Not(HasSubstr("speed-test")));
  bool logFile = false;
  for (const auto& e : fs::directory_iterator(work())) {
    logFile = logFile || e.path().filename().string().starts_with("varndb-20");
  }
  EXPECT_TRUE(logFile);
}

// A write that fails part way (at a file-size limit, as on a full disk)
// leaves no key or certificate file behind, so the next start makes the key
// afresh or asks the authority again.
TEST_F(StartupProcessTest, FailedWritesLeaveNoHalfFile) {
  const std::vector<std::string> limited = {std::string(kChildFileSize) + "=1000"};
  caService->SetAutoIssue(true);
  Outcome o = Run({"varndb.conf", "list-versions"}, Config(), limited);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Fout bij het initialiseren van de sleutel: write varndb-ab12.key: "
                               "File too large\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(work()), fs::directory_iterator()), 1)
      << "only the configuration file";

  ASSERT_NO_FATAL_FAILURE(Enrol());
  EXPECT_EQ(fs::status(keyFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string key = ReadFile(keyFile());
  o = Run({"varndb.conf", "list-versions"}, Config(), limited);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Kan het certificaat niet ophalen: write varndb-ab12.crt: File too "
                               "large.\n"));
  EXPECT_FALSE(fs::exists(certFile()));

  o = Run({"varndb.conf", "list-versions"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(certFile()));
  EXPECT_EQ(ReadFile(keyFile()), key);
  EXPECT_EQ(std::distance(fs::directory_iterator(work()), fs::directory_iterator()), 3)
      << "the configuration, the key and the certificate";
}

TEST_F(StartupProcessTest, VersionFailuresAndRevokedCertificate) {
  ASSERT_NO_FATAL_FAILURE(Enrol());
  const std::string versionURL =
      "https://localhost:" + std::to_string(server->Port()) + "/orvane-connect/version";

  // 403 without the revoked text: the error's own text; the files stay.
  fakes::Fault forbidden;
  forbidden.status = 403;
  server->SetFault("/orvane-connect/version", forbidden);
  Outcome o = Run({"varndb.conf", "list-versions"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, testing::EndsWith(Failed("invalid HTTP response: 403 for url " + versionURL)));
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_TRUE(fs::exists(certFile()));
  EXPECT_TRUE(fs::exists(keyFile()));
  server->ClearFaults();

  // Revoked: both files go, and the next start makes a new key and request.
  const std::string oldKey = ReadFile(keyFile());
  exportService.SetRevoked(true);
  o = Run({"varndb.conf", "speedtest"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(
      o.err, testing::EndsWith(
                 Failed("could not connect to the VarnDB server: certificate revoked or expired")));
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_FALSE(fs::exists(certFile()));
  EXPECT_FALSE(fs::exists(keyFile()));

  exportService.SetRevoked(false);
  caService->SetAutoIssue(false);
  const size_t submitted = caService->Submitted().size();
  o = Run({"varndb.conf", "speedtest"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(ReadFile(keyFile()), oldKey);
  EXPECT_EQ(caService->Submitted().size(), submitted + 1);
}

}  // namespace
}  // namespace varndb
