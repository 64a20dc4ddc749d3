#include "pkg/http/gunzip.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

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

// A member of `text` whose header carries flags (and the fields they announce).
std::string WithFlags(std::string_view text, unsigned char flags, std::string_view fields) {
  std::string m = fakes::Gzip(text);
  m[3] = static_cast<char>(flags);
  m.insert(10, fields);
  return m;
}

std::optional<Inflated> Gives(std::string bytes, std::string error, bool atEnd) {
  return Inflated{std::move(bytes), std::move(error), atEnd};
}

Inflated Feed(std::string_view body, const std::vector<size_t>& ends, size_t readSize,
              size_t maxKept = Inflater::kMaxKept) {
  Inflated r = FeedInflater(body, ends, readSize, maxKept);
  // Every byte is taken, so that the client never waits on bytes it has.
  if (r.error.empty()) {
    EXPECT_EQ(r.taken, body.size());
  }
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
  std::optional<Inflated> want;  // none: what zlib gives, whatever that is
};

TEST(InflaterTest, EveryBodyGivesWhatZlibGives) {
  const std::string text = Records();
  const size_t third = text.find('\n', text.size() / 3) + 1;
  const std::string a = text.substr(0, third), b = text.substr(third);
  const std::string whole = fakes::Gzip(text);
  const std::string empty = fakes::Gzip("");
  const std::string ga = fakes::Gzip(a), gb = fakes::Gzip(b);
  std::vector<Body> bodies = {
      {"whole", whole, {whole.size()}, Gives(text, "", true)},
      {"empty members before, between and after",
       empty + ga + empty + empty + gb + empty,
       {empty.size(), empty.size() + ga.size(), 2 * empty.size() + ga.size(),
        3 * empty.size() + ga.size(), 3 * empty.size() + ga.size() + gb.size()},
       Gives(text, "", true)},
      {"one empty member", empty, {empty.size()}, Gives("", "", true)},
      {"trailer length lies", Flipped(whole, 1), {whole.size()},
       Gives(text, "gzip: incorrect length check", false)},
      {"trailer CRC lies", Flipped(whole, 8, 3), {whole.size()},
       Gives(text, "gzip: incorrect data check", false)},
      {"second member's length lies", ga + Flipped(gb, 2), {ga.size()},
       Gives(text, "gzip: incorrect length check", false)},
      {"cut inside the trailer", whole.substr(0, whole.size() - 3), {whole.size() - 8},
       Gives(text, "", false)},
      {"cut where the trailer starts", whole.substr(0, whole.size() - 8), {}, Gives(text, "", false)},
      {"cut in the second member's header", ga + gb.substr(0, 5), {ga.size()}, Gives(a, "", false)},
      {"cut mid-stream, between symbols", whole.substr(0, whole.size() / 2), {}, std::nullopt},
      {"cut just after the header", whole.substr(0, 11), {}, std::nullopt},
      {"cut at a full flush", fakes::GzipCut(text, third), {}, Gives(a, "", false)},
      {"a header with a file name", ga + WithFlags(b, 0x08, std::string("b.json\0", 7)),
       {ga.size()}, Gives(text, "", true)},
      {"a header with a reserved flag", ga + WithFlags(b, 0x20, ""), {ga.size()},
       Gives(a, "gzip: unknown header flags set", false)},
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
    const Inflated ref = ZlibReference(body.bytes);
    if (body.want) {
      SCOPED_TRACE(fmt::format("{}: zlib itself", body.name));
      ExpectSame(ref, *body.want);
    }
    for (const Arrival& arrival : ArrivalsOf(body.bytes.size(), body.borders)) {
      SCOPED_TRACE(fmt::format("{}, {}", body.name, arrival.name));
      ExpectSame(Feed(body.bytes, arrival.ends, arrival.readSize), ref);
    }
  }
}

TEST(InflaterTest, AMemberLongerThanWhatIsKeptGoesOnInZlib) {
  // Text that compresses poorly, so that a member holds megabytes.
  const std::string text = PoorlyCompressingRecords(3u << 20);
  const std::string whole = fakes::Gzip(text);
  const struct {
    const char* name;
    std::string bytes;
    Inflated want;
  } cases[] = {
      {"whole", whole + fakes::Gzip("{}\n"), {text + "{}\n", "", true}},
      {"cut", whole.substr(0, whole.size() - 100), ZlibReference(whole.substr(0, whole.size() - 100))},
      {"length lies", Flipped(whole, 1), {text, "gzip: incorrect length check", false}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> batches;
    for (size_t at = 256 << 10; at < c.bytes.size(); at += 256 << 10) batches.push_back(at);
    for (size_t maxKept : {size_t{0}, size_t{100} << 10, Inflater::kMaxKept}) {
      SCOPED_TRACE(fmt::format("{}, {} bytes kept", c.name, maxKept));
      ExpectSame(Feed(c.bytes, batches, 64 << 10, maxKept), c.want);
    }
  }
}

}  // namespace
}  // namespace varndb::http
