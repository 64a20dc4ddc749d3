// Start-up: the process from its command line to the one command it runs.
// Main reads and tests the configuration, resolves the customer code, builds
// the three service clients, obtains the client certificate, confirms the
// export service's version and runs the download run or a side command.
// Every start-up failure and every failed command ends the process through
// fail: the first line with the program's name and version, the message, and
// status 1.
//
// Everything here runs once, on the main thread, before the program starts
// any thread of its own. fail and Main end the process; the other operations
// are plain functions for any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "pkg/conf/config.h"
#include "pkg/errors/error.h"
#include "varndb/build_config.h"

namespace varndb {

/// The program's version text.
inline constexpr std::string_view Version = build::kVersion;

/// What start-up takes from the build. The program uses the build settings;
/// tests point the three clients at a loopback host and its CA.
struct StartupOptions {
  /// Host (and optional port) of the three HTTPS base URLs.
  std::string serviceHost = build::kServiceHost;
  /// Roots every client verifies its server against: a PEM file, else (empty)
  /// the system's trusted roots.
  std::string caFile = build::kCAFile;
};

/// The export service's base URL on the host.
std::string exportURL(std::string_view host);
/// The lookup service's base URL on the host.
std::string lookupURL(std::string_view host);
/// The certificate authority's base URL on the host.
std::string caURL(std::string_view host);

/// The User-Agent text for a build environment: "VarnDB/VERSION (ENV; linux;
/// amd64) RUNTIME/VERSION".
std::string makeUserAgent(std::string_view buildEnv);
/// The program's User-Agent text for the build environment, made before main runs.
const std::string& programUserAgent();

/// The usage text with the program path as invoked.
std::string usageText(std::string_view program);
/// The text with every leading "-" removed.
std::string_view trimDashes(std::string_view arg);

/// The entries whose key begins with the prefix, in a new map.
conf::Config::Map filterMapByPrefix(const conf::Config::Map& m, std::string_view prefix);
/// Logs the settings whose key begins with the prefix, one "key: value" line
/// each, the proxy's password masked.
void logConfigFiltered(const conf::Config& settings, std::string_view prefix);

/// The text as an error names it: in double quotes, with quotes,
/// backslashes and control characters escaped.
std::string quote(std::string_view s);

/// The URL text with the password of its user information replaced by "***";
/// a text without a password is returned as it is.
std::string maskURL(std::string_view url);
/// Checks that the text parses as a URL; the error names the text in its
/// masked form only.
Error parseURL(std::string_view text);

/// Whether the customer code may name the certificate and key files: an
/// empty code names no customer, and a "/" would point them into another
/// directory.
bool validCustomerCode(std::string_view code);

/// What fail writes: the first line ("VarnDB VERSION", with " (ENV)" for a
/// build environment other than "production"), the message and "\n".
std::string failText(std::string_view buildEnv, std::string_view message);

/// Writes failText for the build environment and the message (unchanged, a
/// "%" in it included) to standard error and ends the process with status 1.
[[noreturn]] void failMessage(std::string_view message);
/// fail with an error's text.
[[noreturn]] inline void fail(const Error& err) { failMessage(err.Text()); }
/// fail with a fixed message format and its arguments.
template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  failMessage(fmt::format(format, std::forward<Args>(args)...));
}

/// The whole process for the arguments; returns 0 only when the command
/// succeeded, and otherwise ends the process itself.
int Main(int argc, char** argv, const StartupOptions& opts = {});

}  // namespace varndb
