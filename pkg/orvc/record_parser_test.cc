#include "pkg/orvc/record_parser.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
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

TEST(RecordParserTest, CheckAdaptsEachRecordAfterItsConversion) {
  const Resource r = MakeResource({{"a", "integer"}, {"c", "string"}});
  io::MemoryReader reader(R"({"a":1,"c":"x"} {"a":"no","c":"y"} null)");
  std::vector<std::string> seen;  // written on the parser's thread, read after Wait
  ParseResult result = ParseObjectStream(reader, {}, r, [&](const Resource& res, Object& obj) {
    seen.push_back(fmt::format("{}:{}:{}", res.Name, obj.Values.size(), obj.Errors.size()));
    if (!obj.Values.empty()) obj.Values.back().SetText("checked");
    obj.Errors.push_back(Error::New("found by the check"));
  });
  std::vector<Object> objects;
  for (Object& obj : result.Objects()) objects.push_back(std::move(obj));
  ASSERT_FALSE(result.Wait());
  EXPECT_EQ(seen, (Strings{"client:2:0", "client:1:1", "client:2:0"}));
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(Texts(objects[0]), (Strings{"1", "checked"}));
  EXPECT_EQ(Texts(objects[1]), (Strings{"checked"}));
  ASSERT_EQ(objects[1].Errors.size(), 2u);
  EXPECT_THAT(objects[1].Errors[0].Text(), HasSubstr("could not convert no to integer"));
  EXPECT_EQ(objects[1].Errors[1].Text(), "found by the check");
  EXPECT_EQ(Texts(objects[2]), (Strings{"<nil>", "checked"}));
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

// A lone UTF-16 surrogate escape is valid JSON; it decodes as U+FFFD, in
// values, in nested values' text and in keys that name no field alike.
TEST(RecordParserTest, LoneSurrogatesDecodeAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* json;
    std::string text;
  } cases[] = {
      {R"("\ud800")", fffd},
      {R"("\udc00")", fffd},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},  // a pair
      {R"("a\ud83d\ude00b")", "a\xF0\x9F\x98\x80" "b"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\\u")", fffd + "\\u"},
      {R"("\ud800\n")", fffd + "\n"},
      {R"(["\ud800",{"\udfff":"\udbff"}])", "[\"" + fffd + "\",{\"" + fffd + "\":\"" + fffd + "\"}]"},
  };
  const Resource r = MakeResource({{"s", "text"}, {"t", "string"}});
  for (const auto& c : cases) {
    const std::string record =
        std::string(R"({"\ud800x":"\udc00","s":)") + c.json + R"(,"t":"\udbffz"})";
    const auto [objects, err] = ParseAll(record, r);
    ASSERT_FALSE(err) << c.json << ": " << err.Text();
    ASSERT_EQ(objects.size(), 1u) << c.json;
    EXPECT_EQ(Texts(objects[0]), (Strings{c.text, fffd + "z"})) << c.json;
  }
}

// Raw bytes 0x00-0x1F are not allowed in a JSON text; each one fails the
// parse with the same error wherever it stands in its text.
TEST(RecordParserTest, ControlBytesInTextsFailWhereverTheyStand) {
  const Resource r = MakeResource({{"s", "text"}});
  for (int byte = 1; byte < 0x20; ++byte) {
    for (size_t at : {size_t{0}, size_t{5}, size_t{17}, size_t{40}, size_t{100}}) {
      for (size_t indent = 0; indent < 16; indent += 3) {
        const std::string lead = std::string(indent, ' ') + "{\"s\":\"" + std::string(at, 'x');
        const std::string data = lead + static_cast<char>(byte) + "\"}";
        const auto [objects, err] = ParseAll(data, r);
        EXPECT_TRUE(objects.empty());
        EXPECT_EQ(err.Text(), fmt::format("invalid JSON at offset {}: Invalid escape character in string.",
                                          lead.size()))
            << "byte " << byte << " at " << at << " after " << indent;
      }
    }
  }
}

// An offset in an error text made relative to where the parse began.
std::string Unshift(std::string text, size_t shift) {
  const size_t at = text.find(" offset ");
  if (at == std::string::npos) return text;
  const size_t digits = at + 8;
  const size_t end = text.find(':', digits);
  const size_t offset = std::stoull(text.substr(digits, end - digits));
  return text.replace(digits, end - digits, std::to_string(offset - shift));
}

// A parse's records (values and errors) and its error as one text.
std::string Outcome(const Parsed& p, size_t shift) {
  std::string out;
  for (const Object& obj : p.objects) {
    for (const std::string& t : Texts(obj)) out += t + "|";
    for (const Error& e : obj.Errors) out += "error " + e.Text() + "|";
    out += "\n";
  }
  return out + "end: " + Unshift(p.err.Text(), shift);
}

// The same bytes give the same records and the same error wherever the
// parser's reads end (its first read is 256 KiB; white space before a value
// moves where that read ends within it) and whatever the reader's own reads.
TEST(RecordParserTest, SameOutcomeWhereverReadsEnd) {
  const Resource r = MakeResource({{"a", "text"}, {"b", "long"}, {"c", "string"}});
  const std::string x20(20, 'x');
  const std::string cases[] = {
      R"({"a":"\ud800","b":1,"c":"x\udc00y\ud83d\ude00"})",
      R"({"a":")" + x20 + R"(\ud800\udc00","c":"\uD800"})",
      R"({"a":[1e400,-2E+999,0.5e-9999],"b":1e400,"c":1e400}{"b":12345678901234567890})",
      R"({"a":1e400,"b":2,})",
      R"({"a":1e400 "b":2})",
      R"({"a":[1e400,01]})",
      R"({"a":1e400,"b":1.})",
      R"({"a":")" + x20 + "\x1a" + R"("})",
      R"({"a":"xxx)" "\x1e" R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
      R"({"a":"xxxxxxxxx)" "\x1c" R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
      R"({"a":")" + x20 + "\x1f" + x20 + R"("})",
      R"({"a":1,"b":2}   )" "\x1b",
      R"({"a":"x\u00"})",
      R"({"a":"x\q"})",
      R"({"a":tru})",
      R"({"b":)" + std::string(400, '1') + "}",
      R"({"b":123456789012345678901234567890})",
      "{\"a\":\"x\0y\"}"s,
      R"({"a":"never closed)",
      R"({"a":{"b":[1,2)",
      R"({"b":12345)",
      R"([{"a":1}])",
      "123456789012345678901234567890",
      "-1e400",
  };
  constexpr size_t kFirstRead = 256 * 1024;
  std::mt19937 rng(10);
  for (const std::string& c : cases) {
    const std::string want = Outcome(ParseAll(c, r), 0);
    for (size_t cut = 0; cut <= c.size() + 40; ++cut) {
      const size_t shift = kFirstRead - cut;
      const std::string data = std::string(shift, ' ') + c;
      ASSERT_EQ(Outcome(ParseAll(data, r), shift), want) << c << " cut after " << cut;
    }
    for (size_t shift = 0; shift < 16; ++shift) {
      const std::string data = std::string(shift, '\n') + c;
      ChunkReader reader(data, 1 + rng() % 5);
      ASSERT_EQ(Outcome(ParseAll(reader, r), shift), want) << c << " after " << shift;
    }
  }
}

// The parse on the caller's thread (for the fuzz target) gives what the
// hand-over gives: the same records, checked, over many batches, and the
// same error.
TEST(RecordParserTest, ParseHereGivesWhatTheHandOverGives) {
  const Resource r = MakeResource({{"a", "integer"}, {"s", "text"}});
  std::string many;
  for (int i = 0; i < 3000; ++i) {
    many += fmt::format(R"({{"a":{},"s":"{}"}})", i % 7 ? std::to_string(i) : "\"x\"", std::string(i % 300, 'y'));
  }
  const std::string cases[] = {many, many + R"({"a":1} [2])", R"({"a":"no"} {"s":"x\u00e9"} {"a":1)", ""};
  const RecordCheck check = [](const Resource&, Object& obj) { obj.Errors.push_back(Error::New("checked")); };
  for (const std::string& c : cases) {
    io::MemoryReader threaded_reader(c);
    Parsed threaded;
    ParseResult result = ParseObjectStream(threaded_reader, {}, r, check);
    for (Object& obj : result.Objects()) threaded.objects.push_back(std::move(obj));
    threaded.err = result.Wait();

    io::MemoryReader here_reader(c);
    Parsed here;
    here.err = internal::ParseObjectStreamHere(
        here_reader, {}, r, [&](Object& obj) { here.objects.push_back(std::move(obj)); }, check);
    EXPECT_EQ(Outcome(here, 0), Outcome(threaded, 0)) << c.substr(0, 60);
  }
}

// Numbers beyond the double range take no room in error offsets.
TEST(RecordParserTest, ErrorOffsetsAfterNumbersBeyondTheDoubleRange) {
  const Resource r = MakeResource({{"a", "text"}});
  const struct {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"a":1e400,})", "invalid JSON at offset 11: Missing a name for object member."},
      {R"({"a":[1e400,2e400 3]})", "invalid JSON at offset 18: Missing a comma or ']' after an array element."},
      {R"({"a":[1e400,01]})", "invalid JSON at offset 13: Missing a comma or ']' after an array element."},
      {R"({"a":1e400,"b":-})", "invalid JSON at offset 16: Invalid value."},
      {R"({1e400:1})", "invalid JSON at offset 1: Missing a name for object member."},
      {"{\"a\":1e400,\"b\":\"\x1c\"}", "invalid JSON at offset 16: Invalid escape character in string."},
      {R"({"a":1e400)", "invalid JSON at offset 10: unexpected end of input"},
  };
  for (const auto& c : cases) {
    const auto [objects, err] = ParseAll(c.json, r);
    EXPECT_EQ(err.Text(), c.err) << c.json;
  }
  const auto [objects, err] = ParseAll(R"({"a":[1e400,{"k":-1E+999}]})", r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Texts(objects.at(0)), (Strings{R"([1e400,{"k":-1E+999}])"}));
}

// The parser fills the places of the records the consumer hands back. A
// consumer that keeps its records' values (it copies them) hands back values
// of every kind and size; each record must still come out as it does from a
// parse of that record alone: values gone absent, null or failed are null or
// missing, shorter texts lose the tail of longer ones.
TEST(RecordParserTest, RecordsHandedBackLeaveNothingBehind) {
  const Resource r = MakeResource({{"id", "long"}, {"name", "string"}, {"note", "text"},
                                   {"when", "datetime"}, {"n", "integer"}, {"name", "text"}});
  const std::string big(5000, 'q');
  const std::vector<std::string> lines = {
      R"({"id":1,"name":"a name long enough for the heap","note":"a first note, long enough too","when":"2024-01-31","n":5})",
      R"({"id":2,"name":"b","note":null,"n":"x"})",
      R"({"id":3,"note":"short","when":"2024-02-01T10:00:00.000+01:00","n":6,"name":"c","name":"dd"})",
      R"({"id":"bad","name":5,"note":"","when":"nope","n":7})",
      "null",
      R"({"id":6,"name":")" + big + R"(","note":")" + big + R"(","when":"","n":8})",
      R"({"n":9,"n":"y","n":10,"note":["a",{"b":null}]})",
      R"({"n":"z","id":8,"name":"e"})",
      R"({"id":9,"name":{"k":"v"},"note":"x","when":"2024-03-01","n":null})",
      "{}",
  };
  std::string data;
  for (int round = 0; round < 3; ++round)  // every record after every other, at both hand-back turns
    for (const std::string& line : lines) data += line + "\n";
  io::MemoryReader reader(data);
  ParseResult result = ParseObjectStream(reader, {}, r);
  Object obj;
  size_t i = 0;
  while (result.Next(&obj)) {
    const Object kept = obj;  // obj goes back to the parser as it is
    const std::string& line = lines[i % lines.size()];
    const auto [alone, err] = ParseAll(line, r);
    ASSERT_FALSE(err) << line;
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(kept.Values, alone[0].Values) << "record " << i << ": " << line.substr(0, 60);
    std::vector<std::string> errors, want;
    for (const Error& e : kept.Errors) errors.push_back(e.Text());
    for (const Error& e : alone[0].Errors) want.push_back(e.Text());
    EXPECT_EQ(errors, want) << "record " << i;
    ++i;
  }
  EXPECT_FALSE(result.Wait());
  EXPECT_EQ(i, 3 * lines.size());
}

TEST(RecordParserTest, ResourceWithoutFields) {
  const auto [objects, err] = ParseAll("{\"a\":1}\n{}\nnull", MakeResource({}));
  ASSERT_FALSE(err);
  ASSERT_EQ(objects.size(), 3u);
  for (const Object& obj : objects) EXPECT_TRUE(obj.Values.empty() && obj.Errors.empty());
}

TEST(RecordParserTest, EarlyStopsDoNotHang) {
  const Resource r = MakeResource({{"a", "long"}});
  const std::string data = "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n[]";
  {
    ChunkReader reader(data, 8);
    ParseResult result = ParseObjectStream(reader, {}, r);
    Object obj;
    ASSERT_TRUE(result.Next(&obj));
    EXPECT_EQ(obj.Values[0].AsInt64(), 1);
    // Waiting early drops the rest and still gives the parse's error.
    EXPECT_THAT(result.Wait().Text(), HasSubstr("a JSON array"));
    EXPECT_FALSE(result.Next(&obj));
    EXPECT_THAT(result.Wait().Text(), HasSubstr("a JSON array"));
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

// An endless stream of records, counting the bytes it gives. The parser runs
// on a thread of its own, so it must still be held to the pace of the
// consumer: a consumer that takes a few records and stops must neither hang
// nor have the parser read on without bound.
class EndlessReader final : public io::Reader {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = 0;
    while (n < buf.size()) {
      if (pending_.empty()) pending_ = "{\"a\":" + std::to_string(next_++) + ",\"b\":\"xxxxxxxxxxxxxxxx\"}\n";
      const size_t k = std::min(buf.size() - n, pending_.size());
      std::copy_n(pending_.data(), k, buf.data() + n);
      pending_.erase(0, k);
      n += k;
    }
    given.fetch_add(n);
    return {n, {}};
  }
  std::atomic<size_t> given{0};

 private:
  std::string pending_;
  std::int64_t next_ = 0;
};

TEST(RecordParserTest, ParserKeepsPaceWithTheConsumer) {
  const Resource r = MakeResource({{"a", "long"}, {"b", "string"}});
  EndlessReader reader;
  {
    ParseResult result = ParseObjectStream(reader, {}, r);
    Object obj;
    size_t taken_bytes = 0;
    for (std::int64_t i = 0; i < 100000; ++i) {
      ASSERT_TRUE(result.Next(&obj));
      ASSERT_EQ(obj.Values[0].AsInt64(), i);
      taken_bytes += 30 + std::to_string(i).size();
    }
    // Let the parser run ahead as far as it may: a few batches of records
    // and one read buffer, far less than the 100,000 records taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(reader.given.load() - taken_bytes, size_t{2} << 20);
  }  // destroying the parse with records unread stops the parser
  const size_t at_end = reader.given.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reader.given.load(), at_end);
}

}  // namespace
}  // namespace varndb::orvc
