// Internal to pkg/orvc: the number parsers behind the "integer", "long" and
// "double" field types and the "count" of a resource. Pure functions; any
// thread may call them.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/error.h"

namespace varndb::orvc::internal {

// An optional "+" or "-" followed by decimal digits only, within [min, max].
// Errors: `parsing "TEXT": invalid syntax` and `parsing "TEXT": value out of range`.
Result<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max);

// A decimal number with optional sign, fraction and exponent (also "inf",
// "infinity" and "nan" in any case) as the nearest double; a result that
// underflows gives zero or the nearest subnormal, one beyond the double range fails
// with `parsing "TEXT": value out of range`.
Result<double> ParseDouble(std::string_view text);

}  // namespace varndb::orvc::internal
