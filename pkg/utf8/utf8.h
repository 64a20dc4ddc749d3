// UTF-8 decoding: one character at a time, strictly (shortest forms of
// Unicode scalar values only), for the code that converts, cuts or folds
// texts; and the encoding of one code point.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varndb::utf8 {

/// Decodes the character that starts at s[pos] into *out and returns its
/// length in bytes; 0 when the bytes there are not a valid, shortest-form
/// UTF-8 sequence of a Unicode scalar value (a surrogate is not one), or pos
/// is at the end.
std::size_t Decode(std::string_view s, std::size_t pos, char32_t* out);

/// Appends the UTF-8 form of a code point (up to 0x10FFFF; a surrogate is
/// written as its three bytes, as a JSON decoder writes a lone one).
void Append(char32_t c, std::string& out);

}  // namespace varndb::utf8
