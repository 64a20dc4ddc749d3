// The record-stream parser: the input is the stream. It is parsed three
// times, from one read of the whole text, one byte per read and reads of
// random sizes; every parse must give the same records (values and
// conversion errors) and end with the same error. And each value that the
// parser's own scan of plain records takes must give the events RapidJSON
// gives for it.
//
// The parses run on the fuzzer's thread (ParseObjectStreamHere), but for the
// whole read of one input in 16, which goes through the hand-over thread.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/orvc/record_parser.h"
#include "pkg/orvc/test_json_events.h"
#include "pkg/sqldb/value.h"
#include "pkg/timeutil/time.h"
#include "testing/fuzz/fuzz.h"

namespace varndb::fuzz {
namespace {

// One field of each type the parser knows, one of a name it reads as
// "string", and one of the empty type name.
orvc::Resource fuzzResource() {
  orvc::Resource r;
  r.Name = "fuzz";
  r.Fields = {{"b", "boolean"}, {"dt", "datetime"}, {"t", "time"},  {"d", "double"},
              {"i", "integer"}, {"l", "long"},      {"s", "string"}, {"x", "text"},
              {"day", "date"},  {"u", ""}};
  return r;
}

// A record in a form that compares whole: each value's kind and text form
// (a time with its offset and zone abbreviation), each error's text.
std::string describe(const orvc::Object& obj) {
  std::string out;
  for (const auto& v : obj.Values) {
    out += std::to_string(static_cast<int>(v.Kind())) + ":" + sqldb::String(v);
    if (v.Kind() == sqldb::ValueKind::Double && std::signbit(v.AsDouble())) out += "(-)";
    if (v.Kind() == sqldb::ValueKind::Time) out += "@" + v.AsTime().Location().Name();
    out += '\x1f';
  }
  for (const auto& e : obj.Errors) out += "error:" + e.Text() + '\x1f';
  return out;
}

struct Parsed {
  std::vector<std::string> records;
  bool failed = false;
  std::string err;
};

const orvc::Resource& resource() {
  static const orvc::Resource r = fuzzResource();
  return r;
}

void ended(Parsed& out, const Error& err) {
  out.failed = static_cast<bool>(err);
  out.err = err.Text();
}

// Through the hand-over thread, as the tool parses.
Parsed parseThreaded(io::Reader& r, const std::optional<timeutil::Zone>& zone) {
  Parsed out;
  orvc::ParseResult result = orvc::ParseObjectStream(r, zone, resource());
  for (orvc::Object& obj : result.Objects()) out.records.push_back(describe(obj));
  ended(out, result.Wait());
  return out;
}

// On this thread.
Parsed parseHere(io::Reader& r, const std::optional<timeutil::Zone>& zone) {
  Parsed out;
  ended(out, orvc::internal::ParseObjectStreamHere(r, zone, resource(),
                                                  [&](orvc::Object& obj) { out.records.push_back(describe(obj)); }));
  return out;
}

void same(const Parsed& a, const Parsed& b, const char* how) {
  FUZZ_CHECK(a.records.size() == b.records.size(),
             std::string("record count differs with ") + how + ": " + std::to_string(a.records.size()) +
                 " against " + std::to_string(b.records.size()) + " (errors: " + a.err + " / " + b.err + ")");
  for (size_t i = 0; i < a.records.size(); ++i) {
    FUZZ_CHECK(a.records[i] == b.records[i], std::string("record differs with ") + how + ": " +
                                                 a.records[i] + " against " + b.records[i]);
  }
  FUZZ_CHECK(a.failed == b.failed && a.err == b.err,
             std::string("parse error differs with ") + how + ": \"" + a.err + "\" against \"" + b.err + "\"");
}

// Every value of the text, one after another as RapidJSON finds them, up to
// the first it refuses.
void scanAgrees(std::string_view text) {
  size_t at = 0;
  for (;;) {
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string_view::npos || text[at] == '\0') return;
    const std::string_view value = text.substr(at);
    const std::string differs = orvc::internal::testjson::ScanDiffers(value);
    FUZZ_CHECK(differs.empty(), "the scan differs at offset " + std::to_string(at) + ": " + differs);
    const orvc::internal::testjson::Parsed rj = orvc::internal::testjson::ByRapidJSON(value);
    if (!rj.taken) return;
    at += rj.length;
  }
}

}  // namespace
}  // namespace varndb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varndb;
  const std::string_view text = fuzz::AsText(data, size);
  const std::uint64_t seed = fuzz::Hash(text);
  std::optional<timeutil::Zone> zone;
  if (seed % 3 == 1) zone = timeutil::Zone::Fixed("", 3600);
  if (seed % 3 == 2) zone = timeutil::LoadZone("Europe/Amsterdam").value;

  // Under the sanitizers a thread costs more than a whole parse.
  bool threaded = seed % 16 == 0;
  fuzz::ReadEveryWay(
      text,
      [&](io::Reader& r) {
        return std::exchange(threaded, false) ? fuzz::parseThreaded(r, zone) : fuzz::parseHere(r, zone);
      },
      fuzz::same);
  fuzz::scanAgrees(text);
  return 0;
}
