#include "pkg/http/gunzip.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "pkg/http/gunzip_reference_test.h"
#include "testing/fakes/server.h"

namespace varndb::http {
namespace {

// NDJSON records, about 1.6 MB: some hundreds of KB in gzip, so that the
// body spans several batches of the size the client inflates at once.
std::string Records() {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += fmt::format(
        "{{\"id\":{},\"amount\":{}.{:02},\"name\":\"client {} van der Berg\",\"note\":\"order "
        "{}: left at the door\"}}\n",
        5'000'000'000 + 3 * i, i * 37 % 1'000'000, i % 100, i % 1000, i);
  return text;
}

// A member of `text` whose header carries flags and the fields they announce
// (`fields`, then the header's CRC when the flags ask for it).
std::string WithFlags(std::string_view text, unsigned char flags, std::string_view fields) {
  std::string m = fakes::Gzip(text);
  m[3] = static_cast<char>(flags);
  std::string header = m.substr(0, 10) + std::string(fields);
  if (flags & 0x02) {
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
    header += static_cast<char>(crc & 0xff);
    header += static_cast<char>((crc >> 8) & 0xff);
  }
  return header + m.substr(10);
}

std::optional<Inflated> Gives(std::string bytes, std::string error, bool atEnd) {
  return Inflated{std::move(bytes), std::move(error), atEnd};
}

// The inflater fed a body, held against what zlib makes of it.
Inflated Feed(std::string_view body, const std::vector<size_t>& ends, size_t readSize) {
  Inflated r = FeedInflater(body, ends, readSize);
  // Every byte is taken, so that the client never waits on bytes it has.
  if (r.error.empty()) {
    EXPECT_EQ(r.taken, body.size());
  }
  EXPECT_EQ(Disagreement(r, ZlibReference(body)), "");
  return r;
}

void ExpectSame(const Inflated& got, const Inflated& want) {
  EXPECT_TRUE(got.bytes == want.bytes) << got.bytes.size() << " bytes of " << want.bytes.size();
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.atEnd, want.atEnd);
}

// How the bytes arrive: the pieces' ends and the size of the reads.
struct Arrival {
  const char* name;
  std::vector<size_t> ends;
  size_t readSize;
};

// One piece, pieces of the client's batch size read in small reads, and
// pieces that end at and around every member border (inside the header, at
// the trailer's start, just before and after the border).
std::vector<Arrival> ArrivalsOf(size_t size, const std::vector<size_t>& borders) {
  std::vector<Arrival> a;
  a.push_back({"at once", {}, size_t{16} << 20});
  Arrival batches{"batches", {}, 333};
  for (size_t at = 256 << 10; at < size; at += 256 << 10) batches.ends.push_back(at);
  a.push_back(batches);
  Arrival odd{"pieces of 4099 bytes", {}, 64 << 10};
  for (size_t at = 4099; at < size; at += 4099) odd.ends.push_back(at);
  a.push_back(odd);
  Arrival near{"pieces ending near the borders", {}, 64 << 10};
  for (size_t b : borders)
    for (long d : {-9L, -8L, -4L, -1L, 0L, 1L, 3L, 4L, 10L})
      if (static_cast<long>(b) + d > 0) near.ends.push_back(static_cast<size_t>(b + d));
  a.push_back(near);
  return a;
}

struct Body {
  std::string name;
  std::string bytes;
  std::vector<size_t> borders;   // where members end
  std::optional<Inflated> want;  // none: whatever agrees with zlib
};

TEST(InflaterTest, EveryBodyAgreesWithZlib) {
  const std::string text = Records();
  const size_t third = text.find('\n', text.size() / 3) + 1;
  const std::string a = text.substr(0, third), b = text.substr(third);
  const std::string whole = fakes::Gzip(text);
  const std::string empty = fakes::Gzip("");
  const std::string ga = fakes::Gzip(a), gb = fakes::Gzip(b);
  const std::string headerFields("\x04\0ab\0\0b.json\0a note\0", 20);  // extra, name, comment
  std::string headerCRCLies = WithFlags(b, 0x02, "");
  headerCRCLies[10] ^= 1;
  std::vector<Body> bodies = {
      {"whole", whole, {whole.size()}, Gives(text, "", true)},
      {"empty members before, between and after",
       empty + ga + empty + empty + gb + empty,
       {empty.size(), empty.size() + ga.size(), 2 * empty.size() + ga.size(),
        3 * empty.size() + ga.size(), 3 * empty.size() + ga.size() + gb.size()},
       Gives(text, "", true)},
      {"one empty member", empty, {empty.size()}, Gives("", "", true)},
      {"trailer length lies", Flipped(whole, 1), {whole.size()},
       Gives(text, "gzip: incorrect CRC or length", false)},
      {"trailer CRC lies", Flipped(whole, 8, 3), {whole.size()},
       Gives(text, "gzip: incorrect CRC or length", false)},
      {"second member's length lies", ga + Flipped(gb, 2), {ga.size()},
       Gives(text, "gzip: incorrect CRC or length", false)},
      {"cut inside the trailer", whole.substr(0, whole.size() - 3), {whole.size() - 8},
       Gives(text, "", false)},
      {"cut where the trailer starts", whole.substr(0, whole.size() - 8), {}, Gives(text, "", false)},
      {"cut in the second member's header", ga + gb.substr(0, 5), {ga.size()}, Gives(a, "", false)},
      {"cut mid-stream, between symbols", whole.substr(0, whole.size() / 2), {}, std::nullopt},
      {"cut just after the header", whole.substr(0, 11), {}, std::nullopt},
      {"cut at a full flush", fakes::GzipCut(text, third), {}, Gives(a, "", false)},
      // A dynamic block whose code length code has no codes: ISA-L refuses it
      // at once, zlib only once it has read 258 code lengths.
      {"cut after a code set with no codes",
       std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\x05\0\0\0\0\0\0\x57\x79", 19), {},
       Gives("", "gzip: invalid block", false)},
      {"a header with a file name", ga + WithFlags(b, 0x08, std::string("b.json\0", 7)),
       {ga.size()}, Gives(text, "", true)},
      {"a header with every field but its CRC", ga + WithFlags(b, 0x1d, headerFields), {ga.size()},
       Gives(text, "", true)},
      {"a header with every field", ga + WithFlags(b, 0x1f, headerFields), {ga.size()},
       Gives(text, "", true)},
      {"a header whose CRC lies", ga + headerCRCLies, {ga.size()},
       Gives(a, "gzip: header crc mismatch", false)},
      {"a header with a reserved flag", ga + WithFlags(b, 0x20, ""), {ga.size()},
       Gives(a, "gzip: unknown header flags set", false)},
      {"a member of another method", ga + Flipped(gb, gb.size() - 2, 0), {ga.size()},
       Gives(a, "gzip: unknown compression method", false)},
      {"not gzip after a member", ga + "garbage", {ga.size()},
       Gives(a, "gzip: incorrect header check", false)},
  };
  // Bits changed inside the compressed data: zlib stops at the first thing
  // it cannot read, and what came before that is what arrives. Near the
  // start, where a distance can point before the first byte, ISA-L finds
  // some faults later than zlib, having written bytes that zlib never makes.
  for (int k = 0; k < 48; ++k) {
    const size_t at = k < 24 ? 20 + k * 97 : 20 + (k - 24) * (whole.size() - 40) / 24;
    bodies.push_back(
        {fmt::format("bit {} of byte {} changed", k % 8, at), Flipped(whole, whole.size() - at, k % 8),
         {}, std::nullopt});
  }
  for (const Body& body : bodies) {
    for (const Arrival& arrival : ArrivalsOf(body.bytes.size(), body.borders)) {
      SCOPED_TRACE(fmt::format("{}, {}", body.name, arrival.name));
      const Inflated got = Feed(body.bytes, arrival.ends, arrival.readSize);
      if (body.want) ExpectSame(got, *body.want);
    }
  }
}

TEST(InflaterTest, AMemberOfMegabytesIsReadByOneDecoderToItsEnd) {
  // Text that compresses poorly, so that a member holds megabytes.
  const std::string text = PoorlyCompressingRecords(3u << 20);
  const std::string whole = fakes::Gzip(text);
  const struct {
    const char* name;
    std::string bytes;
    std::optional<Inflated> want;
  } cases[] = {
      {"whole", whole + fakes::Gzip("{}\n"), Gives(text + "{}\n", "", true)},
      {"cut", whole.substr(0, whole.size() - 100), std::nullopt},
      {"length lies", Flipped(whole, 1), Gives(text, "gzip: incorrect CRC or length", false)},
      {"a bit changed near the end", Flipped(whole, 5000, 2), std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<size_t> batches;
    for (size_t at = 256 << 10; at < c.bytes.size(); at += 256 << 10) batches.push_back(at);
    SCOPED_TRACE(c.name);
    const Inflated got = Feed(c.bytes, batches, 64 << 10);
    if (c.want) {
      ExpectSame(got, *c.want);
    } else {
      EXPECT_FALSE(got.error.empty() && got.atEnd) << "taken whole";
    }
  }
}

}  // namespace
}  // namespace varndb::http
