// Decoding of the export service's typed answers (version, schema versions,
// schema resources) from a stream of successive JSON values.
//
// An answer is a stream of JSON values, one per line or with any white space
// (or none) between them. Each value is an object or null and is decoded into
// one record:
//  - a key binds to the record's field whose JSON key equals it exactly, failing
//    that to the one that equals it without regard to letter case; keys are
//    taken in order, so of two keys that bind the same field the later wins;
//  - a key that binds no field is skipped, whatever its value;
//  - a missing key or a JSON null leaves the field as it was, and a whole value
//    that is null leaves the whole record as it was; a null inside a list gives
//    an empty element;
//  - a value of the wrong JSON kind (a text for "count", a number for "name", a
//    count that is not a whole number in the signed 64-bit range, a single text
//    where a list is expected, a list element that is not a text) fails.
// Any failure (malformed JSON, an answer that ends inside a value, a read
// error, a value that is not an object or null, a wrong kind) is the decoder's
// error; callers drop what was decoded so far.
//
// A ValueDecoder is used by one thread at a time; the functions are safe to
// call from any thread.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/io/reader.h"
#include "pkg/orvc/model.h"

namespace varndb::orvc {

/// Reads one JSON value after another from a stream and decodes each into a
/// typed record. The reader must outlive the decoder.
class ValueDecoder {
 public:
  explicit ValueDecoder(io::Reader& reader);
  ~ValueDecoder();
  ValueDecoder(const ValueDecoder&) = delete;
  ValueDecoder& operator=(const ValueDecoder&) = delete;

  /// Decodes the next value into *out, which keeps the fields the value does
  /// not carry. Gives false (and no error) at the clean end of the stream,
  /// where nothing but white space is left. After an error every further call
  /// gives the same error.
  Result<bool> Next(ServerVersion* out);
  Result<bool> Next(SchemaVersion* out);
  Result<bool> Next(Resource* out);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Decodes every value of the stream into one and the same record, so a later
/// value overwrites the fields whose keys it carries. An empty stream gives an
/// empty record. The version is as received, white space included.
Result<ServerVersion> DecodeServerVersion(io::Reader& reader);
Result<ServerVersion> DecodeServerVersion(std::string_view json);

/// Decodes each value of the stream into a fresh SchemaVersion, in the order
/// received; an empty stream gives an empty list.
Result<std::vector<SchemaVersion>> DecodeSchemaVersions(io::Reader& reader);
Result<std::vector<SchemaVersion>> DecodeSchemaVersions(std::string_view json);

/// Decodes each value of the stream (the schema answer, one resource per line)
/// into a fresh Resource, in the order received; a null value gives a resource
/// whose fields are all empty. An empty stream gives an empty list.
Result<std::vector<Resource>> DecodeResources(io::Reader& reader);
Result<std::vector<Resource>> DecodeResources(std::string_view json);

}  // namespace varndb::orvc
