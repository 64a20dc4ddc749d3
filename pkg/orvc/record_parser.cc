#include "pkg/orvc/record_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/orvc/data_type.h"
#include "pkg/orvc/handoff.h"
#include "pkg/orvc/json_stream.h"

namespace varndb::orvc {
namespace {

using internal::JSONKind;
using internal::KindName;

// Maps a record's keys to key slots, one slot per distinct field name, built
// once per parse. Records of a stream mostly carry their keys in the same
// order, so the slot found at each key position is remembered and tried first.
class KeyTable {
 public:
  explicit KeyTable(const std::vector<Field>& fields) {
    for (const Field& f : fields) {
      bool found = false;
      for (const std::string& n : names_) found = found || n == f.Name;
      if (!found) names_.push_back(f.Name);
    }
    for (size_t i = 0; i < names_.size(); ++i) slots_.emplace(names_[i], static_cast<int>(i));
  }

  size_t Size() const { return names_.size(); }
  int SlotOf(std::string_view name) const { return slots_.at(name); }

  // The slot of the key at this position of its record, or -1 for a key that
  // names no field.
  int Find(std::string_view key, size_t position) {
    if (position < guessed_ && SameBytes(guess_keys_[position], key)) return guess_slots_[position];
    return Lookup(key, position);
  }

 private:
  static constexpr size_t kMaxGuesses = 256;

  // Keys are short: comparing them eight bytes at a time beats a call to
  // memcmp.
  static std::uint64_t Load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static std::uint32_t Load4(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static bool SameBytes(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8) {
      for (size_t i = 0; i + 8 < n; i += 8)
        if (Load8(p + i) != Load8(q + i)) return false;
      return Load8(p + n - 8) == Load8(q + n - 8);  // the last eight, perhaps again
    }
    if (n >= 4) return Load4(p) == Load4(q) && Load4(p + n - 4) == Load4(q + n - 4);
    for (size_t i = 0; i < n; ++i)
      if (p[i] != q[i]) return false;
    return true;
  }

  // A key that is not the one seen last at its position: looked up, and
  // remembered for the next record.
  [[gnu::noinline]] int Lookup(std::string_view key, size_t position) {
    const auto it = slots_.find(key);
    const int slot = it == slots_.end() ? -1 : it->second;
    if (position < kMaxGuesses) {
      if (position >= guessed_) {
        guessed_ = position + 1;
        guess_keys_.resize(guessed_);
        guess_slots_.resize(guessed_, -1);
      }
      guess_keys_[position].assign(key);
      guess_slots_[position] = slot;
    }
    return slot;
  }

  std::vector<std::string> names_;  // distinct field names; fixed after construction
  std::unordered_map<std::string_view, int> slots_;  // views into names_
  // By key position: the key seen there last and its slot.
  size_t guessed_ = 0;
  std::vector<std::string> guess_keys_;
  std::vector<int> guess_slots_;
};

// The SAX handler that turns one JSON value into one record. Values are
// converted as they arrive, straight into their field's place, so no map of
// the record is built; a repeated key converts again and overwrites.
class RecordHandler {
 public:
  RecordHandler(internal::JSONValues& values, const Resource& resource,
                std::optional<timeutil::Zone> zone)
      : json_(values), resource_(resource), zone_(zone), keys_(resource.Fields), first_of_(keys_.Size(), -1) {
    const size_t n = resource.Fields.size();
    types_.reserve(n);
    next_of_.assign(n, -1);
    std::vector<int> last_of(keys_.Size(), -1);
    for (size_t i = 0; i < n; ++i) {
      types_.push_back(&DataTypeFor(resource.Fields[i].Type));
      const auto slot = static_cast<size_t>(keys_.SlotOf(resource.Fields[i].Name));
      (last_of[slot] < 0 ? first_of_[slot] : next_of_[static_cast<size_t>(last_of[slot])]) = static_cast<int>(i);
      last_of[slot] = static_cast<int>(i);
    }
    state_.assign(n, State::None);
    values_.resize(n);
    error_of_.resize(n);
  }

  // The kind of a top-level value that is not a record, after a refused one.
  JSONKind TopLevelKind() const { return top_kind_; }

  // Starts a value afresh (also a value parsed again).
  void Reset() {
    std::fill(state_.begin(), state_.end(), State::None);
    errors_ = 0;
    depth_ = 0;
    slot_ = -1;
    key_position_ = 0;
    capturing_ = false;
  }

  // Moves the record just parsed into obj, whose earlier values the handler
  // keeps as the places of the next record, so that their room (texts above
  // all) is used again.
  void TakeObject(Object& obj) {
    const size_t n = state_.size();
    for (size_t i = 0; i < n; ++i)
      if (state_[i] == State::None) values_[i].SetNull();
    obj.Errors.clear();
    if (errors_ == 0) {
      obj.Values.swap(values_);
    } else {
      obj.Values.clear();
      for (size_t i = 0; i < n; ++i) {
        if (state_[i] == State::Error) {
          obj.Errors.push_back(std::move(error_of_[i]));
        } else {
          obj.Values.push_back(std::move(values_[i]));
        }
      }
    }
    values_.resize(n);
    std::fill(state_.begin(), state_.end(), State::None);
    errors_ = 0;
  }

  bool Null() {
    if (depth_ == 1) {
      SetNull(slot_);
    } else if (capturing_) {
      Separate();
      capture_ += "null";
    }
    return true;  // a top-level null is a record of nulls
  }
  bool Bool(bool b) {
    const std::string_view text = b ? "true" : "false";
    if (depth_ == 1) return Convert(slot_, text, JSONKind::Bool);
    if (depth_ == 0) return TopLevel(JSONKind::Bool);
    if (capturing_) {
      Separate();
      capture_ += text;
    }
    return true;
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1) return Convert(slot_, std::string_view(s, n), JSONKind::Number);
    if (depth_ == 0) return TopLevel(JSONKind::Number);
    if (capturing_) {
      Separate();
      capture_.append(s, n);
    }
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (json_.StringWasNumber()) return RawNumber(s, n, true);
    if (depth_ == 1) return Convert(slot_, std::string_view(s, n), JSONKind::String);
    if (depth_ == 0) return TopLevel(JSONKind::String);
    if (capturing_) {
      Separate();
      Quote(std::string_view(s, n));
    }
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1) {
      slot_ = keys_.Find(std::string_view(s, n), key_position_++);
    } else if (capturing_) {
      Separate();
      Quote(std::string_view(s, n));
      capture_ += ':';
    }
    return true;
  }
  bool StartObject() { return Start('{'); }
  bool StartArray() { return Start('['); }
  bool EndObject(rapidjson::SizeType) { return End('}', JSONKind::Object); }
  bool EndArray(rapidjson::SizeType) { return End(']', JSONKind::Array); }

  // Numbers always arrive as their text (RawNumber).
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(std::int64_t) { return true; }
  bool Uint64(std::uint64_t) { return true; }
  bool Double(double) { return true; }

 private:
  enum class State : unsigned char { None, Value, Error };

  bool TopLevel(JSONKind kind) {
    top_kind_ = kind;
    return false;
  }

  bool Start(char open) {
    if (depth_ == 0) {
      if (open == '[') return TopLevel(JSONKind::Array);
      key_position_ = 0;
    } else if (depth_ == 1) {
      capturing_ = slot_ >= 0;
      if (capturing_) capture_.assign(1, open);
    } else if (capturing_) {
      Separate();
      capture_ += open;
    }
    ++depth_;
    return true;
  }

  bool End(char close, JSONKind kind) {
    --depth_;
    if (depth_ >= 1 && capturing_) {
      capture_ += close;
      if (depth_ == 1) {
        capturing_ = false;
        return Convert(slot_, capture_, kind);
      }
    }
    return true;
  }

  // A comma before the next element or member of a captured list or object.
  void Separate() {
    const char last = capture_.back();
    if (last != '[' && last != '{' && last != ':') capture_ += ',';
  }

  // A text as a JSON string: quotes, backslashes and control bytes escaped,
  // every other byte as it came.
  void Quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    capture_ += '"';
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        capture_ += '\\';
        capture_ += c;
      } else if (u < 0x20) {
        switch (c) {
          case '\n': capture_ += "\\n"; break;
          case '\r': capture_ += "\\r"; break;
          case '\t': capture_ += "\\t"; break;
          case '\b': capture_ += "\\b"; break;
          case '\f': capture_ += "\\f"; break;
          default:
            capture_ += "\\u00";
            capture_ += kHex[u >> 4];
            capture_ += kHex[u & 15];
        }
      } else {
        capture_ += c;
      }
    }
    capture_ += '"';
  }

  // Makes the field null again. Its place keeps what it holds (for its
  // room); TakeObject writes the null.
  void Clear(size_t f) {
    if (state_[f] == State::Error) --errors_;
    state_[f] = State::None;
  }

  void SetNull(int slot) {
    if (slot < 0) return;
    for (int f = first_of_[static_cast<size_t>(slot)]; f >= 0; f = next_of_[static_cast<size_t>(f)])
      Clear(static_cast<size_t>(f));
  }

  // Converts the text into the place of every field of the slot (none for a
  // key that names no field).
  bool Convert(int slot, std::string_view text, JSONKind kind) {
    if (slot >= 0) ConvertFields(slot, text, kind);
    return true;
  }

  void ConvertFields(int slot, std::string_view text, JSONKind kind) {
    for (int i = first_of_[static_cast<size_t>(slot)]; i >= 0; i = next_of_[static_cast<size_t>(i)]) {
      const auto f = static_cast<size_t>(i);
      if (Error err = types_[f]->ConvertInto(text, zone_, values_[f])) [[unlikely]] {
        Fail(f, text, kind, err);
      } else {
        if (state_[f] == State::Error) --errors_;
        state_[f] = State::Value;
      }
    }
  }

  [[gnu::noinline, gnu::cold]] void Fail(size_t f, std::string_view text, JSONKind kind, const Error& err) {
    const Field& field = resource_.Fields[f];
    Clear(f);
    error_of_[f] = Errorf("could not convert {} to {} ({}.{}#{}): {}", text, field.Type, resource_.Name,
                          field.Name, KindName(kind), err);
    state_[f] = State::Error;
    ++errors_;
  }

  internal::JSONValues& json_;
  const Resource& resource_;
  const std::optional<timeutil::Zone> zone_;
  KeyTable keys_;
  // The fields of each key slot, as a list: the first by slot, the next one
  // of the same name by field (-1 ends it).
  std::vector<int> first_of_;
  std::vector<int> next_of_;
  std::vector<const DataType*> types_;          // by field
  // The record being parsed, by field: a value's place means something only
  // when its state is Value; otherwise it holds an earlier value, kept for
  // its room.
  std::vector<State> state_;
  std::vector<FieldValue> values_;
  std::vector<Error> error_of_;
  size_t errors_ = 0;  // fields whose state is Error

  int depth_ = 0;             // open objects and lists; 1 inside a record
  int slot_ = -1;             // key slot of the record's current key
  size_t key_position_ = 0;   // keys seen so far in the record
  bool capturing_ = false;    // a list or object of a field is being written out
  std::string capture_;       // its compact JSON text
  JSONKind top_kind_ = JSONKind::Object;
};

// Records pass from the parser's thread to the consumer's in batches: a
// rendezvous per record would cost the consumer a wake-up or a round trip
// between two cores for every record, about a third of an insert into a local
// database or more.
// A batch closes at kBatchRecords records, or early with its first record
// that starts kBatchBytes or more of the stream after the batch's first one.
// So a batch holds the records that start within kBatchBytes of its start
// and one record more, whole, however long: long records pass about
// kBatchBytes of them at a time rather than kBatchRecords.
// The parser fills the next batch while the consumer works on the last
// one taken, and waits while the batch before it has not been taken yet: at
// most one batch waits, and the parse holds about three batches in memory.
// The first batch of a parse holds kFirstBatchRecords, and each next one
// twice as many up to kBatchRecords, so that the consumer starts on the first
// records at once instead of waiting for a whole batch (the parser is faster
// than any consumer that stores what it takes, so it stays ahead).
constexpr size_t kBatchRecords = 1024;
constexpr size_t kFirstBatchRecords = 32;
constexpr size_t kBatchBytes = 256 << 10;

struct Batch {
  std::vector<Object> records;  // [0, size) hold records; the rest keep their room
  size_t size = 0;
};

// Hands each batch to a function, on the parser's thread.
class DirectSink {
 public:
  explicit DirectSink(const std::function<void(Object&)>& take) : take_(take) {}
  bool Put(Batch& batch) {
    for (size_t i = 0; i < batch.size; ++i) take_(batch.records[i]);
    return true;
  }
  bool Cancelled() const { return false; }

 private:
  const std::function<void(Object&)>& take_;
};

// Parses the whole stream, handing the records over batch by batch to `out`
// (a Handoff<Batch> or a DirectSink); returns the parse's error, or none when
// the consumer cancelled.
template <class Out>
Error Parse(io::Reader& reader, std::optional<timeutil::Zone> zone, const Resource& resource,
            const RecordCheck& check, Out& out) {
  internal::JSONValues values(reader);
  RecordHandler handler(values, resource, zone);
  Batch batch;  // the consumer's last batch comes back in it
  size_t batch_start = 0;
  size_t batch_records = kFirstBatchRecords;  // where this batch closes
  auto hand_over = [&] {
    if (batch.size == 0) return true;
    if (!out.Put(batch)) return false;
    batch.size = 0;
    batch_records = std::min(2 * batch_records, kBatchRecords);
    return true;
  };
  internal::JSONValues::Status status;
  while ((status = values.Next(handler)) == internal::JSONValues::Status::Value) {
    if (batch.size == 0) batch_start = values.ValueOffset();
    if (batch.size == batch.records.size()) batch.records.emplace_back();
    Object& record = batch.records[batch.size++];
    handler.TakeObject(record);
    if (check) check(resource, record);
    if (out.Cancelled()) return Error();
    if (batch.size == batch_records || values.ValueOffset() - batch_start >= kBatchBytes) {
      if (!hand_over()) return Error();
    }
  }
  if (!hand_over()) return Error();
  if (status == internal::JSONValues::Status::Stopped) {
    return Errorf("invalid record at offset {}: a JSON {} where an object was expected",
                  values.ValueOffset(), KindName(handler.TopLevelKind()));
  }
  if (status == internal::JSONValues::Status::Failed) return values.Err();
  return Error();
}

}  // namespace

namespace internal {

// One running parse: the parser's thread, its own copy of the resource, and
// the hand-off to the consumer. The error is written by the parser's thread
// before it ends and read by the consumer after joining it.
class ParseTask {
 public:
  ParseTask(io::Reader& reader, std::optional<timeutil::Zone> zone, Resource resource,
            RecordCheck check)
      : resource_(std::move(resource)), check_(std::move(check)) {
    try {
      thread_ = std::thread([this, &reader, zone] { Run(reader, zone); });
    } catch (const std::system_error& e) {
      err_ = Errorf("cannot start the record parser: {}", e.what());
      handoff_.Close();
    }
  }

  ~ParseTask() {
    if (!thread_.joinable()) return;
    handoff_.Cancel();
    thread_.join();
  }

  bool Next(Object& out) {
    if (next_ == current_.size) {
      if (!handoff_.Take(current_)) return false;
      next_ = 0;
    }
    // A swap, so that the consumer's last record goes back with the batch
    // and its room is used again.
    std::swap(out, current_.records[next_++]);
    return true;
  }

  Error Wait() {
    Object dropped;
    while (Next(dropped)) {
    }
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  void Run(io::Reader& reader, std::optional<timeutil::Zone> zone) {
    err_ = Parse(reader, zone, resource_, check_, handoff_);
    handoff_.Close();
  }

  const Resource resource_;
  const RecordCheck check_;
  Handoff<Batch> handoff_;
  Batch current_;    // the consumer's batch
  size_t next_ = 0;  // its next record
  Error err_;
  std::thread thread_;  // last: started once everything it uses is built
};

Error ParseObjectStreamHere(io::Reader& stream, std::optional<timeutil::Zone> zone, const Resource& resource,
                            const std::function<void(Object&)>& take, const RecordCheck& check) {
  DirectSink sink(take);
  return Parse(stream, zone, resource, check, sink);
}

}  // namespace internal

ParseResult ParseObjectStream(io::Reader& stream, std::optional<timeutil::Zone> zone,
                              Resource resource, RecordCheck check) {
  return ParseResult(std::make_unique<internal::ParseTask>(stream, zone, std::move(resource),
                                                           std::move(check)));
}

ParseResult::ParseResult(std::unique_ptr<internal::ParseTask> task) : task_(std::move(task)) {}
ParseResult::ParseResult(ParseResult&& other) noexcept = default;
ParseResult& ParseResult::operator=(ParseResult&& other) noexcept = default;
ParseResult::~ParseResult() = default;

bool ParseResult::Next(Object* out) { return task_ && task_->Next(*out); }

Error ParseResult::Wait() { return task_ ? task_->Wait() : Error(); }

}  // namespace varndb::orvc
