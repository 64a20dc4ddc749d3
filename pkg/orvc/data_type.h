// Field data types: how the text of one JSON value of a record becomes the
// FieldValue of its field, for each of the eight type names a field may carry.
//
// The types are stateless and the registry is built once, before any parse
// can start, and only read afterwards: any thread may use them at once.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/orvc/model.h"
#include "pkg/timeutil/time.h"

namespace varndb::orvc {

/// One field data type.
///
///   type       empty text      accepts                                  gives
///   boolean    false           "true" is true, any other text false     Bool
///   datetime   zero time, UTC  YYYY-MM-DD (midnight UTC),               Time
///                              YYYY-MM-DDThh:mm:ss.fff±hh:mm[:ss]
///   time       zero time       hh:mm:ss on 0000-01-01 UTC               Time
///   double     0               a decimal number                         Double
///   integer    0               [+-]digits in the 32-bit range           Int32
///   long       0               [+-]digits in the 64-bit range           Int64
///   string     ""              any text, cut to at most 255 bytes       Text
///   text       ""              any text, unchanged                      Text
///
/// A "string" text is cut at the last whole UTF-8 character within its first
/// 255 bytes; one whose bytes before the cut are not UTF-8 is cut at 255.
///
/// A "datetime" value is moved into the configured zone when there is one; a
/// value with an offset otherwise keeps that offset as its zone. Failures:
/// "invalid date: TEXT" and "invalid time: TEXT" for a text of the wrong
/// length, else the date-time or number parser's error.
class DataType {
 public:
  virtual ~DataType() = default;

  /// The type's name.
  virtual std::string_view Type() const = 0;

  /// Converts the text form of one JSON value; zone is the run's configured
  /// time zone, or none. The value has no meaning when the error is set.
  Result<FieldValue> convert(std::string_view text, const std::optional<timeutil::Zone>& zone) const {
    Result<FieldValue> r;
    r.err = ConvertInto(text, zone, r.value);
    return r;
  }

  /// The same conversion written into *out, whatever it held before (a text
  /// keeps its room), for a parser that fills the same records again and
  /// again. On an error *out holds no meaningful value.
  virtual Error ConvertInto(std::string_view text, const std::optional<timeutil::Zone>& zone,
                            FieldValue& out) const = 0;
};

/// The type registered under the name (letter case counts); the "string" type
/// for any other name, "date" and the empty name among them.
const DataType& DataTypeFor(std::string_view name);

}  // namespace varndb::orvc
