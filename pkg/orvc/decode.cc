/*
 * Binds a stream of JSON values onto the typed records of model.h without building a document
 * tree. The JSONValues reader drives a TypedHandler through SAX callbacks. The handler keeps a
 * stack of Frames: each holds either a record's key-to-field bindings from a Bind overload, or the
 * list that one field fills. Each scalar is written through the pointer of the binding its key
 * matched. ValueDecoder::Impl::Next binds the caller's record as the root before each value and
 * keeps the first error for every later call; DecodeAll uses a fresh record per value,
 * DecodeServerVersion one shared record.
 */
#include "pkg/orvc/decode.h"

#include <array>
#include <limits>
#include <string>

#include "pkg/orvc/json_stream.h"
#include "pkg/orvc/numbers.h"

namespace varndb::orvc {
namespace {

// ASCII-only lowercasing; bytes outside A..Z, including every byte of a multi-byte UTF-8 sequence,
// pass through unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality without regard to letter case of a received key and one of our
// (ASCII) JSON keys. Besides ASCII letters, the Kelvin sign and the long s fold
// to k and s; no other character folds to an ASCII letter.
bool FoldEqual(std::string_view key, std::string_view name) {
  // i walks the key's bytes and j the name's characters; each step uses one name character and
  // one, three or two key bytes. For example "NAME" against "name" advances both by one four times
  // and ends with both at their ends.
  size_t i = 0, j = 0;
  for (; i < key.size() && j < name.size(); ++j) {
    const char n = Lower(name[j]);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (Lower(key[i]) != n) return false;
      ++i;
    } else if (n == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (n == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  // Both must be used up, so a key that is shorter or longer than the name, such as "nam" for
  // "name", does not match.
  return i == key.size() && j == name.size();
}

using internal::JSONKind;
using internal::KindName;

// What a field of a typed record holds.
enum class Slot { Text, Int64, TextList, FieldList };

// One JSON key of a record and where its value goes; target points to a std::string for Text, an
// std::int64_t for Int64, a std::vector<std::string> for TextList and a std::vector<Field> for
// FieldList, as the casts in TypedHandler assume.
struct Binding {
  std::string_view key;
  Slot slot;
  void* target;
};

// The fields of one record being decoded, bound to their JSON keys.
struct RecordFrame {
  std::string_view type;  // the record's name, for errors
  // Resource binds exactly eight keys, filling every slot; the Bind overloads fill from index 0
  // and count says how many are in use.
  std::array<Binding, 8> bindings;
  size_t count = 0;
  // Key sets it to the index of the matched binding; TakePending reads it and sets it back to -1.
  int pending = -1;  // binding of the value that follows the last key
};

// Each Bind overload returns a frame whose targets point into *r, so the frame must not outlive
// the record.
RecordFrame Bind(ServerVersion* r) {
  RecordFrame f{"ServerVersion", {}, 0};
  f.bindings[f.count++] = {"version", Slot::Text, &r->Version};
  return f;
}

RecordFrame Bind(SchemaVersion* r) {
  RecordFrame f{"SchemaVersion", {}, 0};
  f.bindings[f.count++] = {"version", Slot::Text, &r->Version};
  f.bindings[f.count++] = {"releasedAt", Slot::Text, &r->ReleasedAt};
  return f;
}

RecordFrame Bind(Field* r) {
  RecordFrame f{"Field", {}, 0};
  f.bindings[f.count++] = {"name", Slot::Text, &r->Name};
  f.bindings[f.count++] = {"type", Slot::Text, &r->Type};
  return f;
}

RecordFrame Bind(Resource* r) {
  RecordFrame f{"Resource", {}, 0};
  f.bindings[f.count++] = {"version", Slot::Text, &r->Version};
  f.bindings[f.count++] = {"name", Slot::Text, &r->Name};
  f.bindings[f.count++] = {"table", Slot::Text, &r->Table};
  f.bindings[f.count++] = {"plural", Slot::Text, &r->Plural};
  f.bindings[f.count++] = {"count", Slot::Int64, &r->Count};
  f.bindings[f.count++] = {"capabilities", Slot::TextList, &r->Capabilities};
  f.bindings[f.count++] = {"structure", Slot::FieldList, &r->Fields};
  f.bindings[f.count++] = {"keys", Slot::TextList, &r->KeyFields};
  return f;
}

// One open container of the value being decoded: a record, or the list of a
// record's field (whose binding the frame keeps).
struct Frame {
  enum { Record, List } what;
  RecordFrame record;  // Record
  std::string_view owner;  // List: the record's name
  Binding list{};          // List: the field it fills
};

// The SAX handler that binds one JSON value to a typed record. It keeps its
// own stack of open containers, so nesting costs no recursion.
class TypedHandler {
 public:
  explicit TypedHandler(internal::JSONValues& values) : values_(values) {}
  void SetRoot(RecordFrame root) { root_ = root; }
  void Reset() {
    stack_.clear();
    skip_depth_ = 0;
    skipping_ = false;
    err_ = {};
  }
  const Error& Err() const { return err_; }

  bool Null() { return Scalar(JSONKind::Null, {}); }
  bool Bool(bool) { return Scalar(JSONKind::Bool, {}); }
  bool Int(int) { return Scalar(JSONKind::Number, {}); }
  bool Uint(unsigned) { return Scalar(JSONKind::Number, {}); }
  bool Int64(std::int64_t) { return Scalar(JSONKind::Number, {}); }
  bool Uint64(std::uint64_t) { return Scalar(JSONKind::Number, {}); }
  bool Double(double) { return Scalar(JSONKind::Number, {}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(JSONKind::Number, std::string_view(s, n));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    // When the stream reports this string event as a number, it is checked as a JSON number, so an
    // Int64 field takes its text.
    const JSONKind kind = values_.StringWasNumber() ? JSONKind::Number : JSONKind::String;
    return Scalar(kind, std::string_view(s, n));
  }
  bool StartObject() { return Start(JSONKind::Object); }
  bool StartArray() { return Start(JSONKind::Array); }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool EndArray(rapidjson::SizeType) { return End(); }

  // Keys come only inside objects, and every open object that is not skipped has a Record frame on
  // top. Exact matches are tried over all bindings before folded ones, so an exact key never loses
  // to a binding that matches only by case.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skipping_) return true;
    RecordFrame& r = stack_.back().record;
    const std::string_view key(s, n);
    r.pending = -1;
    for (size_t i = 0; i < r.count && r.pending < 0; ++i)
      if (r.bindings[i].key == key) r.pending = static_cast<int>(i);
    for (size_t i = 0; i < r.count && r.pending < 0; ++i)
      if (FoldEqual(key, r.bindings[i].key)) r.pending = static_cast<int>(i);
    // An unknown key starts skipping its value at depth zero; Scalar, Start and End then swallow
    // events until that value closes.
    if (r.pending < 0) {
      skipping_ = true;
      skip_depth_ = 0;
    }
    return true;
  }

 private:
  // Example: kind Number, type "Resource", key "keys", element true gives: cannot decode JSON
  // number into an element of field "keys" of Resource. Returning false stops the parse.
  bool Fail(JSONKind kind, std::string_view type, std::string_view key, bool element = false) {
    if (key.empty()) {
      err_ = Errorf("cannot decode JSON {} into {}", KindName(kind), type);
    } else {
      err_ = Errorf("cannot decode JSON {} into {}field \"{}\" of {}", KindName(kind),
                    element ? "an element of " : "", key, type);
    }
    return false;
  }

  // The binding that the value after the last key fills.
  Binding TakePending() {
    // Called only on a Record frame right after Key set pending; a known key always precedes the
    // value, since an unknown one starts skipping instead.
    RecordFrame& r = stack_.back().record;
    const Binding b = r.bindings[static_cast<size_t>(r.pending)];
    r.pending = -1;
    return b;
  }

  bool Scalar(JSONKind kind, std::string_view text) {
    if (skipping_) {
      // Depth zero means the skipped value is this scalar itself, so skipping ends; inside a
      // skipped container it goes on.
      if (skip_depth_ == 0) skipping_ = false;
      return true;
    }
    // A top-level null leaves the record untouched; any other top-level scalar fails.
    if (stack_.empty()) return kind == JSONKind::Null || Fail(kind, root_.type, {});
    Frame& f = stack_.back();
    if (f.what == Frame::List) {
      // For Null the text is empty, so a null element appends an empty string.
      if (f.list.slot == Slot::TextList && (kind == JSONKind::String || kind == JSONKind::Null)) {
        static_cast<std::vector<std::string>*>(f.list.target)->emplace_back(text);
        return true;
      }
      if (f.list.slot == Slot::FieldList && kind == JSONKind::Null) {
        static_cast<std::vector<Field>*>(f.list.target)->emplace_back();
        return true;
      }
      return Fail(kind, f.owner, f.list.key, true);
    }
    const Binding b = TakePending();
    // The pending binding is cleared before this check, so a null value leaves the field as it
    // was.
    if (kind == JSONKind::Null) return true;
    if (b.slot == Slot::Text && kind == JSONKind::String) {
      static_cast<std::string*>(b.target)->assign(text);
      return true;
    }
    if (b.slot == Slot::Int64 && kind == JSONKind::Number) {
      // The number's text is parsed, so "1.0", "1e3" and values past the int64 range fail here,
      // with the parse error in the message.
      auto [v, err] = internal::ParseInteger(text, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max());
      if (err) {
        err_ = Errorf("cannot decode JSON number {} into field \"{}\" of {}: {}", text, b.key,
                      f.record.type, err);
        return false;
      }
      *static_cast<std::int64_t*>(b.target) = v;
      return true;
    }
    return Fail(kind, f.record.type, b.key);
  }

  bool Start(JSONKind kind) {
    if (skipping_) {
      // Counts containers opened inside the skipped value, so End knows when that value closes.
      ++skip_depth_;
      return true;
    }
    if (stack_.empty()) {
      if (kind != JSONKind::Object) return Fail(kind, root_.type, {});
      // The root frame is copied from root_, so each value starts with pending at -1.
      stack_.push_back(Frame{Frame::Record, root_, {}, {}});
      return true;
    }
    Frame& f = stack_.back();
    if (f.what == Frame::List) {
      if (f.list.slot == Slot::FieldList && kind == JSONKind::Object) {
        auto* fields = static_cast<std::vector<Field>*>(f.list.target);
        // The new Field's frame is popped at its closing brace, before the next element can be
        // appended, so the pointers Bind takes into it are used only while that element is the
        // vector's last.
        stack_.push_back(Frame{Frame::Record, Bind(&fields->emplace_back()), {}, {}});
        return true;
      }
      return Fail(kind, f.owner, f.list.key, true);
    }
    const Binding b = TakePending();
    // Clearing at the opening bracket makes a later list for the same key replace the earlier one,
    // while a null leaves it.
    if (kind == JSONKind::Array && b.slot == Slot::TextList) {
      static_cast<std::vector<std::string>*>(b.target)->clear();
    } else if (kind == JSONKind::Array && b.slot == Slot::FieldList) {
      static_cast<std::vector<Field>*>(b.target)->clear();
    } else {
      return Fail(kind, f.record.type, b.key);
    }
    const std::string_view owner = f.record.type;
    stack_.push_back(Frame{Frame::List, {}, owner, b});
    return true;
  }

  bool End() {
    if (skipping_) {
      // The close of the skipped container itself brings the depth back to zero and ends skipping.
      if (--skip_depth_ == 0) skipping_ = false;
      return true;
    }
    // Outside skipping, each End matches a Start that pushed a frame; popping the root frame
    // leaves the stack empty for the next value.
    stack_.pop_back();
    return true;
  }

  internal::JSONValues& values_;
  RecordFrame root_;
  std::vector<Frame> stack_;
  size_t skip_depth_ = 0;  // open containers inside a skipped value
  bool skipping_ = false;  // the value after an unknown key is being skipped
  Error err_;
};

}  // namespace

struct ValueDecoder::Impl {
  explicit Impl(io::Reader& r) : values(r), handler(values) {}

  template <class T>
  Result<bool> Next(T* out) {
    // Once err is set, it is returned without reading further.
    if (err) return {false, err};
    // The root is rebound on every call, so each value writes into the record passed on this call.
    handler.SetRoot(Bind(out));
    switch (values.Next(handler)) {
      case internal::JSONValues::Status::Value: return {true, {}};
      case internal::JSONValues::Status::End: return {false, {}};
      // Stopped means a handler callback returned false, so the handler's error explains it;
      // Failed comes from the JSON reader itself.
      case internal::JSONValues::Status::Stopped: err = handler.Err(); break;
      case internal::JSONValues::Status::Failed: err = values.Err(); break;
    }
    return {false, err};
  }

  internal::JSONValues values;
  TypedHandler handler;
  Error err;  // the first failure; every later call gives it again
};

ValueDecoder::ValueDecoder(io::Reader& reader) : impl_(std::make_unique<Impl>(reader)) {}
ValueDecoder::~ValueDecoder() = default;

Result<bool> ValueDecoder::Next(ServerVersion* out) { return impl_->Next(out); }
Result<bool> ValueDecoder::Next(SchemaVersion* out) { return impl_->Next(out); }
Result<bool> ValueDecoder::Next(Resource* out) { return impl_->Next(out); }

namespace {

template <class T>
Result<std::vector<T>> DecodeAll(io::Reader& reader) {
  ValueDecoder d(reader);
  std::vector<T> out;
  for (;;) {
    // A fresh record per value, so fields absent from one value stay empty rather than carrying
    // over from the previous one.
    T record;
    auto [more, err] = d.Next(&record);
    // On error the records decoded so far are dropped.
    if (err) return {{}, err};
    if (!more) return {std::move(out), {}};
    out.push_back(std::move(record));
  }
}

}  // namespace

Result<ServerVersion> DecodeServerVersion(io::Reader& reader) {
  ValueDecoder d(reader);
  // One record for every value, so later values overwrite only the fields they carry.
  ServerVersion v;
  for (;;) {
    auto [more, err] = d.Next(&v);
    if (err) return {{}, err};
    if (!more) return {std::move(v), {}};
  }
}

Result<ServerVersion> DecodeServerVersion(std::string_view json) {
  io::MemoryReader r(json);
  return DecodeServerVersion(r);
}

Result<std::vector<SchemaVersion>> DecodeSchemaVersions(io::Reader& reader) {
  return DecodeAll<SchemaVersion>(reader);
}

Result<std::vector<SchemaVersion>> DecodeSchemaVersions(std::string_view json) {
  io::MemoryReader r(json);
  return DecodeAll<SchemaVersion>(r);
}

Result<std::vector<Resource>> DecodeResources(io::Reader& reader) {
  return DecodeAll<Resource>(reader);
}

Result<std::vector<Resource>> DecodeResources(std::string_view json) {
  io::MemoryReader r(json);
  return DecodeAll<Resource>(r);
}

}  // namespace varndb::orvc
