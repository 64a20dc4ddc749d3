// The configuration reader and the configuration checks: the input is the
// file's text.
//
// The reader must give the same settings and the same error however the text
// is cut into reads, and the same settings for the text with CR LF line ends
// (as long as no line grows past the limit). Every key is lower case; no
// value begins or ends with a blank or tab.
//
// The checks then run over the settings, with a fixed present. An error is
// one of the operator's messages, which name their section first; a record
// that passes holds only what the checks accept.
#include <cstdint>
#include <string>

#include "cmd/varndb/config.h"
#include "pkg/conf/config.h"
#include "pkg/timeutil/time.h"
#include "testing/fuzz/fuzz.h"

namespace varndb::fuzz {
namespace {

struct Read {
  conf::Config config;
  Error err;
};

Read readWith(io::Reader& r) {
  auto [config, err] = conf::Read(r);
  return {std::move(config), err};
}

void same(const Read& a, const Read& b, const char* how) {
  FUZZ_CHECK(a.config.Entries() == b.config.Entries(), std::string("settings differ with ") + how);
  FUZZ_CHECK(a.err == b.err && a.err.Text() == b.err.Text(),
             std::string("error differs with ") + how + ": \"" + a.err.Text() + "\" against \"" + b.err.Text() + "\"");
}

size_t longestLine(std::string_view text) {
  size_t longest = 0;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    longest = std::max(longest, lf == std::string_view::npos ? text.size() : lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return longest;
}

bool isMidnightUTC(const timeutil::Time& t) {
  const timeutil::Civil c = t.Clock();
  return t.Location() == timeutil::Zone::UTC() && c.hour == 0 && c.minute == 0 && c.second == 0 &&
         c.nanosecond == 0;
}

void checkRecord(const VarnDBConfig& cfg) {
  FUZZ_CHECK(cfg.Driver == "mssql" || cfg.Driver == "mysql" || cfg.Driver == "sqlite3", "driver " + cfg.Driver);
  FUZZ_CHECK(!cfg.Begin.Before(earliestDate()) && isMidnightUTC(cfg.Begin), "start " + cfg.Begin.String());
  FUZZ_CHECK(!cfg.End.Before(earliestDate()) && isMidnightUTC(cfg.End), "end " + cfg.End.String());
  FUZZ_CHECK(cfg.Threads >= 0 && cfg.Threads <= 4, "threads");
  FUZZ_CHECK(cfg.Workers >= 0 && cfg.Workers <= 4, "workers");
  FUZZ_CHECK(cfg.PageSize >= 0 && cfg.PageSize <= 200000, "pagesize");
  FUZZ_CHECK(cfg.DaySize >= 0 && cfg.DaySize <= 14, "daysize");
  FUZZ_CHECK(cfg.Include.size() <= kMaxResourceListBytes && cfg.Exclude.size() <= kMaxResourceListBytes &&
                 cfg.ExcludeRetrievalByDate.size() <= kMaxResourceListBytes,
             "a resource list beyond its limit");
  FUZZ_CHECK(cfg.Recipients.size() <= kMaxRecipientsBytes, "recipients beyond their limit");
  FUZZ_CHECK(!cfg.CertName.empty() && cfg.CertName != kSampleCertName, "certificate name");
  FUZZ_CHECK(!cfg.CertEmail.empty() && cfg.CertEmail != kSampleCertEmail, "certificate email");
  FUZZ_CHECK(!cfg.CertPhone.empty() && cfg.CertPhone != kSampleCertPhone, "certificate tel");
  for (char c : cfg.CertId) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    FUZZ_CHECK(word, "certificate identifier " + cfg.CertId);
  }
}

}  // namespace
}  // namespace varndb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varndb;
  const std::string_view text = fuzz::AsText(data, size);
  const fuzz::Read a = fuzz::ReadEveryWay(text, fuzz::readWith, fuzz::same);

  if (fuzz::longestLine(text) < conf::kMaxLineBytes) {
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    io::MemoryReader r(crlf);
    fuzz::same(a, fuzz::readWith(r), "CR LF line ends");
  }

  for (const auto& [key, value] : a.config.Entries()) {
    for (char c : key) FUZZ_CHECK(c < 'A' || c > 'Z', "key not in lower case: " + key);
    if (!value.empty()) {
      const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
      FUZZ_CHECK(!blank(value.front()) && !blank(value.back()), "value not trimmed: \"" + value + "\"");
    }
  }
  if (a.err) return 0;

  static const timeutil::Time now = timeutil::Time::Date(2024, 3, 1, 12, 0, 0, 0, timeutil::Zone::UTC());
  auto [cfg, err] = loadConfigAt(a.config, now);
  if (err) {
    const std::string& t = err.Text();
    FUZZ_CHECK(t.starts_with("[varndb] ") || t.starts_with("[database] ") || t.starts_with("[certificate] "),
               "a check's error without its section: " + t);
    return 0;
  }
  fuzz::checkRecord(cfg);
  return 0;
}
