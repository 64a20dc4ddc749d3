/*
 * Carries out the certificate enrolment. initCerts loads or makes the key, then takes the stored
 * certificate or fetches one from the authority and checks it. On any failure it prints guidance
 * and may submit a signing request through sendRequest. Messages come from a small template
 * engine: the templates are parsed from kMessageTexts into kMessages when the program starts, and
 * print looks them up by name. Files are read with plain POSIX calls so that a missing file can be
 * told apart from an unreadable one; that difference decides between fetching and giving up.
 * InitCerts wires certUtil to standard error, osHostname and the system clock.
 */
#include "cmd/varndb/enrolment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits.h>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "drisvel/client.h"
#include "pkg/conf/unicode.h"
#include "pkg/io/file.h"

namespace varndb {
namespace {

// The operator's messages. "{{.}}" prints the data text; "{{if .}}...{{end}}"
// prints its inside only when a non-empty text is given.
constexpr std::pair<std::string_view, std::string_view> kMessageTexts[] = {
    {"request-pending",
     "Certificaataanvraag voor {{.}} is in behandeling. Probeer het later nogmaals.\n"},
    {"request-submitted", "Certificaataanvraag verzonden.\n"},
    {"create-ticket",
     "Maak een nieuw support-ticket aan en vermeld daarbij de naam van het certificaat:\n"
     "{{.}}.\n"},
    {"cert-retrieved", "Het certificaat is succesvol ontvangen. Het is geldig tot {{.}}.\n"},
    {"cert-failed", "Kan het certificaat niet ophalen: {{.}}.\n"},
    {"request-failed", "Kan certificaataanvraag niet versturen: {{.}}.\n"},
    {"cert-invalid", "Certificaat is ongeldig.{{if .}} {{.}}{{end}}\n"},
    {"cert-expired", "Geldigheid van het certificaat is verlopen.\n"},
    {"cert-expires", "Geldigheid van het certificaat verloopt binnenkort: {{.}}.\n"},
};

// A parsed message template: pieces of literal text and data references,
// each possibly guarded by "if .".
class messageTemplate {
 public:
  // Parses the text; a malformed text is a defect of the program, not of its
  // input, so it stops the program.
  static messageTemplate Parse(std::string_view text) {
    messageTemplate t;
    bool inIf = false;
    // Each turn takes either the literal text up to the next "{{" or one "{{...}}" action. Literal
    // text and "." inside an if are marked guarded, so "A{{if .}} {{.}}{{end}}\n" gives the pieces
    // "A", a guarded " ", a guarded data piece and "\n".
    while (!text.empty()) {
      const size_t open = text.find("{{");
      // open is 0 only when the text starts with an action. npos means the rest of the text is all
      // literal.
      if (open != 0) {
        const size_t n = open == std::string_view::npos ? text.size() : open;
        t.pieces_.push_back({false, inIf, std::string(text.substr(0, n))});
        text.remove_prefix(n);
        continue;
      }
      const size_t close = text.find("}}");
      // An unmatched "{{" stops the program; it is never printed as text.
      if (close == std::string_view::npos) Defect(text);
      const std::string_view action = text.substr(2, close - 2);
      text.remove_prefix(close + 2);
      if (action == ".") {
        t.pieces_.push_back({true, inIf, {}});
      } else if (action == "if ." && !inIf) {
        inIf = true;
      } else if (action == "end" && inIf) {
        inIf = false;
      } else {
        Defect(action);
      }
    }
    if (inIf) Defect("unclosed if");
    return t;
  }

  // Guarded pieces are skipped when data is empty. With the template above, empty data gives "A\n"
  // and "x" gives "A x\n".
  std::string Execute(std::string_view data) const {
    std::string s;
    for (const piece& p : pieces_) {
      if (p.guarded && data.empty()) continue;
      s += p.data ? data : std::string_view(p.text);
    }
    return s;
  }

 private:
  struct piece {
    bool data;     // the data text, else the literal text
    bool guarded;  // only when the data text is not empty
    std::string text;
  };

  // Writes the part that could not be parsed to standard error and aborts. A bad template
  // therefore ends the program as soon as kMessages is built.
  [[noreturn]] static void Defect(std::string_view what) {
    std::cerr << "message template: cannot parse " << what << "\n";
    std::abort();
  }

  std::vector<piece> pieces_;
};

// Parsed once, when the program starts.
const std::vector<std::pair<std::string_view, messageTemplate>> kMessages = [] {
  std::vector<std::pair<std::string_view, messageTemplate>> v;
  for (const auto& [name, text] : kMessageTexts) v.emplace_back(name, messageTemplate::Parse(text));
  return v;
}();

// True for the characters of a word: ASCII letters, digits and the underscore.
bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The name without its non-word characters. A character of several bytes has
// no byte that is an ASCII word character, so dropping bytes drops it whole.
std::string stripNonWord(std::string_view name) {
  std::string s;
  for (char c : name)
    if (isWordByte(c)) s += c;
  return s;
}

// The result of readFile: the text read so far and the error, if any. notExist is set only when
// open failed with ENOENT, and its callers treat that as the one failure to go on from.
struct fileContent {
  std::string text;
  Error err;
  bool notExist = false;
};

fileContent readFile(const std::string& path) {
  fileContent r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as absent. A permission error or any other open failure leaves notExist
    // false.
    r.notExist = errno == ENOENT;
    r.err = Errorf("open {}: {}", path, std::strerror(errno));
    return r;
  }
  char buf[8192];
  // Reads until end of file and retries a read interrupted by a signal. Any other read error keeps
  // the text read so far but sets err, so callers treat the whole file as failed.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      r.err = Errorf("read {}: {}", path, std::strerror(errno));
      break;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace

// Both names embed the code as given: code "abc" gives "varndb-abc.crt" and "varndb-abc.key".
std::string certFileName(std::string_view code) { return fmt::format("varndb-{}.crt", code); }
std::string keyFileName(std::string_view code) { return fmt::format("varndb-{}.key", code); }

// A linear search by name over the nine parsed templates. An unknown name gives empty text rather
// than an error.
std::string renderMessage(std::string_view tmpl, std::string_view data) {
  for (const auto& [name, t] : kMessages)
    if (name == tmpl) return t.Execute(data);
  return {};
}

Result<std::string> osHostname() {
  // Room for the longest name Linux allows and its NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0)
    return {{}, Errorf("hostname: {}", std::strerror(errno))};
  // The length is bounded by the buffer, so a name that fills it is still read without a NUL past
  // its end.
  return {std::string(buf, ::strnlen(buf, sizeof buf)), {}};
}

// The format follows printf rules with a single string argument. The text is flushed at once so it
// appears before any later step runs.
void certUtil::printf(const char* format, std::string_view arg) const {
  *out << fmt::sprintf(format, arg);
  out->flush();
}

void certUtil::print(std::string_view tmpl, std::string_view data) const {
  // A message that cannot be written is not worth failing the start for.
  *out << renderMessage(tmpl, data);
  out->flush();
  // clear resets the stream's error flags, so one failed write does not silence the later
  // messages.
  out->clear();
}

// CertId comes first. Without it the host name is used; a failed lookup is reported and treated as
// empty, and an empty name falls back to "localhost". Non-word characters are then dropped, so
// code "abc" with CertId "web-01.example" gives "varndb-abc-web01example".
std::string certUtil::commonName() const {
  std::string name = cfg.CertId;
  if (name.empty()) {
    auto [host, err] = hostname();
    if (err) {
      printf("Kan hostname niet bepalen: %s\n", err.Text());
      host.clear();
    }
    name = std::move(host);
  }
  if (name.empty()) name = "localhost";
  return fmt::format("varndb-{}-{}", code, stripNonWord(name));
}

// A read failure other than absence is returned as is, so a key file that exists but cannot be
// read is never replaced. A newly made key is returned together with the write error.
Result<std::string> certUtil::loadOrGenerateKey() const {
  fileContent f = readFile(keyFile);
  if (!f.err) return {std::move(f.text), {}};
  if (!f.notExist) return {{}, f.err};
  auto [key, err] = certutil::GenerateKey();
  if (err) return {{}, err};
  // Whole or not at all, so that a failed write leaves no empty key file
  // behind; and a key file that appeared meanwhile is never overwritten.
  Error werr = io::WriteFileWhole(keyFile, key, 0600, io::Existing::Keep);
  return {std::move(key), werr};
}

// Decodes the first PEM block as a PKCS#1 key, builds a request for the name with CertEmail,
// PEM-encodes it and submits it. Every failure prints request-failed and stops before later steps.
// The fingerprint is the MD5 of the PKIX-encoded public key.
void certUtil::sendRequest(std::string_view cn, std::string_view keyPEM, bool ticket) const {
  const std::vector<certutil::Block> blocks = certutil::DecodePEM(keyPEM);
  if (blocks.empty() || blocks.front().bytes.empty()) {
    print("request-failed", "geen sleutel gevonden");
    return;
  }
  auto [key, kerr] = certutil::ParsePKCS1PrivateKey(blocks.front().bytes);
  if (kerr) {
    print("request-failed", fmt::sprintf("ongeldige sleutel (%s)", kerr.Text()));
    return;
  }
  auto [der, rerr] = certutil::CreateCertificateRequest(key, cn, cfg.CertEmail);
  if (rerr) {
    print("request-failed", rerr.Text());
    return;
  }
  auto [pub, perr] = certutil::MarshalPKIXPublicKey(key);
  if (perr) {
    print("request-failed", perr.Text());
    return;
  }
  const std::string fingerprint = certutil::MD5(pub);
  const std::string csr = certutil::EncodePEM({std::string(certutil::kRequestLabel), "", der});
  if (auto [location, err] = ca->SubmitCSR(csr); err) {
    print("request-failed", err.Text());
    return;
  }
  print("request-submitted");
  if (ticket) {
    std::string hex;
    // Each fingerprint byte becomes two lowercase hex digits: bytes 0x0a and 0xff give "0aff".
    for (unsigned char c : fingerprint) hex += fmt::format("{:02x}", c);
    print("create-ticket", fmt::format("{} - {}", cn, hex));
  }
}

Enrolled certUtil::initCerts() const {
  auto [keyPEM, kerr] = loadOrGenerateKey();
  if (kerr) {
    printf("Fout bij het initialiseren van de sleutel: %s\n", kerr.Text());
    return {};
  }
  const std::string cn = commonName();

  // The certificate text: the stored one, else what the CA holds for the key.
  std::string certPEM;
  // A certificate file that exists but cannot be read ends the start without a message. Only an
  // absent file leads to a fetch.
  fileContent stored = readFile(certFile);
  if (!stored.err) {
    certPEM = std::move(stored.text);
  } else if (!stored.notExist) {
    return {};
  } else {
    auto [fetched, err] = ca->RetrieveCert(cn);
    // A pending request is not sent again; the operator is told to try later.
    if (err == drisvel::SigningRequestPending) {
      print("request-pending", cn);
      return {};
    }
    if (err && err != drisvel::CertificateDoesNotExist) {
      print("cert-failed", err.Text());
      return {};
    }
    if (!err) {
      // Keeps the fetched certificates that match the key. An empty result, like
      // CertificateDoesNotExist, leaves certPEM empty and so leads to a new request with ticket.
      auto [chosen, merr] = certutil::MatchingCerts(keyPEM, fetched, true);
      if (merr) {
        print("cert-failed", merr.Text());
        return {};
      }
      if (!chosen.empty()) {
        // Written only when a matching certificate came back, and it replaces any file that
        // appeared meanwhile.
        if (Error werr = io::WriteFileWhole(certFile, chosen, 0666, io::Existing::Replace)) {
          print("cert-failed", werr.Text());
          return {};
        }
        certPEM = std::move(chosen);
      }
    }
    if (certPEM.empty()) {
      sendRequest(cn, keyPEM, true);
      return {};
    }
  }

  // Only the first PEM block of the certificate text and of the key text is parsed.
  const std::vector<certutil::Block> certBlocks = certutil::DecodePEM(certPEM);
  if (certBlocks.empty()) {
    print("cert-failed", "no PEM block found in the certificate text");
    return {};
  }
  auto [cert, cerr] = certutil::ParseCertificate(certBlocks.front().bytes);
  if (cerr) {
    print("cert-failed", cerr.Text());
    return {};
  }
  const std::vector<certutil::Block> keyBlocks = certutil::DecodePEM(keyPEM);
  if (keyBlocks.empty()) {
    printf("Fout bij het laden van de sleutel: %s\n", "no PEM block found in the key text");
    return {};
  }
  auto [key, perr] = certutil::ParsePKCS1PrivateKey(keyBlocks.front().bytes);
  if (perr) {
    printf("Fout bij het laden van de sleutel: %s\n", perr.Text());
    return {};
  }

  // The checks run in a fixed order: key match, common name (compared with conf::EqualFold), then
  // expiry. The first check that fails chooses the message.
  bool usable = false;
  if (!cert.HasModulusOf(key)) {
    print("cert-invalid", "Onjuiste sleutel");
  } else if (!conf::EqualFold(cert.SubjectCommonName(), cn)) {
    print("cert-invalid");
  } else if (now().After(cert.NotAfter())) {
    print("cert-expired");
  } else {
    usable = true;
  }

  if (usable) {
    const timeutil::Time end = cert.NotAfter();
    // With less than kRenewBefore left, for example NotAfter ten days ahead, the end date is
    // printed and a request without ticket is sent. The file is removed so that a later start
    // fetches the new certificate, yet this start still uses the current one.
    if (end.Sub(now()) < kRenewBefore) {
      print("cert-expires", end.UTC().FormatDate());
      sendRequest(cn, keyPEM, false);
      ::unlink(certFile.c_str());
    }
    auto [pair, lerr] = certutil::X509KeyPair(certPEM, keyPEM);
    if (lerr) {
      print("cert-invalid", lerr.Text());
      return {};
    }
    return {std::move(pair), true};
  }

  ::unlink(certFile.c_str());
  sendRequest(cn, keyPEM, true);
  return {};
}

// Fills every member that initCerts reads. ca is held by pointer, so the authority must outlive
// the call.
Enrolled InitCerts(std::string code, std::string certFile, std::string keyFile,
                   certutil::Authority& ca, VarnDBConfig cfg) {
  certUtil u;
  u.code = std::move(code);
  u.certFile = std::move(certFile);
  u.keyFile = std::move(keyFile);
  u.ca = &ca;
  u.out = &std::cerr;
  u.hostname = osHostname;
  u.now = [] { return timeutil::Time::Now(); };
  u.cfg = std::move(cfg);
  return u.initCerts();
}

}  // namespace varndb
