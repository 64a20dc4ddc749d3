// The export service's data model: its version, the schema versions it
// supports, the schema with its resources and fields, one record of a
// resource, the download paths that select part of a resource, and the two
// errors of the service's answers.
//
// These are plain values without locks. A Resource is copied into every job
// and parser and only read after decoding; an Object belongs to one task at a
// time (the parser until it hands the record over, then the consumer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/sqldb/value.h"
#include "pkg/timeutil/time.h"

namespace varndb::orvc {

/// The answer to the version request.
struct ServerVersion {
  std::string Version;  // "version"
};

/// One schema version that the service supports.
struct SchemaVersion {
  std::string Version;     // "version"
  std::string ReleasedAt;  // "releasedAt", exactly as received, never parsed
};

/// One column of a resource.
struct Field {
  std::string Name;  // "name": column name and the record key of its value
  std::string Type;  // "type": a field data type name; unknown names are kept
};

/// A text naming one capability of a resource ("date", "pagination", ...).
using Capability = std::string;

/// One downloadable resource of the schema.
struct Resource {
  std::string Version;                   // "version"
  std::string Name;                      // "name": the singular name
  std::string Table;                     // "table": the target table
  std::string Plural;                    // "plural": the URL segment
  std::int64_t Count = 0;                // "count": carried along only
  std::vector<Capability> Capabilities;  // "capabilities"
  std::vector<Field> Fields;             // "structure", in column order
  std::vector<std::string> KeyFields;    // "keys"

  /// True when the capability equals one of Capabilities byte for byte.
  bool Supports(std::string_view capability) const;
  /// True when the name equals one of KeyFields byte for byte.
  bool IsKeyField(std::string_view name) const;
  /// Index in Fields of the first field whose name is a key field, or -1.
  int GetFirstKeyFieldIndex() const;
};

/// The schema in force for one run.
struct Schema {
  std::string Version;
  std::vector<Resource> Resources;
};

/// One dynamically typed value of a record; records bind it directly as a
/// statement argument.
using FieldValue = sqldb::Value;

/// One record of a resource. Every field contributes either one value or one
/// error, so a record without errors has one value per field in field order;
/// a field that failed to convert leaves no value and the later ones move up.
struct Object {
  std::vector<FieldValue> Values;
  std::vector<Error> Errors;
};

/// The text that selects the part of a resource one download fetches: "data"
/// (the whole resource), a page, a cursor page, a day or a period.
using Path = std::string;

/// The page "offset...size"; "offset" alone for a size of 0.
Path Page(std::int64_t offset, std::int64_t size);
/// The cursor page "cursor/lastKey...size"; "lastKey" alone for a size of 0.
Path CursorPage(std::int64_t last_key, std::int64_t size);
/// The calendar date YYYY-MM-DD of the point in time in its own zone.
Path Day(const timeutil::Time& day);
/// "from...to", each date as Day gives it; neither ordered nor compared.
Path Period(const timeutil::Time& from, const timeutil::Time& to);

/// The error of an HTTP answer whose status the operation did not expect. Make
/// it with Error::Make<InvalidResponseError>(status, url, body) and read it
/// back with err.As<InvalidResponseError>().
class InvalidResponseError final : public ErrorDetail {
 public:
  InvalidResponseError(int status_code, std::string url, std::string body = {})
      : StatusCode(status_code), URL(std::move(url)), Body(std::move(body)) {}

  /// "invalid HTTP response: STATUS for url URL"; the body is not part of it.
  std::string Text() const override;

  int StatusCode;
  std::string URL;
  std::string Body;  // kept by the version request only
};

/// The fixed error of a schema request the service refuses with 412; compare
/// by identity: err == SchemaVersionNotSupported.
extern const Error SchemaVersionNotSupported;

}  // namespace varndb::orvc
