#include "cmd/varndb/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/varndb/command.h"
#include "cmd/varndb/config.h"
#include "cmd/varndb/enrolment.h"
#include "cmd/varndb/side_commands.h"
#include "cmd/varndb/varndb.h"
#include "drisvel/client.h"
#include "mevrin/mevriner/logger.h"
#include "pkg/http/client.h"
#include "pkg/http/mask.h"
#include "pkg/log/log.h"
#include "pkg/orvc/client.h"
#include "pkg/orvc/model.h"
#include "pkg/useragent/useragent.h"

namespace varndb {

namespace {

constexpr char kProxyKey[] = "varndb:proxy";
constexpr char kURLKey[] = "varndb:url";
constexpr char kRevokedBody[] = "Certificate has been revoked";

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


// The first "%" escape of the text that is not "%" and two hexadecimal
// digits, or none when all are well formed.
std::optional<std::string_view> badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return s.substr(i, 3);
    i += 2;
  }
  return std::nullopt;
}

// Builds the reasons for one URL text. A reason quotes the piece at fault,
// unless the piece reaches into the user information (as the masked form
// reads it), which may hold a password: then it names the fault alone.
class reasons {
 public:
  explicit reasons(std::string_view text) : text_(text), secret_(http::UserInfoSpan(text)) {}

  // "what PIECE rest", or "what rest" when the piece must not be shown.
  std::string operator()(std::string_view what, std::string_view piece,
                         std::string_view rest = {}) const {
    const size_t at = static_cast<size_t>(piece.data() - text_.data());
    const bool secret = at < secret_.second && at + piece.size() > secret_.first;
    std::string r(what);
    if (!secret) r += " " + quote(piece);
    if (!rest.empty()) r += " " + std::string(rest);
    return r;
  }

 private:
  std::string_view text_;
  std::pair<size_t, size_t> secret_;  // the user information: [first, second)
};

// The reason the authority (user information, host, port) does not parse,
// or empty.
std::optional<std::string> badAuthority(std::string_view authority, const reasons& why) {
  std::string_view host = authority;
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo) {
      const bool ok = isLetter(c) || isDigit(c) ||
                      std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
      if (!ok) return std::string("net/url: invalid userinfo");
    }
    if (auto esc = badEscape(userinfo)) return why("invalid URL escape", *esc);
    host = authority.substr(at + 1);
  }
  std::string_view name = host, port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') return why("invalid port", port, "after host");
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  for (size_t i = 1; i < port.size(); ++i) {
    if (!isDigit(port[i])) return why("invalid port", port, "after host");
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = isLetter(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
                    std::string_view("-._~!$&'()*+,;=[]:%").find(c) != std::string_view::npos;
    if (!ok) return why("invalid character", name.substr(i, 1), "in host name");
  }
  if (auto esc = badEscape(name)) return why("invalid URL escape", *esc);
  return std::nullopt;
}

// Why the text is no URL, or empty when it is one.
std::optional<std::string> badURL(std::string_view text) {
  const reasons why(text);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::string("net/url: invalid control character in URL");
  }
  std::string_view rest = text.substr(0, text.find('#'));
  if (rest.empty()) return std::string("empty url");
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  bool scheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isLetter(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::string("missing protocol scheme");
      scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (scheme && (rest.empty() || rest.front() != '/')) return std::nullopt;  // opaque
  if (!scheme) {
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return std::string("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    if (auto bad = badAuthority(rest.substr(0, slash), why)) return bad;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (auto esc = badEscape(rest)) return why("invalid URL escape", *esc);
  return std::nullopt;
}

// The settings value, empty when absent.
std::string setting(const conf::Config& settings, std::string_view key) {
  return settings.Get(key, "");
}

// The transport's roots as start-up was told them.
http::Options withRoots(http::Options o, const StartupOptions& opts) {
  o.caFile = opts.caFile;
  o.caPEM.clear();
  return o;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c == '\n') {
      q += "\\n";
    } else if (c == '\r') {
      q += "\\r";
    } else if (c == '\t') {
      q += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      q += fmt::format("\\x{:02x}", c);
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

std::string exportURL(std::string_view host) {
  return fmt::format("https://{}/orvane-connect", host);
}
std::string lookupURL(std::string_view host) { return fmt::format("https://{}/mevrin/api", host); }
std::string caURL(std::string_view host) { return fmt::format("https://{}/drisvel", host); }

std::string makeUserAgent(std::string_view buildEnv) {
  return useragent::New("VarnDB", Version)
      .AddComment({std::string(buildEnv), kOS, kArch})
      .AddProduct(runtimeName(), runtimeVersion())
      .String();
}

namespace {
// Made before main runs, once for the whole process; the lookup and export
// clients send it.
const std::string kProgramUserAgent = makeUserAgent(build::kBuildEnv);
}  // namespace

const std::string& programUserAgent() { return kProgramUserAgent; }

std::string usageText(std::string_view program) {
  return fmt::format("\nUsage: {} <config> [options]\n\nOptions:\n\t-list-versions\n\t-speedtest\n",
                     program);
}

std::string_view trimDashes(std::string_view arg) {
  const size_t first = arg.find_first_not_of('-');
  return first == std::string_view::npos ? std::string_view() : arg.substr(first);
}

conf::Config::Map filterMapByPrefix(const conf::Config::Map& m, std::string_view prefix) {
  conf::Config::Map out;
  for (const auto& [key, value] : m) {
    if (std::string_view(key).substr(0, prefix.size()) == prefix) out.emplace(key, value);
  }
  return out;
}

void logConfigFiltered(const conf::Config& settings, std::string_view prefix) {
  // One log line: the logger ends every line itself.
  log::Printf("These are the configuration properties prefixed with {}", prefix);
  for (const auto& [key, value] : filterMapByPrefix(settings.Entries(), prefix)) {
    // Both may hold a password (the url is refused for it, but only later).
    const bool url = key == kProxyKey || key == kURLKey;
    log::Printf("{}: {}", key, url ? maskURL(value) : value);
  }
}

std::string maskURL(std::string_view url) { return http::MaskURL(url); }

Error parseURL(std::string_view text) {
  if (auto reason = badURL(text)) return Errorf("parse {}: {}", quote(maskURL(text)), *reason);
  return {};
}

bool validCustomerCode(std::string_view code) {
  // A NUL would cut the file name short where the system reads it; an empty
  // code (a blank answer) names no customer.
  return !code.empty() && code.find('/') == std::string_view::npos &&
         code.find('\0') == std::string_view::npos;
}

std::string failText(std::string_view buildEnv, std::string_view message) {
  std::string text = buildEnv == "production" ? fmt::format("VarnDB {}\n", Version)
                                              : fmt::format("VarnDB {} ({})\n", Version, buildEnv);
  text += message;
  text += '\n';
  return text;
}

void failMessage(std::string_view message) {
  const std::string text = failText(build::kBuildEnv, message);
  std::cout.flush();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

int Main(int argc, char** argv, const StartupOptions& opts) {
  const std::string program = argc > 0 ? argv[0] : "varndb";
  if (argc < 2 || trimDashes(argv[1]) == "help") failMessage(usageText(program));
  const std::string command = argc > 2 ? std::string(trimDashes(argv[2])) : std::string();

  auto [settings, readErr] = conf::ReadFile(argv[1]);
  if (readErr) fail(readErr);
  logConfigFiltered(settings, "varndb:");

  const std::string envURL = setting(settings, kURLKey);
  if (envURL.empty() || envURL.starts_with(kSampleURLPrefix)) fail("[varndb] url is verplicht");
  if (envURL.find('@') != std::string::npos) {
    fail("[varndb] url mag geen gebruikersnaam of wachtwoord bevatten");
  }

  // The one proxy of all three clients; none at all when not configured.
  const std::string proxy = setting(settings, kProxyKey);
  if (!proxy.empty()) {
    if (Error err = parseURL(proxy)) fail("[varndb] proxy is geen geldige url: {}", err.Text());
  }

  mevriner::Logger lookup(lookupURL(opts.serviceHost), programUserAgent(),
                          withRoots(mevriner::TransportOptions(proxy), opts));
  orvc::Client exportClient(exportURL(opts.serviceHost), programUserAgent(),
                            withRoots(orvc::TransportOptions(proxy), opts));
  exportClient.SchemaVersion = setting(settings, "varndb:schema-version");

  auto [code, lookupErr] = lookup.FindCustomerCode(envURL);
  if (lookupErr) {
    if (lookupErr.Text() == "invalid response code: 404") {
      fail("VarnDB is niet actief voor deze URL: {}", envURL);
    }
    fail("Kan geen verbinding maken met de VarnDB server: {}", lookupErr.Text());
  }

  auto [cfg, cfgErr] = loadConfig(settings);
  if (cfgErr) fail(cfgErr);
  cfg.Customer = envURL;

  if (!validCustomerCode(code)) {
    fail("Ongeldige klantcode ontvangen van de VarnDB server: {}", quote(code));
  }
  const std::string certFile = certFileName(code), keyFile = keyFileName(code);

  drisvel::Client ca(caURL(opts.serviceHost), withRoots(drisvel::TransportOptions(proxy), opts));
  Enrolled enrolled = InitCerts(code, certFile, keyFile, ca, cfg);
  // The enrolment has told the operator why; nothing more is written.
  if (!enrolled.ok) std::exit(1);
  exportClient.WithCertificate(std::move(enrolled.cert));

  auto [version, versionErr] = exportClient.Version();
  if (versionErr) {
    const auto* invalid = versionErr.As<orvc::InvalidResponseError>();
    if (invalid && invalid->StatusCode == 403 &&
        invalid->Body.find(kRevokedBody) != std::string::npos) {
      // The next start enrols afresh, with a new key.
      ::unlink(certFile.c_str());
      ::unlink(keyFile.c_str());
      fail("could not connect to the VarnDB server: certificate revoked or expired");
    }
    fail(versionErr);
  }
  log::Printf("Connected to the VarnDB server (version {})", version);

  ExportClientAdapter adapter(exportClient);
  std::unique_ptr<Command> cmd;
  if (command == "speedtest") {
    cmd = NewSpeedtest(adapter, std::cout);
  } else if (command == "list-versions") {
    cmd = NewListVersions(adapter, std::cout);
  } else {
    cmd = NewVarnDB(cfg, &exportClient);
  }
  if (Error err = cmd->Run()) fail(err);
  return 0;
}

}  // namespace varndb
