// For tests: the SAX events of one JSON value written out as text, so that
// RapidJSON's parse of a value and ScanFlatObject's can be compared event by
// event.
#pragma once

#include <rapidjson/reader.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/orvc/json_stream.h"

namespace varndb::orvc::internal::testjson {

// Writes every event down; texts with their length, so that no two event
// sequences give the same log.
struct EventLog {
  void Reset() { log.clear(); }
  bool Null() { return Add("null"); }
  bool Bool(bool b) { return Add(b ? "true" : "false"); }
  // Numbers come as text with the flags of every parse; a number event
  // would be a difference in itself.
  bool Int(int) { return Add("int"); }
  bool Uint(unsigned) { return Add("uint"); }
  bool Int64(std::int64_t) { return Add("int64"); }
  bool Uint64(std::uint64_t) { return Add("uint64"); }
  bool Double(double) { return Add("double"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Text("num", s, n); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Text("str", s, n); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return Text("key", s, n); }
  bool StartObject() { return Add("{"); }
  bool EndObject(rapidjson::SizeType n) { return Add("}" + std::to_string(n)); }
  bool StartArray() { return Add("["); }
  bool EndArray(rapidjson::SizeType n) { return Add("]" + std::to_string(n)); }

  bool Add(const std::string& event) {
    log += event;
    log += ';';
    return true;
  }
  bool Text(const char* kind, const char* s, rapidjson::SizeType n) {
    return Add(std::string(kind) + ":" + std::to_string(n) + ":" + std::string(s, n));
  }

  std::string log;
};

// One parse of the value at the front of a text: whether it was taken, how
// many bytes it took, and its events.
struct Parsed {
  bool taken = false;
  size_t length = 0;
  std::string events;
};

// A copy of the value with the NUL and the slack that the read buffer gives
// its front (RapidJSON's SIMD scans read past the NUL too).
inline std::string Padded(std::string_view value) {
  std::string text(value);
  text.append(kScanSlack + 1, '\0');
  return text;
}

// RapidJSON's parse, with the flags and the stream type of JSONValues.
inline Parsed ByRapidJSON(std::string_view value) {
  const std::string text = Padded(value);
  rapidjson::StringStream stream(text.c_str());
  rapidjson::Reader reader;
  EventLog log;
  const bool ok = !reader.Parse<kJSONFlags>(stream, log).IsError();
  return {ok, ok ? stream.Tell() : 0, log.log};
}

// ScanFlatObject's.
inline Parsed ByScan(std::string_view value) {
  const std::string text = Padded(value);
  EventLog log;
  std::string scratch;
  const size_t n = ScanFlatObject(text.c_str(), log, scratch);
  return {n != 0, n, log.log};
}

// Empty when the scan leaves the value to RapidJSON or gives what RapidJSON
// gives; otherwise what differs.
inline std::string ScanDiffers(std::string_view value) {
  const Parsed scan = ByScan(value);
  if (!scan.taken) return {};
  const Parsed rj = ByRapidJSON(value);
  if (!rj.taken) return "the scan took a value RapidJSON refuses";
  if (rj.length != scan.length)
    return "length " + std::to_string(scan.length) + " against RapidJSON's " + std::to_string(rj.length);
  if (rj.events != scan.events) return "events " + scan.events + " against RapidJSON's " + rj.events;
  return {};
}

}  // namespace varndb::orvc::internal::testjson
