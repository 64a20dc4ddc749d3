// Unicode-aware trimming and lower-casing of UTF-8 texts, as the configuration
// reader applies them to its lines, keys and values, and the comparison of
// texts without regard to letter case.
//
// Bytes that are not valid UTF-8 are left as they are: they are neither white
// space nor letters. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace varndb::conf {

/// True for the Unicode white-space characters (ASCII blank, tab, CR, LF, VT,
/// FF, and U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
/// U+205F, U+3000).
bool IsSpace(char32_t c);

/// The text without the white space at both ends.
std::string_view TrimSpace(std::string_view s);

/// The text with every letter in its Unicode lower-case form.
std::string ToLower(std::string_view s);

/// The character's simple case folding (Unicode's CaseFolding, statuses C
/// and S), or the character itself when it has none.
char32_t SimpleFold(char32_t c);

/// True when the texts are equal under simple case folding, character by
/// character; bytes that are not valid UTF-8 must be equal as they are.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace varndb::conf
