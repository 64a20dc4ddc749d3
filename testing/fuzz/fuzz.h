// What the fuzz targets share: a check that stops the run with a message, a
// reader that cuts its text into reads of random sizes, and the splitting of
// one input into parts.
//
// Each target is one LLVMFuzzerTestOneInput, run by libFuzzer in the fuzz
// build (scripts/fuzz.sh) and by replay_main.cc over the target's corpus in
// every other build. A target checks a property of its input beyond "no
// crash"; a failed check aborts, so that libFuzzer keeps the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/io/reader.h"

namespace varndb::fuzz {

/// Prints what went wrong and aborts.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

#define FUZZ_CHECK(cond, what)         \
  do {                                 \
    if (!(cond)) ::varndb::fuzz::Fail(what); \
  } while (0)

/// A small deterministic generator (SplitMix64), seeded from the input so
/// that a kept input repeats its run exactly.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

/// FNV-1a over the bytes.
inline std::uint64_t Hash(std::string_view data) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

/// A reader over a text that gives each call a number of bytes of its own:
/// `fixed` bytes when set, otherwise mostly a few bytes and now and then up
/// to a few kilobytes, chosen by the generator.
class CutReader final : public io::Reader {
 public:
  CutReader(std::string_view data, std::uint64_t seed, size_t fixed = 0)
      : data_(data), random_(seed), fixed_(fixed) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t want = fixed_;
    if (want == 0) {
      const std::uint64_t r = random_.Next();
      want = 1 + (r % 4 == 0 ? (r >> 8) % 4096 : (r >> 8) % 16);
    }
    const size_t n = std::min({buf.size(), want, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string_view data_;
  Random random_;
  size_t fixed_;
  size_t pos_ = 0;
};

/// The input cut at each NUL byte, into at most `max` parts (the last part
/// keeps any further NUL bytes).
inline std::vector<std::string> SplitParts(std::string_view data, size_t max) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < max) {
    const size_t nul = data.find('\0');
    if (nul == std::string_view::npos) break;
    parts.emplace_back(data.substr(0, nul));
    data.remove_prefix(nul + 1);
  }
  parts.emplace_back(data);
  return parts;
}

/// The input as a text.
inline std::string_view AsText(const std::uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Reads `text` whole, in reads of one byte and in reads of random sizes
/// (`read` takes an io::Reader), checks with `same(a, b, how)` that the three
/// results agree, and returns the whole read's result.
template <class ReadFn, class SameFn>
auto ReadEveryWay(std::string_view text, ReadFn read, SameFn same) {
  const std::uint64_t seed = Hash(text);
  io::MemoryReader whole(text);
  auto a = read(whole);
  CutReader bytes(text, seed, 1);
  same(a, read(bytes), "reads of one byte");
  CutReader cut(text, seed);
  same(a, read(cut), "reads of random sizes");
  return a;
}

}  // namespace varndb::fuzz
