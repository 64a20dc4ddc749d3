// Internal to pkg/orvc: successive JSON values read from an io::Reader, each
// parsed by RapidJSON's SAX reader from one contiguous buffer, for the typed
// answer decoder and the record-stream parser.
//
// A JSONValues is used by one thread at a time.
#pragma once

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/io/reader.h"
#include "pkg/utf8/utf8.h"

namespace varndb::orvc::internal {

// A RapidJSON input stream over a NUL-terminated text, read byte by byte. The
// parser reaches the stream through a reference (no local copy), so a handler
// can ask where it stands while it is called.
struct BufferStream {
  using Ch = char;
  explicit BufferStream(const char* text) : begin(text), cur(text) {}

  Ch Peek() const { return *cur; }
  Ch Take() { return *cur++; }
  size_t Tell() const { return static_cast<size_t>(cur - begin); }
  // Output operations RapidJSON requires of a stream; only used in place,
  // which these decoders never do.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  const Ch* begin;
  const Ch* cur;
};

// The kinds of JSON value, and their names in error texts.
enum class JSONKind { Null, Bool, Number, String, Array, Object };

inline const char* KindName(JSONKind k) {
  switch (k) {
    case JSONKind::Null: return "null";
    case JSONKind::Bool: return "bool";
    case JSONKind::Number: return "number";
    case JSONKind::String: return "string";
    case JSONKind::Array: return "array";
    case JSONKind::Object: return "object";
  }
  return "value";
}

// Flags of every parse: numbers as their literal text, one value at a time,
// and no recursion, so that deep nesting cannot overflow the stack.
inline constexpr unsigned kJSONFlags = rapidjson::kParseNumbersAsStringsFlag |
                                       rapidjson::kParseStopWhenDoneFlag |
                                       rapidjson::kParseIterativeFlag;

// ---- The common record, without RapidJSON ---------------------------------
//
// Most values of a record stream are flat objects of plain members, and for
// them RapidJSON's general machinery (its state tables, and every string
// copied byte by byte onto its stack) costs more than all our handling of the
// record. ScanFlatObject reads such an object itself and gives the handler
// exactly the events RapidJSON would give for it, in the same order, with the
// texts pointing into `text` instead of a copy (so they are not followed by a
// NUL), or into `scratch` for a string with escapes. It takes only what it can
// judge at a glance:
//  - one object whose members' values are strings, numbers, true, false or
//    null, with JSON's four white-space bytes between tokens;
//  - strings without a byte below 0x20, their escapes decoded here;
//  - numbers of JSON's form with at most kMaxPlainDigits digits before the
//    point and at most two in the exponent (RapidJSON refuses numbers beyond
//    the double range, and these never are).
// For anything else (a nested value, a control byte, a number it cannot judge,
// a malformed or unfinished value, a handler that refuses an event) it
// returns 0, and the value is parsed by RapidJSON from its start, after the
// handler's Reset(): errors, offsets and the mending of JSONValues stay
// RapidJSON's alone. Otherwise it returns the object's length.
//
// `text` ends with a NUL, and kScanSlack bytes past any byte up to it can be
// read.
inline constexpr size_t kScanSlack = 16;
inline constexpr size_t kMaxPlainDigits = 200;

namespace scan {

inline const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
  return p;
}

// The first quote, backslash or byte below 0x20 (the text's NUL included)
// from p on.
inline const char* StopByte(const char* p) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  for (;; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, below), v));
    if (const int mask = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#else
  for (;; ++p) {
    const auto u = static_cast<unsigned char>(*p);
    if (u == '"' || u == '\\' || u < 0x20) return p;
  }
#endif
}

// The value of four hexadecimal digits at p, or -1.
inline int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

// Decodes the \u escape whose digits start at p into UTF-8 the way RapidJSON
// does (a high surrogate half needs its low half next; a low half alone is
// written as it is) and returns the byte after it, or nullptr where RapidJSON
// would fail. The text's NUL stops Hex4 before the end.
inline const char* ReadUnicodeEscape(const char* p, std::string& out) {
  int cp = Hex4(p);
  if (cp < 0) return nullptr;
  p += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (p[0] != '\\' || p[1] != 'u') return nullptr;
    const int low = Hex4(p + 2);
    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
    cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    p += 6;
  }
  utf8::Append(static_cast<char32_t>(cp), out);
  return p;
}

// Reads the string whose text starts at p (just after its opening quote):
// its text goes to `text`, a view into the input or, when the string holds
// escapes, into `scratch`. Returns the byte after the closing quote, or
// nullptr for a string this scan leaves to RapidJSON.
inline const char* ReadString(const char* p, std::string_view& text, std::string& scratch) {
  const char* stop = StopByte(p);
  if (*stop == '"') [[likely]] {
    text = std::string_view(p, static_cast<size_t>(stop - p));
    return stop + 1;
  }
  scratch.assign(p, stop);
  while (*stop == '\\') {
    p = stop + 2;
    switch (stop[1]) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u':
        p = ReadUnicodeEscape(p, scratch);
        if (p == nullptr) return nullptr;
        break;
      default: return nullptr;  // an escape RapidJSON refuses
    }
    stop = StopByte(p);
    scratch.append(p, stop);
  }
  if (*stop != '"') return nullptr;
  text = scratch;
  return stop + 1;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON number (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?) that starts
// at p: where it ends (nullptr when none does), and the number of digits of
// its integer part and of its exponent. The text is NUL-terminated, which
// ends any number.
struct Number {
  const char* end;
  size_t intDigits;
  size_t expDigits;
};

inline Number ReadNumber(const char* p) {
  Number n{nullptr, 0, 0};
  if (*p == '-') ++p;
  const char* digits = p;
  if (*p == '0') {
    ++p;
  } else {
    if (!IsDigit(*p)) return n;
    while (IsDigit(*p)) ++p;
  }
  n.intDigits = static_cast<size_t>(p - digits);
  if (*p == '.') {
    ++p;
    if (!IsDigit(*p)) return n;
    while (IsDigit(*p)) ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!IsDigit(*p)) return n;
    digits = p;
    while (IsDigit(*p)) ++p;
    n.expDigits = static_cast<size_t>(p - digits);
  }
  n.end = p;
  return n;
}

inline rapidjson::SizeType Length(std::string_view s) { return static_cast<rapidjson::SizeType>(s.size()); }

}  // namespace scan

template <class Handler>
size_t ScanFlatObject(const char* text, Handler& handler, std::string& scratch) {
  using namespace scan;
  const char* p = text;
  if (*p != '{' || !handler.StartObject()) return 0;
  p = SkipBlanks(p + 1);
  rapidjson::SizeType members = 0;
  std::string_view str;
  if (*p != '}') {
    for (;;) {
      if (*p != '"') return 0;
      p = ReadString(p + 1, str, scratch);
      if (p == nullptr || !handler.Key(str.data(), Length(str), true)) return 0;
      p = SkipBlanks(p);
      if (*p != ':') return 0;
      p = SkipBlanks(p + 1);
      bool ok;
      switch (*p) {
        case '"':
          p = ReadString(p + 1, str, scratch);
          if (p == nullptr) return 0;
          ok = handler.String(str.data(), Length(str), true);
          break;
        case 't':
          if (std::memcmp(p, "true", 4) != 0) return 0;
          ok = handler.Bool(true);
          p += 4;
          break;
        case 'f':
          if (std::memcmp(p, "false", 5) != 0) return 0;
          ok = handler.Bool(false);
          p += 5;
          break;
        case 'n':
          if (std::memcmp(p, "null", 4) != 0) return 0;
          ok = handler.Null();
          p += 4;
          break;
        default: {
          // Two exponent digits never leave the double range, which RapidJSON
          // refuses.
          const Number number = ReadNumber(p);
          const char* end = number.end;
          if (end == nullptr || number.intDigits > kMaxPlainDigits || number.expDigits > 2) return 0;
          ok = handler.RawNumber(p, static_cast<rapidjson::SizeType>(end - p), true);
          p = end;
        }
      }
      if (!ok) return 0;
      ++members;
      p = SkipBlanks(p);
      if (*p == '}') break;
      if (*p != ',') return 0;
      p = SkipBlanks(p + 1);
    }
  }
  if (!handler.EndObject(members)) return 0;
  return static_cast<size_t>(p + 1 - text);
}

// Reads one JSON value after another. The bytes of a value are parsed from
// one buffer: when a value runs past what has been read so far, more is read
// and the value is parsed again from its start, so a handler must accept
// being run again on the same value after Reset(). Whatever the reads, a
// stream gives the same values and the same error.
//
// Where RapidJSON departs from JSON, the bytes are mended before it sees them:
//  - a UTF-16 surrogate escape without its other half (\ud800 alone, \udc00
//    alone) is valid JSON, but RapidJSON refuses a lone high half and writes a
//    lone low half out as bytes that are not UTF-8; both are rewritten in
//    place to \ufffd (the same length, so offsets stay);
//  - its SIMD string scan lets the control bytes 0x1A-0x1F through where its
//    byte-by-byte scan refuses them, so from the first such byte on the bytes
//    are parsed byte by byte;
//  - it refuses numbers whose exponent or size goes beyond the double range
//    (1e400); a value holding one is parsed from a copy in which its numbers
//    are quoted, and StringWasNumber() tells the handler which texts those are.
class JSONValues {
 public:
  enum class Status { Value, End, Stopped, Failed };

  explicit JSONValues(io::Reader& reader) : reader_(reader) { buf_.resize(kChunk + kPad); }

  // Parses the next value through the handler: Value when it was parsed, End
  // at the clean end of the stream (nothing but white space left), Stopped
  // when the handler refused an event, Failed with Err() holding the
  // decoder's or the read error.
  template <class Handler>
  Status Next(Handler& handler) {
    if (!SkipSpace()) {
      err_ = read_err_;
      return read_err_ ? Status::Failed : Status::End;
    }
    value_offset_ = base_ + pos_;
    for (;;) {
      const size_t avail = ready_ - pos_;
      subs_.clear();
      Outcome out = Parse(handler, buf_.data() + pos_, avail, ctl_ < ready_);
      if (out.code == rapidjson::kParseErrorNumberTooBig) {
        QuoteNumbers(buf_.data() + pos_, avail);
        out = Parse(handler, copy_.data(), copy_.size(), true);
        out.offset = OffsetInBuffer(out.offset);
      }
      if (out.code == rapidjson::kParseErrorNone) {
        pos_ += out.offset;
        return Status::Value;
      }
      // An error or a refused event near the end of what has been read may
      // only mean that the value goes on (a number cut short reaches the
      // handler whole): read more and parse it again.
      if (!eof_ && out.offset + kLookback >= avail) {
        Grow();
        continue;
      }
      if (out.code == rapidjson::kParseErrorTermination) return Status::Stopped;
      err_ = ParseError(out.code, out.offset, avail);
      return Status::Failed;
    }
  }

  // For a handler's String(): true when that text was a number in the stream.
  bool StringWasNumber() {
    if (subs_.empty()) return false;
    if (next_sub_ < subs_.size() && stream_ && stream_->Tell() == subs_[next_sub_].after) {
      ++next_sub_;
      return true;
    }
    return false;
  }

  // The offset in the stream of the value last parsed.
  size_t ValueOffset() const { return value_offset_; }
  const Error& Err() const { return err_; }

 private:
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr size_t kPad = 64;       // the terminating NUL and room for 16-byte loads past it
  static_assert(kPad > kScanSlack);
  static constexpr size_t kLookback = 32;  // how far before the end an error of a cut value is found
  static constexpr size_t kScanPause = 32;  // values parsed without a scan after one it left
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // What one parse of a text gave: the error code (none, or termination for
  // a refused event) and the offset of the error, or the length parsed.
  struct Outcome {
    rapidjson::ParseErrorCode code;
    size_t offset;
  };

  // A quoted number of the copy: where its opening quote stands and the
  // offset just after its closing one.
  struct Quoted {
    size_t open;
    size_t after;
  };

  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  // Parses one value at the front of text (avail bytes, then a NUL that this
  // writes and takes away again): byte by byte, or else by ScanFlatObject
  // when it takes the value, or else with SIMD scanning.
  template <class Handler>
  Outcome Parse(Handler& handler, char* text, size_t avail, bool bytewise) {
    char* end = text + avail;
    const char kept = *end;
    *end = '\0';
    handler.Reset();
    next_sub_ = 0;
    rapidjson::ParseResult pr;
    size_t consumed = 0;
    if (bytewise) {
      // The handler asks this stream where it stands (StringWasNumber).
      BufferStream stream(text);
      stream_ = &stream;
      pr = json_.Parse<kJSONFlags>(stream, handler);
      stream_ = nullptr;
      consumed = stream.Tell();
    } else if (scan_pause_ == 0 && (consumed = ScanFlatObject(text, handler, scratch_)) != 0) {
      *end = kept;
      return {rapidjson::kParseErrorNone, consumed};
    } else {
      // A value the scan leaves costs a second parse; after one, the next
      // few go to RapidJSON straight away, so that a stream of such values
      // pays next to nothing for the scan.
      scan_pause_ = scan_pause_ == 0 ? kScanPause : scan_pause_ - 1;
      // RapidJSON's fastest stream, with SIMD scanning where it is built
      // with it; the buffer's padding keeps its aligned loads inside.
      handler.Reset();
      rapidjson::StringStream stream(text);
      pr = json_.Parse<kJSONFlags>(stream, handler);
      consumed = stream.Tell();
    }
    *end = kept;
    if (!pr.IsError()) return {rapidjson::kParseErrorNone, consumed};
    return {pr.Code(), pr.Offset()};
  }

  // Skips white space, reading on as needed; false at the end of the stream.
  bool SkipSpace() {
    for (;;) {
      while (pos_ < len_ && IsSpace(buf_[pos_])) ++pos_;
      if (pos_ < len_) return true;
      if (eof_) return false;
      Grow();
    }
  }

  // Moves the unparsed bytes to the front and reads more after them: at
  // least as much again as is held, so that a long value is read in a few
  // rounds.
  void Grow() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      base_ += pos_;
      len_ -= pos_;
      ready_ -= pos_;
      if (ctl_ != kNone) ctl_ -= pos_;
      pos_ = 0;
    }
    const size_t want = len_ + std::max(kChunk, len_);
    if (buf_.size() < want + kPad) buf_.resize(want + kPad);
    while (!eof_ && len_ < want) {
      auto [n, err] = reader_.Read(std::span<char>(buf_.data() + len_, want - len_));
      len_ += n;
      if (err) read_err_ = err;
      if (err || n == 0) eof_ = true;
    }
    buf_[len_] = '\0';
    Vet();
  }

  // The first backslash or byte 0x1A-0x1F in [i, end), or end.
  static size_t FindEscapeOrControl(const char* b, size_t i, size_t end) {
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

  // The length of the escape at b[i] once it is decided, a lone surrogate
  // half rewritten to U+FFFD; 0 when the bytes that decide it are not read yet.
  size_t VetEscape(char* b, size_t i) const {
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

  // Vets the bytes read since the last call (see the class comment). The
  // parser sees only vetted bytes; an escape cut by the end of what has been
  // read waits for the next read. Once a control byte is found nothing after
  // it matters: no value can be parsed past it.
  void Vet() {
    char* b = buf_.data();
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
  }

  // Copies the value at the front of text into copy_ with every number in it
  // quoted, in one pass, recording each in subs_. Where the parser is bound to
  // fail (a number where a key belongs, a malformed number) the rest is copied
  // as it is, for the parser to judge.
  void QuoteNumbers(const char* text, size_t avail) {
    copy_.clear();
    subs_.clear();
    open_.clear();
    bool key_next = false;  // the next token stands where an object's key belongs
    size_t i = 0;
    while (i < avail) {
      const char c = text[i];
      if (c == '"') {
        size_t j = i + 1;
        while (j < avail && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        j = std::min(j + 1, avail);
        copy_.append(text + i, j - i);
        i = j;
        key_next = false;
        if (open_.empty()) return;
      } else if (c == '{' || c == '[') {
        open_.push_back(c);
        key_next = c == '{';
        copy_ += c;
        ++i;
      } else if (c == '}' || c == ']') {
        copy_ += c;
        ++i;
        if (!open_.empty()) open_.pop_back();
        key_next = false;
        if (open_.empty()) return;
      } else if (c == ',') {
        key_next = !open_.empty() && open_.back() == '{';
        copy_ += c;
        ++i;
      } else if (c == '-' || scan::IsDigit(c)) {
        const scan::Number number = scan::ReadNumber(text + i);
        if (key_next || number.end == nullptr) {
          copy_.append(text + i, avail - i);
          return;
        }
        const size_t end = static_cast<size_t>(number.end - text);
        const size_t open = copy_.size();
        copy_ += '"';
        copy_.append(text + i, end - i);
        copy_ += '"';
        subs_.push_back({open, copy_.size()});
        i = end;
        if (open_.empty()) return;
      } else {
        copy_ += c;  // white space, ':', true, false, null, or what the parser refuses
        ++i;
      }
    }
  }

  // The offset in the buffer's text of an offset in the copy of QuoteNumbers.
  size_t OffsetInBuffer(size_t in_copy) const {
    size_t quotes = 0;
    for (const Quoted& q : subs_) quotes += (in_copy > q.open) + (in_copy >= q.after);
    return in_copy - quotes;
  }

  Error ParseError(rapidjson::ParseErrorCode code, size_t off, size_t avail) const {
    // A read error ends the stream; an error close to where it ended may come
    // from the cut, so the read error is the one to report.
    if (read_err_ && off + kLookback >= avail) return read_err_;
    const size_t at = value_offset_ + off;
    if (off < avail && buf_[pos_ + off] == '\0')
      return Errorf("invalid JSON at offset {}: unexpected NUL byte", at);
    if (off >= avail) return Errorf("invalid JSON at offset {}: unexpected end of input", at);
    return Errorf("invalid JSON at offset {}: {}", at, rapidjson::GetParseError_En(code));
  }

  io::Reader& reader_;
  rapidjson::Reader json_;
  // Bytes read: [pos_, len_) not yet parsed, [0, ready_) vetted and so seen
  // by the parser, a NUL at len_.
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t ready_ = 0;
  size_t ctl_ = kNone;  // where the first byte 0x1A-0x1F stands, if any
  size_t base_ = 0;     // stream offset of buf_[0]
  bool eof_ = false;
  Error read_err_;
  Error err_;
  size_t value_offset_ = 0;
  // A value with numbers too big for the decoder is parsed from a copy in
  // which its numbers are quoted; subs_ holds where each one stands.
  std::string copy_;
  std::string open_;  // QuoteNumbers' open objects and lists
  std::string scratch_;   // ScanFlatObject's strings with escapes
  size_t scan_pause_ = 0;  // values still to go to RapidJSON without a scan
  std::vector<Quoted> subs_;
  size_t next_sub_ = 0;
  const BufferStream* stream_ = nullptr;  // the stream of the parse under way
};

}  // namespace varndb::orvc::internal

namespace rapidjson {
template <>
struct StreamTraits<varndb::orvc::internal::BufferStream> {
  enum { copyOptimization = 0 };
};
}  // namespace rapidjson
