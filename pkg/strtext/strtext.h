// Byte counts and plural words as the tool's output writes them. Pure
// functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varndb::strtext {

/// A byte count (or rate) in steps of 1024: "%d B" below 1024, else "%.2f KB",
/// "%.2f MB" or "%.2f GB"; the unit is chosen before rounding, and negative
/// counts print as bytes.
std::string Bytes(std::int64_t n);

/// The singular word when n is exactly 1, else the plural word; the word alone.
std::string Pluralize(std::int64_t n, std::string_view singular, std::string_view plural);

}  // namespace varndb::strtext
