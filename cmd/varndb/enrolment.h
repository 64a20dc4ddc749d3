// The client-certificate enrolment: at every start, makes sure the tool holds
// its RSA private key and a usable TLS client certificate for its common name.
// It makes the key when there is none, fetches the certificate from the
// certificate authority when there is no certificate file, checks it against
// the key, the common name and the clock, submits a signing request when the
// certificate is missing or unusable and renews it when it ends within 30
// days. The operator is told in Dutch, on the writer (standard error), what
// happened and what to do.
//
// Files, in the working directory: the key file (PEM, created with mode 0600
// when absent, never rewritten or removed here) and the certificate file
// (PEM, written only with a certificate just fetched, removed when unusable or
// due for renewal). Both are written whole or not at all.
//
// Thread safety: runs once per start on the main thread, before any other
// task exists; nothing is shared or locked.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "cmd/varndb/config.h"
#include "drisvel/certutil/certutil.h"
#include "pkg/errors/error.h"
#include "pkg/http/client.h"
#include "pkg/timeutil/time.h"

namespace varndb {

/// Less than this much validity left starts a renewal.
inline constexpr timeutil::Duration kRenewBefore = std::chrono::hours(24 * 30);

/// The outcome of the enrolment: with ok, the client certificate that the
/// export client presents; without, start-up ends (guidance already printed).
struct Enrolled {
  http::Certificate cert;
  bool ok = false;
};

/// The certificate file of the customer code: "varndb-%s.crt".
std::string certFileName(std::string_view code);
/// The key file of the customer code: "varndb-%s.key".
std::string keyFileName(std::string_view code);

/// The enrolment's state for one start; its operations change nothing in it.
struct certUtil {
  std::string code;      // the customer code
  std::string certFile;  // the certificate file
  std::string keyFile;   // the key file
  certutil::Authority* ca = nullptr;
  std::ostream* out = nullptr;  // every message goes here
  std::function<Result<std::string>()> hostname;
  std::function<timeutil::Time()> now;
  VarnDBConfig cfg;  // CertEmail and CertId are read

  /// The whole enrolment; ok only with a usable certificate.
  Enrolled initCerts() const;
  /// The key text of the key file, made and stored first when there is none.
  Result<std::string> loadOrGenerateKey() const;
  /// "varndb-CODE-NAME", the name being CertId or the host name.
  std::string commonName() const;
  /// Submits a signing request for the name with the key; with ticket, also
  /// asks the operator to open a support ticket. Reports only by messages.
  void sendRequest(std::string_view commonName, std::string_view keyPEM, bool ticket) const;
  /// printf-style text with one text argument, to out.
  void printf(const char* format, std::string_view arg) const;
  /// Executes the named message template with the text (empty: none) on out.
  void print(std::string_view tmpl, std::string_view data = {}) const;
};

/// The enrolment with standard error, the machine's host name and the system
/// clock.
Enrolled InitCerts(std::string code, std::string certFile, std::string keyFile,
                   certutil::Authority& ca, VarnDBConfig cfg);

/// The machine's host name.
Result<std::string> osHostname();

/// The message template of the name executed with the text (empty: none);
/// empty for an unknown name. For tests and for print.
std::string renderMessage(std::string_view tmpl, std::string_view data = {});

}  // namespace varndb
