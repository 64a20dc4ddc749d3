#include "pkg/orvc/json_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/orvc/test_json_events.h"

namespace varndb::orvc::internal {
namespace {

// Counts every event it is given, parses run again included, and keeps the
// texts of the last run's numbers.
struct CountingHandler {
  explicit CountingHandler(JSONValues& values) : values(values) {}

  void Reset() { numbers.clear(); }
  bool Null() { return Event(); }
  bool Bool(bool) { return Event(); }
  bool Int(int) { return Event(); }
  bool Uint(unsigned) { return Event(); }
  bool Int64(std::int64_t) { return Event(); }
  bool Uint64(std::uint64_t) { return Event(); }
  bool Double(double) { return Event(); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    numbers.emplace_back(s, n);
    return Event();
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    if (values.StringWasNumber()) return RawNumber(s, n, copy);
    return Event();
  }
  bool Key(const char*, rapidjson::SizeType, bool) { return Event(); }
  bool StartObject() { return Event(); }
  bool EndObject(rapidjson::SizeType) { return Event(); }
  bool StartArray() { return Event(); }
  bool EndArray(rapidjson::SizeType) { return Event(); }

  bool Event() {
    ++events;
    return true;
  }

  JSONValues& values;
  long events = 0;
  std::vector<std::string> numbers;
};

// Numbers beyond the double range cost the same as others: a value is parsed
// again at most a fixed number of times, however many such numbers it holds.
TEST(JSONValuesTest, NumbersBeyondTheDoubleRangeCostLinearWork) {
  constexpr int kNumbers = 2000;
  std::string json = "[";
  for (int i = 0; i < kNumbers; ++i) json += (i % 2 ? "1e400," : "-" + std::string(400, '9') + ",");
  json += "0]";
  io::MemoryReader reader(json);
  JSONValues values(reader);
  CountingHandler handler(values);
  ASSERT_EQ(values.Next(handler), JSONValues::Status::Value) << values.Err().Text();
  ASSERT_EQ(handler.numbers.size(), size_t{kNumbers + 1});
  EXPECT_EQ(handler.numbers[1], "1e400");
  EXPECT_EQ(handler.numbers[0], "-" + std::string(400, '9'));
  // One event for each element and two for the list, in at most three runs.
  EXPECT_LE(handler.events, 3 * (kNumbers + 3));
  EXPECT_EQ(values.Next(handler), JSONValues::Status::End);
}


// The scan of plain records gives RapidJSON's events and length exactly, and
// leaves everything else to RapidJSON.
TEST(ScanFlatObjectTest, TakesPlainRecordsAsRapidJSONParsesThem) {
  const std::string digits200(200, '7');
  const std::string taken[] = {
      "{}",
      "{ \t\r\n}",
      R"({"a":1})",
      R"({"id":-0.5,"s":"x","t":true,"f":false,"n":null,"z":0,"m":-0,"d":10.25})",
      " {\n\"a\" :\t1 ,\r\"b\" : \"\" } ",
      R"({"a":1} {"b":2})",                    // only the first value
      R"({"a":1}x)",                           // what follows is not the scan's business
      "{\"caf\xC3\xA9\":\"\xE2\x82\xAC \xFF\x7F\"}",  // bytes above 0x7F pass as they are
      R"({"":""})",
      R"({"a\"b":"x\\y\/z\b\f\n\r\t","c":"\"","d":"\\"})",
      R"({"a":"long text that takes more than one load of sixteen bytes, then \"an escape\" and more"})",
      R"({"a":1,"a":2})",                      // a repeated key is the handler's business
      R"({"\u0041\u00e9\u20AC\ud83d\ude00":"\u0000|\udc00|\uFFFF|\u007f\u0080\u07ff\u0800"})",
      R"({"a":1e5,"b":1E+5,"c":-1.5e-3,"d":0E0,"e":9.99e99,"f":2e-07})",
      "{\"big\":" + digits200 + "e99,\"frac\":0." + digits200 + digits200 + "}",
  };
  for (const std::string& text : taken) {
    // The cases start with the value (JSONValues skips the white space before it).
    const std::string value = text.substr(text.find_first_not_of(" \t\r\n"));
    SCOPED_TRACE(value);
    EXPECT_TRUE(testjson::ByScan(value).taken);
    EXPECT_EQ(testjson::ScanDiffers(value), "");
  }

  const std::string left[] = {
      "[1]", R"("x")", "1", "null",
      R"({"a":{"b":1}})", R"({"a":[1]})",                            // nested values
      R"({"a":"\x"})", R"({"a":"\)", R"({"a":"\u00g0"})", R"({"a":"\u00"})",  // bad escapes
      R"({"a":"\ud800"})", R"({"a":"\ud800x"})", R"({"a":"\ud800\u0041"})",     // a high half alone
      R"({"a":1e})", R"({"a":1e+})", R"({"a":1E-x})", R"({"a":1e100})",  // exponents
      R"({"a":1e-100})", R"({"a":1.5e005})",
      R"({"a":01})", R"({"a":1.})", R"({"a":-})", R"({"a":.5})", R"({"a":+1})",
      R"({"a":NaN})", R"({"a":tru})", R"({"a":nul})", R"({"a":falsey})", R"({"a":truex})",
      R"({"a":1,})", R"({,})", R"({"a" 1})", R"({"a":1 "b":2})", R"({a:1})", R"({"a":})",
      R"({"a":1)", R"({"a":"x)", R"({"a)", "{",                    // cut short
      "{\"a\":\"x\x01y\"}", "{\"a\":\"x\x1Fy\"}", "{\"a\x1A\":1}",  // control bytes
      "{\"a\":1,\x1A\"b\":2}", "{\"a\":\v1}",                       // no white space of JSON
      "{\"big\":" + digits200 + "1}",                               // too many digits to judge at a glance
  };
  for (const std::string& value : left) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(testjson::ByScan(value).taken);
  }
}

// Through JSONValues: records the scan takes and records it leaves to
// RapidJSON (a nested list), mixed in one stream, come out alike, and values
// cut by the end of what was read are read on and parsed whole.
TEST(ScanFlatObjectTest, StreamsGiveTheSameRecordsWhoeverParsesThem) {
  constexpr int kRecords = 20000;
  auto nested = [](int i) { return i % 50 == 0; };
  std::string stream;
  for (int i = 0; i < kRecords; ++i) {
    stream += R"({"n":)" + std::to_string(i) + (i % 2 ? R"(,"s":"a\nb")" : R"(,"s":"a\u000ab")") +
              (nested(i) ? R"(,"l":[1]})" : "}") + "\n";
  }
  struct Reads : io::Reader {
    explicit Reads(const std::string& s) : s(s) {}
    Result<size_t> Read(std::span<char> buf) override {
      const size_t n = std::min({buf.size(), s.size() - at, size_t{4093}});
      std::memcpy(buf.data(), s.data() + at, n);
      at += n;
      return {n, {}};
    }
    const std::string& s;
    size_t at = 0;
  } reader(stream);
  JSONValues values(reader);
  testjson::EventLog log;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(values.Next(log), JSONValues::Status::Value) << i << ": " << values.Err().Text();
    const std::string n = std::to_string(i);
    const std::string want = "{;key:1:n;num:" + std::to_string(n.size()) + ":" + n + ";key:1:s;str:3:a\nb;" +
                             (nested(i) ? "key:1:l;[;num:1:1;]1;}3;" : "}2;");
    ASSERT_EQ(log.log, want) << i;
  }
  EXPECT_EQ(values.Next(log), JSONValues::Status::End);
}

}  // namespace
}  // namespace varndb::orvc::internal
