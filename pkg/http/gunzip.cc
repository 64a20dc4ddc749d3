#include "pkg/http/gunzip.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace varndb::http {

namespace {

// The bytes that decide who reads a member.
constexpr size_t kDecidingBytes = 4;

// Header flags that send a member to zlib.
constexpr unsigned char kHeaderCRC = 0x02, kReserved = 0xe0;

// True when a member starting so is ISA-L's: the magic, deflate, and no flag
// but those that ISA-L reads right (text, extra field, name, comment).
bool IsalTakes(std::string_view first) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(first[i]); };
  return first.size() >= kDecidingBytes && byte(0) == 0x1f && byte(1) == 0x8b && byte(2) == 8 &&
         (byte(3) & (kHeaderCRC | kReserved)) == 0;
}

const char* IsalFault(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK: return "gzip: invalid block";
    case ISAL_INVALID_SYMBOL: return "gzip: invalid code";
    case ISAL_INVALID_LOOKBACK: return "gzip: invalid distance too far back";
    case ISAL_INCORRECT_CHECKSUM: return "gzip: incorrect CRC or length";
    default: return "gzip: corrupt data";
  }
}

// A count for the decoders' 32-bit fields.
static_assert(sizeof(uInt) == sizeof(uint32_t));
uint32_t Clamp32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

}  // namespace

Inflater::Inflater() : isal_(std::make_unique<inflate_state>()) {}

Inflater::~Inflater() {
  if (zlib_) inflateEnd(zlib_.get());
}

Result<size_t> Inflater::Run(std::string_view& in, std::span<char> out, bool last) {
  size_t n = 0;
  while (!err_ && n < out.size()) {
    if (at_ == At::kBodyStart || at_ == At::kMemberEnd) {
      if (in.empty() || (in.size() < kDecidingBytes && !last)) break;
      StartMember(in);
    }
    const size_t before = in.size();
    auto [made, err] = at_ == At::kIsalMember ? RunIsal(in, out.subspan(n)) : RunZlib(in, out.subspan(n));
    n += made;
    err_ = err;
    if (made == 0 && in.size() == before && at_ != At::kMemberEnd) break;  // more input first
  }
  return {n, err_};
}

void Inflater::StartMember(std::string_view first) {
  if (IsalTakes(first)) {
    isal_inflate_init(isal_.get());
    isal_->crc_flag = ISAL_GZIP;
    at_ = At::kIsalMember;
    return;
  }
  if (!zlib_) {
    zlib_ = std::make_unique<z_stream>();
    inflateInit2(zlib_.get(), 16 + MAX_WBITS);
  } else {
    inflateReset(zlib_.get());
  }
  at_ = At::kZlibMember;
}

Result<size_t> Inflater::RunIsal(std::string_view& in, std::span<char> out) {
  inflate_state& st = *isal_;
  st.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
  st.avail_in = Clamp32(in.size());
  st.next_out = reinterpret_cast<uint8_t*>(out.data());
  st.avail_out = Clamp32(out.size());
  const uint32_t inSize = st.avail_in, outSize = st.avail_out;
  const int rc = isal_inflate(&st);
  const bool sane = st.avail_in <= inSize && st.avail_out <= outSize;
  if (rc == ISAL_INCORRECT_CHECKSUM && sane) {
    // The data decoded to the member's end and only the trailer disagrees:
    // what it made is delivered, and the error follows it.
    return {outSize - st.avail_out, Error::New(IsalFault(rc))};
  }
  // Nothing else of a failing call is taken: on corrupt data ISA-L can report
  // more input used than it was given, and bytes made past the fault.
  if (rc != ISAL_DECOMP_OK || !sane) return {0, Error::New(IsalFault(rc))};
  in.remove_prefix(inSize - st.avail_in);
  if (st.block_state == ISAL_BLOCK_FINISH) at_ = At::kMemberEnd;  // the trailer checked
  return {outSize - st.avail_out, {}};
}

Result<size_t> Inflater::RunZlib(std::string_view& in, std::span<char> out) {
  z_stream& zs = *zlib_;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = Clamp32(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = Clamp32(out.size());
  const uInt inSize = zs.avail_in, outSize = zs.avail_out;
  const int rc = inflate(&zs, Z_NO_FLUSH);
  in.remove_prefix(inSize - zs.avail_in);
  const size_t made = outSize - zs.avail_out;
  if (rc == Z_STREAM_END) at_ = At::kMemberEnd;  // the trailer checked
  if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return {made, {}};
  return {made, Errorf("gzip: {}", zs.msg ? zs.msg : "corrupt data")};
}

}  // namespace varndb::http
