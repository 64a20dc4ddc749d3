/*
 * Tests the decoders of decode.h through their public functions: key binding and folding, kind and
 * number errors, streams of several values, merged server versions, reader failures and one-byte
 * reads, lone surrogates, read boundaries and deep nesting. TrickleReader feeds its data one byte
 * per call and then ends with the error it was given, so a default Error marks a clean end.
 */
#include "pkg/orvc/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace varndb::orvc {
namespace {

using ::testing::HasSubstr;
using namespace std::string_view_literals;

// A reader that hands out one byte per call, then fails when told to.
class TrickleReader final : public io::Reader {
 public:
  TrickleReader(std::string data, Error fail_at_end) : data_(std::move(data)), fail_(fail_at_end) {}
  Result<size_t> Read(std::span<char> buf) override {
    // At the end it returns zero bytes with fail_, which ends the stream cleanly when fail_ is
    // empty and fails the answer otherwise.
    if (pos_ == data_.size()) return {0, fail_};
    // Assumes the buffer holds at least one byte.
    buf[0] = data_[pos_++];
    return {1, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  Error fail_;
};

TEST(DecodeTest, ResourceWithAllFields) {
  auto [rs, err] = DecodeResources(
      R"({"version":"5","name":"client","table":"clients","plural":"clients","count":-12,)"
      R"("capabilities":["date","pagination"],"structure":[{"name":"id","type":"long"},)"
      R"({"name":"born","type":"datetime","extra":[1,{"x":null}]}],"keys":["id"]})"
      "\n");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rs.size(), 1u);
  const Resource& r = rs[0];
  EXPECT_EQ(r.Version, "5");
  EXPECT_EQ(r.Name, "client");
  EXPECT_EQ(r.Table, "clients");
  EXPECT_EQ(r.Plural, "clients");
  // A negative count checks the signed parse.
  EXPECT_EQ(r.Count, -12);
  EXPECT_EQ(r.Capabilities, (std::vector<std::string>{"date", "pagination"}));
  ASSERT_EQ(r.Fields.size(), 2u);
  EXPECT_EQ(r.Fields[1].Name, "born");
  EXPECT_EQ(r.Fields[1].Type, "datetime");
  EXPECT_EQ(r.KeyFields, (std::vector<std::string>{"id"}));
}

TEST(DecodeTest, BindingRules) {
  // Each case decodes to exactly one resource. The "na me" and "nam" case shows that folding
  // neither ignores spaces nor accepts a shorter key. The 1e400 numbers sit under unknown keys, so
  // they are skipped without being parsed.
  const struct {
    const char* json;
    std::string name, plural;
    std::vector<std::string> keys;
  } cases[] = {
      {R"({"NAME":"a"})", "a", "", {}},                        // case-insensitive
      {R"({"Name":"a","name":"b"})", "b", "", {}},             // later key wins
      {R"({"name":"b","Name":"a"})", "a", "", {}},             // later key wins, folded
      {R"({"Plural":"p","pLURAL":"q"})", "", "q", {}},
      {R"({"name":"a","name":null})", "a", "", {}},            // null leaves the field
      {R"({"x":{"y":[1,2,{"z":"w"}]},"name":"a","q":3})", "a", "", {}},  // unknown keys skipped
      {R"({"\u212Aeys":["k"]})", "", "", {"k"}},               // Kelvin sign folds to k
      {R"({"keys":["a",null,"b"]})", "", "", {"a", "", "b"}},  // null element is empty
      {R"({"keys":["a"],"keys":["b"]})", "", "", {"b"}},       // a later list replaces
      {R"({"keys":["a"],"keys":null})", "", "", {"a"}},
      {R"({"na me":"x","nam":"y"})", "", "", {}},
      {R"({"huge":1e400,"name":"a","more":[-2e999]})", "a", "", {}},  // numbers beyond double range
      {"null", "", "", {}},
  };
  for (const auto& c : cases) {
    auto [rs, err] = DecodeResources(c.json);
    ASSERT_FALSE(err) << c.json << ": " << err.Text();
    ASSERT_EQ(rs.size(), 1u) << c.json;
    EXPECT_EQ(rs[0].Name, c.name) << c.json;
    EXPECT_EQ(rs[0].Plural, c.plural) << c.json;
    EXPECT_EQ(rs[0].KeyFields, c.keys) << c.json;
  }
}

TEST(DecodeTest, WrongKindsAndBadJSONFailTheWholeAnswer) {
  // Each answer fails as a whole and gives no records, even the one whose first value is complete
  // before the second is cut off. "1.0" and "1e3" fail because count takes only integer text, and
  // 9223372036854775808 is one past the signed 64-bit maximum.
  const struct {
    std::string_view json;
    const char* want;
  } cases[] = {
      {R"({"count":"5"})", R"(cannot decode JSON string into field "count" of Resource)"},
      {R"({"name":5})", R"(cannot decode JSON number into field "name" of Resource)"},
      {R"({"count":1.0})", R"(field "count" of Resource: parsing "1.0": invalid syntax)"},
      {R"({"count":1e3})", "invalid syntax"},
      {R"({"count":9223372036854775808})", "value out of range"},
      {R"({"count":1e400})", R"(parsing "1e400": invalid syntax)"},
      {R"({"name":1e400})", R"(cannot decode JSON number into field "name" of Resource)"},
      {R"({"keys":"id"})", R"(cannot decode JSON string into field "keys" of Resource)"},
      {R"({"keys":[1]})", R"(cannot decode JSON number into an element of field "keys" of Resource)"},
      {R"({"keys":[["a"]]})", "an element of field \"keys\""},
      {R"({"structure":[{"name":true}]})", R"(cannot decode JSON bool into field "name" of Field)"},
      {R"({"structure":{"name":"a"}})", "cannot decode JSON object into field \"structure\""},
      {R"({"structure":["a"]})", "an element of field \"structure\""},
      {R"([{"name":"a"}])", "cannot decode JSON array into Resource"},
      {R"("text")", "cannot decode JSON string into Resource"},
      {"{\"name\":\"a\"}\n{\"name\":", "invalid JSON at offset"},
      {R"({"name":"a",})", "invalid JSON at offset 12"},
      {"{\"name\":\"a\"}\n\0"sv, "unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto [rs, err] = DecodeResources(c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_THAT(err.Text(), HasSubstr(c.want)) << c.json;
    EXPECT_TRUE(rs.empty());
  }
}

TEST(DecodeTest, StreamsOfValues) {
  // Back to back, blank lines, and a null value in between.
  auto [vs, err] = DecodeSchemaVersions(
      "{\"version\":\"1\",\"releasedAt\":\"2024-01-01\"}{\"version\":\"2\"}\n\n null \r\n\t");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(vs.size(), 3u);
  EXPECT_EQ(vs[0].ReleasedAt, "2024-01-01");
  EXPECT_EQ(vs[1].Version, "2");
  // The second value gets a fresh record, so the first value's ReleasedAt does not carry over.
  EXPECT_EQ(vs[1].ReleasedAt, "");
  EXPECT_EQ(vs[2].Version, "");

  auto [none, err2] = DecodeSchemaVersions(" \n");
  EXPECT_FALSE(err2);
  EXPECT_TRUE(none.empty());
}

TEST(DecodeTest, ServerVersionMergesValues) {
  // The second value carries no known key and leaves the version as the first set it, leading
  // space included.
  auto [v, err] = DecodeServerVersion("{\"version\":\" 2.1.0\"}\n{\"other\":1}\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.Version, " 2.1.0");
  // The later value's folded "Version" overwrites the earlier exact "version".
  auto [v2, err2] = DecodeServerVersion("{\"version\":\"1\"}{\"Version\":\"2\"}");
  ASSERT_FALSE(err2);
  EXPECT_EQ(v2.Version, "2");
  // Empty input gives no values, an empty record and no error.
  auto [v3, err3] = DecodeServerVersion("");
  EXPECT_FALSE(err3);
  EXPECT_EQ(v3.Version, "");
}

TEST(DecodeTest, ReadErrorsAndSmallReads) {
  const std::string json = "{\"name\":\"a\",\"keys\":[\"k\"]}\n{\"name\":\"b\"}\n";
  TrickleReader ok(json, {});
  auto [rs, err] = DecodeResources(ok);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].Name, "b");

  const Error broken = Error::New("connection reset");
  // The first 20 bytes end inside the first value, and the reader's error comes back unchanged as
  // the answer's error.
  TrickleReader cut(json.substr(0, 20), broken);
  EXPECT_EQ(DecodeResources(cut).err, broken);
  // The reader fails only after both complete values, yet the whole answer fails with that error
  // rather than ending cleanly.
  TrickleReader at_boundary(json, broken);
  EXPECT_EQ(DecodeResources(at_boundary).err, broken);
}

TEST(DecodeTest, LoneSurrogatesDecodeAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Lone high or low surrogates, in values and in an unknown key, decode without error, each as
  // one replacement character; two high surrogates in a row give two.
  auto [rs, err] = DecodeResources(
      R"({"name":"a\ud800","x\udc00":"\ud800","structure":[{"name":"\udc00b","type":"long"}]})");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Name, "a" + fffd);
  ASSERT_EQ(rs[0].Fields.size(), 1u);
  EXPECT_EQ(rs[0].Fields[0].Name, fffd + "b");
  auto [v, verr] = DecodeServerVersion(R"({"version":"4.7\uDBFF"})");
  ASSERT_FALSE(verr) << verr.Text();
  EXPECT_EQ(v.Version, "4.7" + fffd);
  auto [sv, serr] = DecodeSchemaVersions(R"({"version":"\udfff","releasedAt":"\ud800\ud800"})");
  ASSERT_FALSE(serr) << serr.Text();
  ASSERT_EQ(sv.size(), 1u);
  EXPECT_EQ(sv[0].ReleasedAt, fffd + fffd);
}

// The same answer gives the same result wherever the decoder's reads end
// (its first read is 256 KiB; white space before a value moves where that
// read ends within it).
TEST(DecodeTest, SameResultWhereverReadsEnd) {
  // Inputs whose decoding depends on bytes the decoder must see in full: an integer too long for
  // int64, a number past double range, lone surrogates, an unescaped byte below 0x20 inside a
  // text, and a trailing comma.
  const std::string cases[] = {
      R"({"name":"n","count":123456789012345678901234567890})",
      R"({"name":"n","count":1e400})",
      R"({"name":"\ud800","plural":"x\udc00"})",
      "{\"name\":\"" + std::string(20, 'x') + "\x1d\"}",
      R"({"name":"n","count":12,})",
  };
  constexpr size_t kFirstRead = 256 * 1024;
  for (const std::string& c : cases) {
    auto [want, want_err] = DecodeResources(c);
    // Error offsets count the padding, so unshift subtracts it: with shift 262144, a reported
    // "offset 262156:" becomes "offset 12:". Texts without " offset " come back as they are.
    auto unshift = [](std::string text, size_t shift) {
      const size_t at = text.find(" offset ");
      if (at == std::string::npos) return text;
      const size_t end = text.find(':', at + 8);
      const size_t offset = std::stoull(text.substr(at + 8, end - at - 8));
      return text.replace(at + 8, end - at - 8, std::to_string(offset - shift));
    };
    // The padding of shift spaces puts the end of the first read cut bytes into c; once cut passes
    // c.size(), the whole input is shorter than the first read.
    for (size_t cut = 0; cut <= c.size() + 40; ++cut) {
      const size_t shift = kFirstRead - cut;
      auto [got, err] = DecodeResources(std::string(shift, ' ') + c);
      ASSERT_EQ(unshift(err.Text(), shift), want_err.Text()) << c << " cut after " << cut;
      ASSERT_EQ(got.size(), want.size()) << c << " cut after " << cut;
      if (!got.empty()) {
        EXPECT_EQ(got[0].Name, want[0].Name);
      }
    }
  }
}

TEST(DecodeTest, DeepNestingUnderAnUnknownKey) {
  // The 100000 nested brackets under an unknown key are counted by the skip depth rather than
  // recursed into, so they are skipped and "name" is still bound.
  std::string json = "{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') +
                     ",\"name\":\"a\"}";
  auto [rs, err] = DecodeResources(json);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(rs[0].Name, "a");
  // The same brackets at top level fail, since a value must be an object or null.
  auto [rs2, err2] = DecodeResources(std::string(100000, '['));
  EXPECT_TRUE(err2);
}

}  // namespace
}  // namespace varndb::orvc
