// UTF-8 decoding for the texts that values carry: what a driver needs to
// convert a text, and what a text's cut needs to keep characters whole.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string_view>

namespace varndb::sqldb {

/// Decodes the character that starts at s[pos] into *out and returns its
/// length in bytes; 0 when the bytes there are not a valid, shortest-form
/// UTF-8 sequence of a Unicode scalar value (a surrogate is not one), or pos
/// is at the end.
std::size_t DecodeUTF8(std::string_view s, std::size_t pos, char32_t* out);

}  // namespace varndb::sqldb
