// varndb-fakes: the test services as a program, for the demo and the
// benchmarks. Makes the fixture CA in the given directory (ca.crt, ca.key),
// a client certificate for the export service (client.crt, client.key),
// serves pre-built bodies given by --body (a path below "/orvane-connect"
// such as /invoices/data, and the file that holds its NDJSON),
// answers the lookup service's customer codes given by --customer (an
// environment URL and its code),
// serves on 127.0.0.1 and prints "port: N" once it listens; with --proxy also
// a CONNECT proxy ("proxy: N"). The certificate authority under "/drisvel"
// signs every request at once. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>
#include <string_view>

#include "testing/fakes/ca.h"
#include "testing/fakes/ca_service.h"
#include "testing/fakes/export_service.h"
#include "testing/fakes/lookup_service.h"
#include "testing/fakes/proxy.h"
#include "testing/fakes/server.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: varndb-fakes --dir DIR [--port N] [--seed N] [--scale N] [--proxy]\n"
               "                    [--proxy-user USER:PASSWORD] [--body PATH=FILE]...\n"
               "                    [--customer URL=CODE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varndb::fakes;
  std::string dir, proxyUser;
  int port = 0, scale = 1;
  bool proxy = false;
  DataSetOptions data;
  std::vector<std::pair<std::string, std::string>> bodies;  // export path, file
  LookupService lookupService;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--dir" && (v = next())) dir = v;
    else if (a == "--port" && (v = next())) port = std::atoi(v);
    else if (a == "--seed" && (v = next())) data.seed = std::strtoull(v, nullptr, 10);
    else if (a == "--scale" && (v = next())) scale = std::max(1, std::atoi(v));
    else if (a == "--proxy") proxy = true;
    else if (a == "--body" && (v = next()) && std::strchr(v, '=')) {
      std::string_view kv = v;
      bodies.emplace_back(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    }
    else if (a == "--customer" && (v = next()) && std::strrchr(v, '=')) {
      // The code is what follows the last "=": an environment URL may hold one.
      std::string_view kv = v;
      lookupService.Add(std::string(kv.substr(0, kv.rfind('='))), std::string(kv.substr(kv.rfind('=') + 1)));
    }
    else if (a == "--proxy-user" && (v = next())) proxy = true, proxyUser = v;
    else return Usage();
  }
  if (dir.empty()) return Usage();
  data.clients *= scale;
  data.invoices *= scale;
  data.notes *= scale;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask

  auto [ca, err] = FixtureCA::Create(dir);
  if (err) {
    std::fprintf(stderr, "varndb-fakes: %s\n", err.Text().c_str());
    return 1;
  }
  auto [client, cerr] = ca->IssueClient("varndb-fakes client");
  if (cerr) {
    std::fprintf(stderr, "varndb-fakes: %s\n", cerr.Text().c_str());
    return 1;
  }
  std::ofstream(dir + "/client.crt") << client.certPEM;
  std::ofstream(dir + "/client.key") << client.keyPEM;

  ExportService exportService(data);
  for (const auto& [path, file] : bodies) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "varndb-fakes: cannot read %s\n", file.c_str());
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    exportService.SetBody(path, text.str());
  }
  ServerOptions opts;
  opts.ca = ca.get();
  opts.logRequests = false;
  opts.port = port;
  auto [server, serr] = Server::Start(opts);
  if (serr) {
    std::fprintf(stderr, "varndb-fakes: %s\n", serr.Text().c_str());
    return 1;
  }
  exportService.MountOn(*server);
  lookupService.MountOn(*server);
  CAService caService(*ca);
  caService.SetAutoIssue(true);
  caService.MountOn(*server);

  std::unique_ptr<ConnectProxy> connectProxy;
  if (proxy) {
    auto colon = proxyUser.find(':');
    auto [p, perr] = ConnectProxy::Start(proxyUser.substr(0, colon),
                                         colon == std::string::npos ? "" : proxyUser.substr(colon + 1));
    if (perr) {
      std::fprintf(stderr, "varndb-fakes: %s\n", perr.Text().c_str());
      return 1;
    }
    connectProxy = std::move(p);
  }

  std::printf("port: %d\n", server->Port());
  if (connectProxy) std::printf("proxy: %d\n", connectProxy->Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
