/*
 * Locates a URL's password by character offsets and masks it, either in the URL itself or wherever
 * another text quotes it. UserInfoSpan finds the user information, passwordOf narrows it to what
 * follows its first ':', and MaskURL splices "***" over that span. MaskPasswordIn instead takes
 * the password's text and hands it to maskAfterColon, first as written and then percent-decoded.
 */
#include "pkg/http/mask.h"

#include <algorithm>
#include <optional>

namespace varndb::http {
namespace {

// Where the password lies in the URL text, [first, second); none when the
// text has none.
std::optional<std::pair<size_t, size_t>> passwordOf(std::string_view url) {
  const auto [begin, end] = UserInfoSpan(url);
  const size_t colon = url.substr(begin, end - begin).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(begin + colon + 1, end);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shows the secret as "***" wherever the text has it after a ":", and also a
// beginning of it after a ":" at the very end of the text (a text cut short).
void maskAfterColon(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  const std::string needle = ":" + std::string(secret);
  // Resuming at pos + 4 skips the ":***" just written, so a replacement is never matched again.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 4)) {
    text.replace(pos + 1, secret.size(), "***");
  }
  // Tries prefixes from one character short of the whole secret down to one character, longest
  // first; for a text ending ":ge%2" and the secret "ge%23heim", n = 4 matches.
  for (size_t n = std::min(secret.size() - 1, text.size()); n > 0; --n) {
    if (n + 1 > text.size()) continue;
    const size_t pos = text.size() - n - 1;
    if (text[pos] == ':' && std::string_view(text).substr(pos + 1) == secret.substr(0, n)) {
      text.replace(pos + 1, n, "***");
      return;
    }
  }
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // i + 2 < size keeps both digits inside the text; "%23" gives 2*16+3 = 35, which is '#'.
    const int hi = s[i] == '%' && i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::pair<size_t, size_t> UserInfoSpan(std::string_view url) {
  const size_t slashes = url.find("//");
  const size_t begin = slashes == std::string_view::npos ? 0 : slashes + 2;
  const size_t end = std::min(url.find('/', begin), url.size());
  const std::string_view authority = url.substr(begin, end - begin);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    return {begin, begin + at};
  }
  const size_t at = url.rfind('@');
  if (authority.find(':') == std::string_view::npos || at == std::string_view::npos || at < end) {
    return {begin, begin};
  }
  return {begin, at};
}

std::string MaskURL(std::string_view url) {
  const auto pw = passwordOf(url);
  if (!pw) return std::string(url);
  return std::string(url.substr(0, pw->first)) + "***" + std::string(url.substr(pw->second));
}

std::string MaskPasswordIn(std::string_view text, std::string_view url) {
  std::string out(text);
  const auto pw = passwordOf(url);
  if (!pw) return out;
  const std::string_view secret = url.substr(pw->first, pw->second - pw->first);
  maskAfterColon(out, secret);
  if (const std::string decoded = PercentDecode(secret); decoded != secret) {
    maskAfterColon(out, decoded);
  }
  return out;
}

}  // namespace varndb::http
