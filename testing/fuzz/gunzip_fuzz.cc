// The inflater of gzip downloads: fed a body in pieces and read out in reads
// of sizes chosen from the input, it must agree with what zlib makes of the
// body whole (Disagreement says how far), and without an error it takes
// every byte.
//
// The first byte chooses the body: the rest of the input as it is, or the
// rest gzipped (whole, as two members, with one bit flipped, or cut short),
// so that the inflater also goes deep into well-formed deflate data.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/gunzip.h"
#include "pkg/http/gunzip_reference_test.h"
#include "testing/fakes/server.h"
#include "testing/fuzz/fuzz.h"

namespace varndb::fuzz {
namespace {

std::string body(std::uint8_t mode, std::string_view rest, Random& random) {
  switch (mode % 5) {
    case 0: return std::string(rest);
    case 1: return fakes::Gzip(rest);
    case 2: return fakes::Gzip(rest.substr(0, rest.size() / 2)) + fakes::Gzip(rest.substr(rest.size() / 2));
    case 3: {
      std::string b = fakes::Gzip(rest);
      b[random.Next() % b.size()] ^= static_cast<char>(1 << (random.Next() % 8));
      return b;
    }
    default: {
      std::string b = fakes::Gzip(rest);
      b.resize(random.Next() % b.size());
      return b;
    }
  }
}

}  // namespace
}  // namespace varndb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varndb;
  if (size == 0) return 0;
  const std::string_view input = fuzz::AsText(data, size);
  fuzz::Random random(fuzz::Hash(input));
  const std::string b = fuzz::body(data[0], input.substr(1), random);

  std::vector<size_t> ends;
  for (std::uint64_t n = random.Next() % 6; n > 0; --n) ends.push_back(random.Next() % (b.size() + 1));
  const size_t readSize = 1 + (random.Next() % 2 ? random.Next() % 64 : random.Next() % (300 << 10));
  const http::Inflated got = http::FeedInflater(b, ends, readSize);
  const std::string disagreement = http::Disagreement(got, http::ZlibReference(b));
  FUZZ_CHECK(disagreement.empty(), disagreement);
  FUZZ_CHECK(!got.error.empty() || got.taken == b.size(), "bytes left untaken without an error");
  return 0;
}
