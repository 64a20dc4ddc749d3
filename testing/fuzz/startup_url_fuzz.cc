// The URL and proxy checks of start-up: the input is the proxy setting.
//
// The password of a URL text is what follows the first ":" of its user
// information (the authority's part before its last "@"; the authority
// follows the first "//", or starts the text, and ends at the next "/").
// Its masked form must not depend on the password (with another password it
// reads the same) and masks again to itself. The proxy check's error must
// not quote any part of the password, and the settings' log line shows the
// masked form.
#include <cstdint>
#include <sstream>
#include <string>

#include "cmd/varndb/startup.h"
#include "pkg/conf/config.h"
#include "pkg/log/log.h"
#include "testing/fuzz/fuzz.h"

namespace varndb::fuzz {
namespace {

// Where the password lies in the text: [begin, end), empty when there is none.
std::pair<size_t, size_t> passwordSpan(std::string_view url) {
  const size_t slashes = url.find("//");
  const size_t begin = slashes == std::string_view::npos ? 0 : slashes + 2;
  const size_t end = std::min(url.find('/', begin), url.size());
  const std::string_view authority = url.substr(begin, end - begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {0, 0};
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {0, 0};
  return {begin + colon + 1, begin + at};
}

// A piece of the password that no fixed wording of an error could hold by
// chance: one with a byte other than a letter, a blank, ":", "/", a quote or
// a backslash.
bool telling(std::string_view piece) {
  for (char c : piece) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view(" :/'\"\\").find(c) != std::string_view::npos;
    if (!plain) return true;
  }
  return false;
}

// A quote in a piece may be one that the error puts around a fragment it
// names (invalid URL escape "%~~"): no leak when the piece's other bytes
// stand outside the password.
bool quotedElsewhere(std::string_view piece, std::string_view outside) {
  if (piece.find('"') == std::string_view::npos) return false;
  std::string rest;
  for (char c : piece)
    if (c != '"') rest += c;
  return outside.find(rest) != std::string_view::npos;
}

}  // namespace
}  // namespace varndb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varndb;
  const std::string url(fuzz::AsText(data, size));
  const std::string masked = maskURL(url);
  FUZZ_CHECK(maskURL(masked) == masked, "masking twice changes the text: " + masked);
  const Error err = parseURL(url);

  const auto [begin, end] = fuzz::passwordSpan(url);
  if (begin < end) {
    const std::string_view password = std::string_view(url).substr(begin, end - begin);
    const std::string other = url.substr(0, begin) + "p" + url.substr(end);
    FUZZ_CHECK(maskURL(other) == masked, "the masked form shows the password: " + masked);
    if (err) {
      // The error opens with the masked value it names; the password must not
      // show in what follows it. Pieces that straddle the two (a quote and a
      // colon after the value's last bytes), or a quoted fragment of the rest
      // of the text and its quote, are no leak.
      const std::string context = quote(masked);
      const std::string text = err.Text();
      std::string_view reason = text;
      if (reason.starts_with("parse " + context + ": ")) reason.remove_prefix(context.size() + 8);
      for (size_t i = 0; i + 3 <= password.size(); ++i) {
        const std::string_view piece = password.substr(i, 3);
        if (!fuzz::telling(piece) || other.find(piece) != std::string::npos ||
            context.find(piece) != std::string::npos || fuzz::quotedElsewhere(piece, other)) {
          continue;
        }
        FUZZ_CHECK(reason.find(piece) == std::string_view::npos,
                   "the proxy check's error shows part of the password: " + err.Text());
      }
    }
  }

  conf::Config settings;
  settings.Set("varndb:proxy", url);
  std::ostringstream out;
  {
    log::Capture capture(out);
    logConfigFiltered(settings, "varndb:");
  }
  FUZZ_CHECK(out.str().find(" varndb:proxy: " + masked + "\n") != std::string::npos,
             "the settings' log does not show the masked proxy: " + out.str());
  return 0;
}
