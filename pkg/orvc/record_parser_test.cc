#include "pkg/orvc/record_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varndb::orvc {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;

// A reader that gives at most `chunk` bytes per call, counts the calls, and
// ends with `fail` (or the clean end) once the data is read.
class ChunkReader final : public io::Reader {
 public:
  ChunkReader(std::string_view data, size_t chunk, Error fail = {})
      : data_(data), chunk_(chunk), fail_(fail) {}
  Result<size_t> Read(std::span<char> buf) override {
    ++calls;
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, n == 0 ? fail_ : Error()};
  }
  int calls = 0;

 private:
  std::string_view data_;
  size_t chunk_;
  size_t pos_ = 0;
  Error fail_;
};

struct Parsed {
  std::vector<Object> objects;
  Error err;
};

Parsed ParseAll(io::Reader& r, const Resource& resource, std::optional<timeutil::Zone> zone = {}) {
  Parsed out;
  ParseResult result = ParseObjectStream(r, zone, resource);
  for (Object& obj : result.Objects()) out.objects.push_back(std::move(obj));
  out.err = result.Wait();
  return out;
}

Parsed ParseAll(std::string_view data, const Resource& resource,
                std::optional<timeutil::Zone> zone = {}) {
  io::MemoryReader r(data);
  return ParseAll(r, resource, zone);
}

Resource MakeResource(std::vector<Field> fields) {
  Resource r;
  r.Name = "client";
  r.Fields = std::move(fields);
  return r;
}

// The values of a record as their text forms.
std::vector<std::string> Texts(const Object& obj) {
  std::vector<std::string> out;
  for (const FieldValue& v : obj.Values) out.push_back(sqldb::String(v));
  return out;
}

using Strings = std::vector<std::string>;

TEST(RecordParserTest, KeysBindFieldsByExactName) {
  const Resource r = MakeResource({{"id", "long"}, {"name", "string"}, {"ok", "boolean"},
                                   {"born", "datetime"}, {"extra", "text"}});
  const auto [objects, err] = ParseAll(
      R"({"id":1,"name":"a","ok":true,"born":"2024-01-31","extra":[1,"x\"y",{"k":null,"l":[]},true]})"
      "\n"
      R"({"ok":"true","ID":2,"unknown":{"deep":[1,2]},"name":null,"extra":{"a":{"b":"\n"}}})"
      "\n"
      R"({"id":1,"id":3,"name":"b","name":null,"ok":false,"extra":"plain"})"
      "\n",
      r);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(Texts(objects[0]), (Strings{"1", "a", "true", "2024-01-31 00:00:00 +0000 UTC",
                                        R"([1,"x\"y",{"k":null,"l":[]},true])"}));
  EXPECT_EQ(Texts(objects[1]), (Strings{"<nil>", "<nil>", "true", "<nil>", R"({"a":{"b":"\n"}})"}));
  EXPECT_EQ(Texts(objects[2]), (Strings{"3", "<nil>", "false", "<nil>", "plain"}));
  EXPECT_EQ(objects[0].Values[0].Kind(), sqldb::ValueKind::Int64);
  for (const Object& obj : objects) EXPECT_TRUE(obj.Errors.empty());
}

TEST(RecordParserTest, FailedConversionLeavesNoValue) {
  const Resource r = MakeResource({{"a", "integer"}, {"born", "datetime"}, {"c", "string"}});
  const auto [objects, err] =
      ParseAll(R"({"a":7,"born":"31-01-2024 10:00","c":1.50} {"a":[1],"born":true,"c":{}})", r);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(Texts(objects[0]), (Strings{"7", "1.50"}));
  ASSERT_EQ(objects[0].Errors.size(), 1u);
  EXPECT_EQ(objects[0].Errors[0].Text(),
            "could not convert 31-01-2024 10:00 to datetime (client.born#string): "
            "invalid date: 31-01-2024 10:00");
  EXPECT_EQ(Texts(objects[1]), (Strings{"{}"}));
  ASSERT_EQ(objects[1].Errors.size(), 2u);
  EXPECT_EQ(objects[1].Errors[0].Text(),
            "could not convert [1] to integer (client.a#array): parsing \"[1]\": invalid syntax");
  EXPECT_EQ(objects[1].Errors[1].Text(),
            "could not convert true to datetime (client.born#bool): invalid date: true");
}

TEST(RecordParserTest, ZoneAndRepeatedFieldNames) {
  // Two fields of one name both take the key's value, each by its own type.
  const Resource r = MakeResource({{"at", "datetime"}, {"at", "text"}, {"n", "double"}});
  const auto [objects, err] =
      ParseAll(R"({"at":"2024-01-31T13:05:09.123+00:00","n":1e3})", r, timeutil::Zone::Fixed("", 3600));
  ASSERT_FALSE(err);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(Texts(objects[0]),
            (Strings{"2024-01-31 14:05:09.123 +0100 +0100", "2024-01-31T13:05:09.123+00:00", "1000"}));
}

TEST(RecordParserTest, StreamEndings) {
  const Resource r = MakeResource({{"a", "long"}, {"b", "text"}});
  const std::string deep_value = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_record = "{\"x\":" + deep_value + "}\n{\"a\":1}";
  const struct {
    std::string data;
    size_t records;
    const char* err;  // a part of the error's text, or null for a clean end
  } cases[] = {
      {"", 0, nullptr},
      {" \n\t\r\n", 0, nullptr},
      {"{}{\"a\":1}\n\n{ }  ", 3, nullptr},
      {"{}\nnull\n", 2, nullptr},
      {"{}\n[{\"a\":1}]", 1, "invalid record at offset 3: a JSON array where an object was expected"},
      {"{}\n5", 1, "a JSON number where an object was expected"},
      {"{}\n\"x\"", 1, "a JSON string where an object was expected"},
      {"{}\ntrue", 1, "a JSON bool where an object was expected"},
      {"{}\n{\"a\":1", 1, "unexpected end of input"},
      {"{}\n{\"a\":", 1, "unexpected end of input"},
      {"{}\n{\"a\":1,}", 1, "invalid JSON at offset 10"},
      {"{}\n{\"a\":01}", 1, "invalid JSON at offset"},
      {"{}\n{\"a\":\"x\0y\"}"s, 1, "invalid JSON"},
      {"{}\n\0{}"s, 1, "unexpected NUL byte"},
      {"{}\n}", 1, "invalid JSON at offset 3"},
      {deep_record, 2, nullptr},
      {"{}" + std::string(100000, '['), 1, "invalid"},
      {"{}" + deep_value, 1, "a JSON array where an object was expected"},
      {"{\"a\":1}\n{\"x\":" + std::string(100000, '{'), 1, "invalid JSON"},
  };
  for (const auto& c : cases) {
    const std::string label = c.data.substr(0, 30);
    const auto [objects, err] = ParseAll(c.data, r);
    EXPECT_EQ(objects.size(), c.records) << label;
    if (c.err) {
      EXPECT_THAT(err.Text(), HasSubstr(c.err)) << label;
    } else {
      EXPECT_FALSE(err) << label << ": " << err.Text();
    }
  }
}

TEST(RecordParserTest, NestedValueTextSurvivesDeepNesting) {
  const Resource r = MakeResource({{"x", "text"}});
  const std::string deep = std::string(100000, '[') + "1" + std::string(100000, ']');
  const auto [objects, err] = ParseAll("{\"x\":" + deep + "}", r);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].Values[0].AsText(), deep);
}

TEST(RecordParserTest, BytesPassThrough) {
  const Resource r = MakeResource({{"s", "text"}, {"t", "string"}});
  const std::string bad_utf8 = "\xFF\xFE\xC3(";
  const auto [objects, err] =
      ParseAll("{\"s\":\"" + bad_utf8 + "\",\"t\":\"\\u0000a\\u00e9\"}", r);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].Values[0].AsText(), bad_utf8);
  EXPECT_EQ(objects[0].Values[1].AsText(), "\0a\xC3\xA9"s);
}

TEST(RecordParserTest, HugeText) {
  const Resource r = MakeResource({{"s", "string"}});
  std::string data = "{\"s\":\"" + std::string(100 << 20, 'x') + "\"}\n{\"s\":\"y\"}";
  const auto [objects, err] = ParseAll(data, r);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].Values[0].AsText(), std::string(255, 'x'));
  EXPECT_EQ(objects[1].Values[0].AsText(), "y");
}

TEST(RecordParserTest, AnyReaderWorks) {
  // Over 1 MB of records of varying length, so that values of every kind
  // straddle the places where the parser's buffer ends and is read on.
  const Resource r = MakeResource({{"a", "long"}, {"b", "string"}, {"c", "text"}, {"d", "double"}});
  std::string data;
  std::vector<Strings> want;
  for (int i = 0; i < 20000; ++i) {
    const std::string pad(static_cast<size_t>(i % 37), 'p');
    data += "{\"a\":" + std::to_string(i) + ",\"b\":\"v" + pad + "\\u00e9\",\"c\":[" +
            std::to_string(i) + ",{\"k\":null}],\"d\":1e" + std::to_string(i % 500) + "}\n";
    if (i % 500 > 308) {
      want.push_back({std::to_string(i), "v" + pad + "\xC3\xA9", "[" + std::to_string(i) + ",{\"k\":null}]"});
    } else {
      want.push_back({std::to_string(i), "v" + pad + "\xC3\xA9", "[" + std::to_string(i) + ",{\"k\":null}]",
                      sqldb::FormatFloat(std::stod("1e" + std::to_string(i % 500)))});
    }
  }
  for (size_t chunk : {size_t{7}, size_t{1000}, size_t{1} << 20}) {
    ChunkReader reader(data, chunk);
    const Parsed p = ParseAll(reader, r);
    ASSERT_FALSE(p.err) << chunk << ": " << p.err.Text();
    ASSERT_EQ(p.objects.size(), want.size()) << chunk;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(Texts(p.objects[i]), want[i]) << chunk << " record " << i;
      EXPECT_EQ(p.objects[i].Errors.size(), want[i].size() == 3 ? 1u : 0u);
    }
  }
  EXPECT_THAT(ParseAll(data, r).objects[309].Errors[0].Text(),
              HasSubstr("could not convert 1e309 to double (client.d#number): parsing \"1e309\": value out of range"));

  const Error broken = Error::New("connection reset");
  ChunkReader cut(std::string_view(data).substr(0, data.size() / 2), 100, broken);
  const Parsed p = ParseAll(cut, r);
  EXPECT_EQ(p.err, broken);
  EXPECT_GT(p.objects.size(), 9000u);
  ChunkReader at_boundary(data, 100, broken);
  EXPECT_EQ(ParseAll(at_boundary, r).err, broken);
}

TEST(RecordParserTest, NumbersBeyondTheDoubleRangeStayText) {
  const Resource r = MakeResource({{"d", "double"}, {"t", "text"}, {"l", "long"}});
  const std::string digits(400, '7');
  const auto [objects, err] = ParseAll(
      "{\"x\":-1e400,\"t\":[1E+999,-0.5e-999],\"d\":1e400,\"l\":" + digits + "}\n{\"d\":2}", r);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(Texts(objects[0]), (Strings{"[1E+999,-0.5e-999]"}));
  ASSERT_EQ(objects[0].Errors.size(), 2u);
  EXPECT_EQ(objects[0].Errors[0].Text(),
            "could not convert 1e400 to double (client.d#number): parsing \"1e400\": value out of range");
  EXPECT_THAT(objects[0].Errors[1].Text(), HasSubstr("(client.l#number): parsing \"777"));
  EXPECT_EQ(Texts(objects[1]), (Strings{"2", "<nil>", "<nil>"}));
}

TEST(RecordParserTest, ResourceWithoutFields) {
  const auto [objects, err] = ParseAll("{\"a\":1}\n{}\nnull", MakeResource({}));
  ASSERT_FALSE(err);
  ASSERT_EQ(objects.size(), 3u);
  for (const Object& obj : objects) EXPECT_TRUE(obj.Values.empty() && obj.Errors.empty());
}

TEST(RecordParserTest, HandOffIsLazyAndEarlyStopsDoNotHang) {
  const Resource r = MakeResource({{"a", "long"}});
  const std::string data = "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n[]";
  {
    ChunkReader reader(data, 8);
    ParseResult result = ParseObjectStream(reader, {}, r);
    EXPECT_EQ(reader.calls, 0);  // nothing is read before the first record is asked for
    Object obj;
    ASSERT_TRUE(result.Next(&obj));
    EXPECT_EQ(obj.Values[0].AsInt64(), 1);
    // Waiting early drops the rest and still gives the parse's error.
    EXPECT_THAT(result.Wait().Text(), HasSubstr("a JSON array"));
    EXPECT_FALSE(result.Next(&obj));
  }
  {
    io::MemoryReader reader(data);
    ParseResult result = ParseObjectStream(reader, {}, r);
    Object obj;
    ASSERT_TRUE(result.Next(&obj));
    ParseResult moved = std::move(result);
    ASSERT_TRUE(moved.Next(&obj));
    EXPECT_EQ(obj.Values[0].AsInt64(), 2);
    EXPECT_FALSE(result.Next(&obj));
    // Leaving the scope with a record still unread ends the parse.
  }
}

}  // namespace
}  // namespace varndb::orvc
