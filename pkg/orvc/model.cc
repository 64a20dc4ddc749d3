/*
 * Implements the model's lookups, path builders and service errors. Resource membership tests scan
 * their vectors in order with exact byte comparison. The path functions turn offsets, keys and
 * dates into the selector text of one download.
 */
#include "pkg/orvc/model.h"

#include <fmt/format.h>

#include <algorithm>

namespace varndb::orvc {

bool Resource::Supports(std::string_view capability) const {
  return std::find(Capabilities.begin(), Capabilities.end(), capability) != Capabilities.end();
}

bool Resource::IsKeyField(std::string_view name) const {
  return std::find(KeyFields.begin(), KeyFields.end(), name) != KeyFields.end();
}

// Walks Fields in column order, so field order decides and KeyFields order does not: keys
// {"c","b"} over fields a, b, c give 1.
int Resource::GetFirstKeyFieldIndex() const {
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (IsKeyField(Fields[i].Name)) return static_cast<int>(i);
  }
  return -1;
}

Path Page(std::int64_t offset, std::int64_t size) {
  if (size == 0) return fmt::format("{}", offset);
  return fmt::format("{}...{}", offset, size);
}

Path CursorPage(std::int64_t last_key, std::int64_t size) {
  if (size == 0) return fmt::format("{}", last_key);
  return fmt::format("cursor/{}...{}", last_key, size);
}

Path Day(const timeutil::Time& day) { return day.FormatDate(); }

Path Period(const timeutil::Time& from, const timeutil::Time& to) {
  return from.FormatDate() + "..." + to.FormatDate();
}

std::string InvalidResponseError::Text() const {
  return fmt::format("invalid HTTP response: {} for url {}", StatusCode, URL);
}

const Error SchemaVersionNotSupported =
    Error::New("the requested schema version is not supported");

}  // namespace varndb::orvc
