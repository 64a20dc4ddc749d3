#include "pkg/orvc/json_stream.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace varndb::orvc::internal
