#include "pkg/orvc/json_buffer.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <span>

namespace varndb::orvc::internal {
namespace {

// The first backslash or byte 0x1A-0x1F in [i, end), or end.
size_t FindEscapeOrControl(const char* b, size_t i, size_t end) {
#ifdef __SSE2__
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i first = _mm_set1_epi8(0x1A);
  const __m128i span = _mm_set1_epi8(0x1F - 0x1A);
  auto hits = [&](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
    const __m128i t = _mm_sub_epi8(v, first);  // 0x1A-0x1F become 0-5
    return _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(_mm_min_epu8(t, span), t));
  };
  // Most bytes hit nothing: 64 of them are tested with one branch.
  for (; i + 64 <= end; i += 64) {
    const __m128i h0 = hits(i), h1 = hits(i + 16), h2 = hits(i + 32), h3 = hits(i + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3)))) break;
  }
  for (; i + 16 <= end; i += 16) {
    if (const int mask = _mm_movemask_epi8(hits(i))) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < end; ++i) {
    const auto u = static_cast<unsigned char>(b[i]);
    if (u == '\\' || (u >= 0x1A && u <= 0x1F)) return i;
  }
  return end;
}

// The storage of the last buffer of the first size given up on this thread,
// for the next one: a thread that parses one stream after another (a
// ValueDecoder per answer, the fuzz target's parses) allocates it once.
thread_local std::unique_ptr<char[]> spare;

}  // namespace

JSONBuffer::JSONBuffer(io::Reader& reader)
    : reader_(reader),
      buf_(spare ? std::move(spare) : std::make_unique_for_overwrite<char[]>(kFirstSize)),
      cap_(kFirstSize) {
  buf_[0] = '\0';
}

JSONBuffer::~JSONBuffer() {
  if (cap_ == kFirstSize) spare = std::move(buf_);
}

void JSONBuffer::Grow() {
  assert(!eof_);
  buf_[ready_] = held_;
  if (pos_ > 0) {
    // No value is parsed past a control byte: the parser fails at it.
    assert(ctl_ == kNone || pos_ <= ctl_);
    std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
    base_ += pos_;
    len_ -= pos_;
    ready_ -= pos_;
    if (ctl_ != kNone) ctl_ -= pos_;
    pos_ = 0;
  }
  const size_t want = len_ + std::max(kChunk, len_);
  if (cap_ < want + kPad) {
    auto bigger = std::make_unique_for_overwrite<char[]>(want + kPad);
    std::memcpy(bigger.get(), buf_.get(), len_);
    buf_ = std::move(bigger);
    cap_ = want + kPad;
  }
  while (!eof_ && len_ < want) {
    auto [n, err] = reader_.Read(std::span<char>(buf_.get() + len_, want - len_));
    len_ += n;
    if (err) read_err_ = err;
    if (err || n == 0) eof_ = true;
  }
  // The NUL at len_, and the slack after it zeroed, so that no load reads a
  // byte never written.
  std::memset(buf_.get() + len_, 0, kPad);
  Vet();
}

// The length of the escape at b[i] once it is decided, a lone surrogate
// half rewritten to U+FFFD; 0 when the bytes that decide it are not read yet.
size_t JSONBuffer::VetEscape(char* b, size_t i) const {
  const size_t have = len_ - i;
  if (have < 2) return eof_ ? 1 : 0;
  if (b[i + 1] != 'u') return 2;
  if (have < 6) return eof_ ? have : 0;
  const int cp = scan::Hex4(b + i + 2);
  if (cp < 0xD800 || cp > 0xDFFF) return 2;  // not a surrogate (or not hex: the parser says so)
  if (cp <= 0xDBFF) {  // a high half: a pair when the escape of a low half follows
    if (have < 12 && !eof_) return 0;
    if (have >= 12 && b[i + 6] == '\\' && b[i + 7] == 'u') {
      const int low = scan::Hex4(b + i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) return 12;
    }
  }
  std::memcpy(b + i + 2, "fffd", 4);
  return 6;
}

// Vets the bytes read since the last call (see the class comment) and puts
// the NUL at the new ready_. An escape cut by the end of what has been read
// waits for the next read; at the end of the stream every escape is decided.
// Once a control byte is found nothing after it matters: no value can be
// parsed past it.
void JSONBuffer::Vet() {
  char* b = buf_.get();
  size_t i = ready_;
  while (ctl_ == kNone) {
    i = FindEscapeOrControl(b, i, len_);
    if (i == len_) break;
    if (b[i] != '\\') {
      ctl_ = i;
      i = len_;
      break;
    }
    const size_t n = VetEscape(b, i);
    if (n == 0) break;
    i += n;
  }
  ready_ = ctl_ == kNone ? i : len_;
  assert(ready_ == len_ || (!eof_ && b[ready_] == '\\'));
  held_ = b[ready_];
  b[ready_] = '\0';
}

}  // namespace varndb::orvc::internal
