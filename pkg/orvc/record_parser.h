// The record-stream parser: turns a resource's stream of JSON objects into
// Objects whose values follow the resource's fields, converted by each field's
// data type.
//
// The stream holds successive JSON values with optional white space between
// them (one object per line, or back to back). Each object is one record; a
// key names a field byte for byte, a later repeated key overwrites an earlier
// one, keys that name no field are ignored, and an absent key or a JSON null
// gives a null value. A top-level null gives a record whose values are all
// null. Numbers reach the conversion as their literal text, texts with their
// escapes decoded, true and false as "true" and "false", and a list or object
// as its compact JSON text (["a",1,{"b":null}]). A value its type cannot
// convert leaves no value; the record's Errors get
//   could not convert TEXT to TYPE (RESOURCE.FIELD#KIND): REASON
// where KIND is number, string, bool, array or object.
//
// The parse ends at the clean end of the stream (nothing but white space
// after the last value) or at its first decoder error: malformed JSON, a
// stream that ends inside a value, a read error, or a top-level value that is
// a list, number, text, true or false. The records before the error have been
// handed over.
//
// The parser runs on a thread of its own: records arrive in stream order, and
// the parser decodes the next ones while the consumer works on those taken.
// They pass in batches (the first of 32 records, each next one twice as large
// up to 1024 records; a batch closes early with its first record that starts
// 256 KiB or more of the stream after the batch's first one), and the parser
// waits while a finished batch has not been taken yet, so it runs at most
// about two batches ahead of the consumer.
//
// How to consume a parse:
//   auto result = ParseObjectStream(reader, zone, resource);
//   for (Object& obj : result.Objects()) { ... }  // every record, until closed
//   if (Error err = result.Wait()) { ... }        // the parse's error, if any
// A consumer that stops taking records early never blocks: Wait takes and
// drops the rest of the records and returns the error; destroying the
// ParseResult stops the parse after the record (or read) in progress. The
// reader must outlive the ParseResult and is read on the parser's thread
// until Wait returns or the ParseResult is destroyed; the parser never
// closes it.
//
// A ParseResult is used by one thread at a time. Several parses may run at
// once.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>

#include "pkg/errors/error.h"
#include "pkg/io/reader.h"
#include "pkg/orvc/model.h"
#include "pkg/timeutil/time.h"

namespace varndb::orvc {

namespace internal {
class ParseTask;
}

/// A step for each record, run on the parser's thread as soon as the record
/// is parsed and before the consumer takes it, with the parse's copy of the
/// resource: it may adapt the record's values and add to its Errors (after
/// the conversion errors). It runs while the consumer works on earlier
/// records, so it must be safe to call beside whatever the consumer does.
using RecordCheck = std::function<void(const Resource& resource, Object& record)>;

/// The handle of one record-stream parse.
class ParseResult {
 public:
  class ObjectRange;

  ParseResult(ParseResult&& other) noexcept;
  ParseResult& operator=(ParseResult&& other) noexcept;
  ~ParseResult();

  /// The records in stream order, for a range-for loop; each step parses the
  /// next record. The range ends when the parse has ended (the queue is closed).
  ObjectRange Objects();

  /// Takes the next record into *out; false once the parse has ended.
  bool Next(Object* out);

  /// The error the parse ended with: none after a clean end of the stream,
  /// else the decoder's error. Records not yet taken are parsed and dropped
  /// first, so the parse has always ended when Wait returns, and whatever the
  /// parser wrote (the reader's state too) is visible to the caller. Conversion
  /// errors inside records never make Wait fail.
  Error Wait();

 private:
  friend ParseResult ParseObjectStream(io::Reader& stream, std::optional<timeutil::Zone> zone,
                                       Resource resource, RecordCheck check);
  explicit ParseResult(std::unique_ptr<internal::ParseTask> task);

  std::unique_ptr<internal::ParseTask> task_;  // the running parse; null after a move
};

/// Starts a parse of the stream for the resource and returns its handle at
/// once, before anything is read. The zone, when given, is the one "datetime"
/// values are moved into. The resource is copied. The check, when given, is
/// run on every record.
ParseResult ParseObjectStream(io::Reader& stream, std::optional<timeutil::Zone> zone,
                              Resource resource, RecordCheck check = {});

/// An input range over the records of a parse.
class ParseResult::ObjectRange {
 public:
  class Iterator {
   public:
    using value_type = Object;
    using difference_type = std::ptrdiff_t;

    explicit Iterator(ParseResult* parse) : parse_(parse) { ++*this; }
    Object& operator*() { return current_; }
    Iterator& operator++() {
      if (!parse_->Next(&current_)) parse_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return parse_ == nullptr; }

   private:
    ParseResult* parse_;  // null once the parse has ended
    Object current_;
  };

  explicit ObjectRange(ParseResult* parse) : parse_(parse) {}
  Iterator begin() { return Iterator(parse_); }
  std::default_sentinel_t end() { return {}; }

 private:
  ParseResult* parse_;
};

inline ParseResult::ObjectRange ParseResult::Objects() { return ObjectRange(this); }

namespace internal {

/// The parse of ParseObjectStream on the calling thread, without the
/// hand-over, for the fuzz target (which compares thousands of parses a
/// second): `take` gets each record, checked, in stream order, as the
/// consumer of a ParseResult would. Returns the error the parse ended with,
/// as Wait does.
Error ParseObjectStreamHere(io::Reader& stream, std::optional<timeutil::Zone> zone, const Resource& resource,
                            const std::function<void(Object&)>& take, const RecordCheck& check = {});

}  // namespace internal

}  // namespace varndb::orvc
