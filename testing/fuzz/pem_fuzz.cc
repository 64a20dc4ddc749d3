// PEM key and certificate parsing: the input is a key text and a certificate
// text separated by a NUL byte; without one, the whole input is both (a
// file holding the key and its certificates).
//
// Every block DecodePEM finds (without headers, with a plain label) is
// written again by EncodePEM and read back the same. The certificates that
// MatchingCerts chooses are certificate blocks of the certificate text; the
// latest valid one is one of all the matching ones; both calls agree on the
// error, which only the key text decides. Each block's content also goes
// through the key and certificate parsers, and the certificate's fields are
// read.
#include <cstdint>
#include <string>
#include <vector>

#include "drisvel/certutil/certutil.h"
#include "testing/fuzz/fuzz.h"

namespace varndb::fuzz {
namespace {

bool plainLabel(std::string_view label) {
  for (char c : label) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) return false;
  }
  return !label.empty() && label.front() != ' ' && label.back() != ' ';
}

bool sameBlock(const certutil::Block& a, const certutil::Block& b) {
  return a.label == b.label && a.headers == b.headers && a.bytes == b.bytes;
}

bool oneOf(const certutil::Block& b, const std::vector<certutil::Block>& blocks) {
  for (const auto& c : blocks) {
    if (c.label == certutil::kCertificateLabel && c.bytes == b.bytes) return true;
  }
  return false;
}

}  // namespace
}  // namespace varndb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varndb;
  const std::string_view input = fuzz::AsText(data, size);
  const size_t nul = input.find('\0');
  const std::string_view keyText = nul == std::string_view::npos ? input : input.substr(0, nul);
  const std::string_view certText = nul == std::string_view::npos ? input : input.substr(nul + 1);

  for (const std::string_view text : {keyText, certText}) {
    for (const certutil::Block& b : certutil::DecodePEM(text)) {
      if (b.headers.empty() && fuzz::plainLabel(b.label)) {
        const std::vector<certutil::Block> again = certutil::DecodePEM(certutil::EncodePEM(b));
        FUZZ_CHECK(again.size() == 1 && fuzz::sameBlock(again[0], b), "a block does not read back: " + b.label);
      }
      (void)certutil::ParsePKCS1PrivateKey(b.bytes);
      auto [cert, err] = certutil::ParseCertificate(b.bytes);
      if (!err) {
        (void)cert.SubjectCommonName();
        (void)cert.NotBefore().String();
        (void)cert.NotAfter().String();
      }
    }
  }

  auto [all, allErr] = certutil::MatchingCerts(keyText, certText, false);
  auto [latest, latestErr] = certutil::MatchingCerts(keyText, certText, true);
  FUZZ_CHECK(allErr.Text() == latestErr.Text(), "the two calls disagree: " + allErr.Text() + " / " + latestErr.Text());
  if (allErr) {
    FUZZ_CHECK(all.empty() && latest.empty(), "a result with an error");
    return 0;
  }
  const std::vector<certutil::Block> certBlocks = certutil::DecodePEM(certText);
  const std::vector<certutil::Block> allBlocks = certutil::DecodePEM(all);
  for (const auto& b : allBlocks) FUZZ_CHECK(fuzz::oneOf(b, certBlocks), "a chosen block not in the certificates");
  const std::vector<certutil::Block> latestBlocks = certutil::DecodePEM(latest);
  FUZZ_CHECK(latestBlocks.size() <= 1, "more than the latest certificate");
  for (const auto& b : latestBlocks) FUZZ_CHECK(fuzz::oneOf(b, allBlocks), "the latest is not one of the matches");

  (void)certutil::X509KeyPair(certText, keyText);
  return 0;
}
