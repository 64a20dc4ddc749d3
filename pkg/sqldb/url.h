// URL query decoding for connection strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace varndb::sqldb {

/// Decodes %XX escapes and "+" (a blank). A malformed escape is an error that
/// does not quote the text.
Result<std::string> QueryUnescape(std::string_view s);

/// Decodes %XX escapes only ("+" stays a "+"), as in the path of a URL. A
/// malformed escape is an error that does not quote the text.
Result<std::string> PathUnescape(std::string_view s);

/// Splits "a=1&b=2" into decoded pairs, in order; an empty part is skipped and
/// a part without "=" has an empty value.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view q);

}  // namespace varndb::sqldb
