// Value: one dynamically typed database value, as records carry them and as
// statements bind them: null, boolean, point in time, 64-bit float, 32-bit or
// 64-bit integer, or text.
//
// A plain value type without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pkg/timeutil/time.h"

namespace varndb::sqldb {

enum class ValueKind { Null, Bool, Time, Double, Int32, Int64, Text };

class Value {
 public:
  /// Null.
  Value() = default;
  Value(bool b) : v_(b) {}
  Value(timeutil::Time t) : v_(std::move(t)) {}
  Value(double d) : v_(d) {}
  Value(std::int32_t i) : v_(i) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}

  // Setters that change the value where it stands, for code that fills the
  // same values over and over (a parser reusing its records): a value of the
  // same kind is overwritten without the variant's destroy-and-rebuild, and a
  // text keeps the room of the text it replaces.
  void SetNull() { v_.emplace<std::monostate>(); }
  void SetBool(bool b) { Put<bool>(b); }
  void SetTime(const timeutil::Time& t) { Put<timeutil::Time>(t); }
  void SetDouble(double d) { Put<double>(d); }
  void SetInt32(std::int32_t i) { Put<std::int32_t>(i); }
  void SetInt64(std::int64_t i) { Put<std::int64_t>(i); }
  void SetText(std::string_view s) {
    // Room far beyond the new text (left by one huge value) is given back
    // rather than kept for every later value.
    constexpr size_t kKeep = 4096;
    if (auto* t = std::get_if<std::string>(&v_); t && (t->capacity() <= kKeep || t->capacity() / 4 <= s.size())) {
      t->assign(s);
    } else {
      v_.emplace<std::string>(s);
    }
  }

  ValueKind Kind() const { return static_cast<ValueKind>(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }

  // Reads the value as its kind; asking for another kind is a programming error.
  bool AsBool() const { return std::get<bool>(v_); }
  const timeutil::Time& AsTime() const { return std::get<timeutil::Time>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  std::int32_t AsInt32() const { return std::get<std::int32_t>(v_); }
  std::int64_t AsInt64() const { return std::get<std::int64_t>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class T, class U>
  void Put(const U& x) {
    if (auto* p = std::get_if<T>(&v_)) {
      *p = x;
    } else {
      v_.template emplace<T>(x);
    }
  }

  std::variant<std::monostate, bool, timeutil::Time, double, std::int32_t, std::int64_t, std::string> v_;
};

/// The default text form: "<nil>", true/false, decimal digits, the shortest
/// decimal form of a float (exponent form below 1e-4 and from 1e6 on, as
/// 1e+06), the text itself, or a point in time as Time::String gives it.
std::string String(const Value& v);

/// The default text form of a float alone.
std::string FormatFloat(double d);

}  // namespace varndb::sqldb
