// The masked form of a URL text, which shows a password in it as "***", and
// the masking of such a password wherever a text quotes the URL (libcurl's
// error texts quote a proxy value as it was given).
//
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace varndb::http {

/// The URL text with the password of its user information replaced by
/// "***"; a text without a password is returned as it is. The authority is
/// what follows the first "//" (or the whole text) up to the next "/"; the
/// user information is what stands before its last "@", and the password
/// what follows the first ":" in it. A password with an unescaped "/" would
/// end that authority early, so when it holds no "@" but a ":", and an "@"
/// follows later, the password runs from that ":" to the last "@".
std::string MaskURL(std::string_view url);

/// Where the user information of the URL text lies, as MaskURL reads it:
/// [first, second), an empty span when there is none.
std::pair<size_t, size_t> UserInfoSpan(std::string_view url);

/// The text with every "%XX" (two hexadecimal digits) replaced by its byte;
/// a "%" without two such digits stays as it is.
std::string PercentDecode(std::string_view s);

/// The text with every quotation of the URL's password (after a ":", as the
/// URL has it, or percent-decoded) shown as "***", also one cut short at the
/// end of the text.
std::string MaskPasswordIn(std::string_view text, std::string_view url);

}  // namespace varndb::http
