#include "pkg/http/gunzip.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace varndb::http {

namespace {

// Where skipped bytes are inflated to, a piece at a time.
constexpr size_t kScratch = 64 << 10;

// The first four bytes of a member as every common gzip writer makes it:
// the magic, deflate, and no flags. ISA-L reads some headers that zlib turns
// down (reserved flags set), so any other goes to zlib.
bool OrdinaryHeader(std::string_view in) {
  return in.size() >= 4 && static_cast<unsigned char>(in[0]) == 0x1f &&
         static_cast<unsigned char>(in[1]) == 0x8b && in[2] == 8 && in[3] == 0;
}

uint32_t Clamp32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

}  // namespace

Inflater::Inflater(size_t maxKept)
    : maxKept_(maxKept), fast_(std::make_unique<inflate_state>()) {}

Inflater::~Inflater() {
  if (zs_) inflateEnd(zs_.get());
}

Result<size_t> Inflater::Run(std::string_view& in, std::span<char> out, bool last) {
  size_t n = 0;
  if (fast_) {
    n = RunFast(in, out, last);
    if (fast_) return {n, {}};
    // ISA-L gave up; zlib goes on from here.
  }
  auto [made, err] = RunZlib(in, out.subspan(n));
  return {n + made, err};
}

// ISA-L's output counts only from a call that ended without an error: one
// that finds the data corrupt may have written bytes beyond the point where
// zlib stops, and zlib writes over them.
size_t Inflater::RunFast(std::string_view& in, std::span<char> out, bool last) {
  inflate_state& st = *fast_;
  size_t n = 0;
  for (;;) {
    if (!memberOpen_) {
      if (in.empty()) break;
      if (!OrdinaryHeader(in)) {
        FallBack();
        break;
      }
      isal_inflate_init(&st);
      st.crc_flag = ISAL_GZIP;
      memberOpen_ = true;
      atEnd_ = false;
    }
    if (n == out.size()) break;
    if (in.empty() && !heldBack_) {
      // ISA-L keeps back the bits of a symbol that it has not seen whole;
      // zlib makes of a short body all that can be made.
      if (last) FallBack();
      break;
    }
    st.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    st.avail_in = Clamp32(in.size());
    st.next_out = reinterpret_cast<uint8_t*>(out.data() + n);
    st.avail_out = Clamp32(out.size() - n);
    const uint32_t inSize = st.avail_in, outSize = st.avail_out;
    const int rc = isal_inflate(&st);
    // The counts of a call that failed are not to be trusted: on corrupt data
    // ISA-L can report more input used than it was given. Nothing of such a
    // call is taken; zlib goes over the member from its start, and then over
    // this call's input.
    if (rc != ISAL_DECOMP_OK || st.avail_in > inSize || st.avail_out > outSize) {
      FallBack();
      break;
    }
    const size_t used = inSize - st.avail_in, made = outSize - st.avail_out;
    member_.append(in.data(), used);
    in.remove_prefix(used);
    n += made;
    memberOut_ += made;
    heldBack_ = st.avail_out == 0;
    if (st.block_state == ISAL_BLOCK_FINISH) {
      memberOpen_ = false;
      atEnd_ = true;
      heldBack_ = false;
      member_.clear();
      memberOut_ = 0;
    } else if (used == 0 && made == 0) {
      if (!in.empty()) {  // stuck, which ISA-L should never be
        FallBack();
        break;
      }
      heldBack_ = false;
    } else if (member_.size() > maxKept_) {
      FallBack();
      break;
    }
  }
  return n;
}

// zlib takes the body over from the start of the current member.
void Inflater::FallBack() {
  replay_ = std::move(member_);
  replayPos_ = 0;
  skip_ = memberOut_;
  fast_.reset();
  zs_ = std::make_unique<z_stream>();
  inflateInit2(zs_.get(), 16 + MAX_WBITS);
  atEnd_ = false;
  heldBack_ = false;
}

// The member's bytes once more, then the rest of the body.
Result<size_t> Inflater::RunZlib(std::string_view& in, std::span<char> out) {
  size_t n = 0;
  if (replayPos_ < replay_.size()) {
    std::string_view again = std::string_view(replay_).substr(replayPos_);
    auto [made, err] = Zlib(again, out);
    replayPos_ = replay_.size() - again.size();
    n = made;
    if (err || !again.empty()) return {n, err};
    replay_ = {};
    replayPos_ = 0;
  }
  auto [made, err] = Zlib(in, out.subspan(n));
  return {n + made, err};
}

// Inflates as zlib does, first making the bytes to skip.
Result<size_t> Inflater::Zlib(std::string_view& in, std::span<char> out) {
  z_stream& zs = *zs_;
  auto step = [&](std::span<char> to) -> Result<size_t> {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT_MAX));
    zs.next_out = reinterpret_cast<Bytef*>(to.data());
    zs.avail_out = static_cast<uInt>(std::min<size_t>(to.size(), UINT_MAX));
    const uInt outSize = zs.avail_out;
    const uInt inSize = zs.avail_in;
    Error err;
    for (;;) {
      if (atEnd_) {
        if (zs.avail_in == 0) break;
        inflateReset(&zs);  // another member follows
        atEnd_ = false;
      }
      if (zs.avail_out == 0 || (zs.avail_in == 0 && !heldBack_)) break;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      // zlib keeps output back only when it ran out of room for it.
      heldBack_ = zs.avail_out == 0;
      if (rc == Z_STREAM_END) {
        atEnd_ = true;
        heldBack_ = false;
      } else if (rc == Z_BUF_ERROR) {
        break;
      } else if (rc != Z_OK) {
        err = Errorf("gzip: {}", zs.msg ? zs.msg : "corrupt data");
        break;
      }
    }
    in.remove_prefix(inSize - zs.avail_in);
    return {outSize - zs.avail_out, err};
  };
  while (skip_ > 0) {
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
    auto [made, err] = step({scratch_.get(), std::min(skip_, kScratch)});
    skip_ -= made;
    if (err) return {0, err};
    if (made == 0) return {0, {}};  // more input first
  }
  scratch_.reset();
  return step(out);
}

}  // namespace varndb::http
