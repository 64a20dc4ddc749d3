// Error and Result<T>: errors as values.
//
// An empty Error means success; `if (err)` tests for failure. Fixed error values
// (such as a package's "not supported" error) are made once and compared by
// identity with ==, never by text. A typed error carries fields of its own and is
// recognised with As<T>().
//
// Error is an immutable value that is cheap to copy; any thread may copy and
// read it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace varndb {

/// The interface of a typed error's payload: one operation that gives its text.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Text() const = 0;
};

/// The payload of a plain error: its text alone. A typed error whose only
/// field is its text derives from it.
class TextError : public ErrorDetail {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class Error {
 public:
  /// Success.
  Error() = default;

  /// A new error with a fixed text; every call makes a distinct identity.
  static Error New(std::string text);

  /// A new typed error whose payload is T, built from the arguments.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return detail_ != nullptr; }

  /// The error's text; the empty text for success.
  std::string Text() const { return detail_ ? detail_->Text() : std::string(); }

  /// The typed payload when this error was made as T (or a subclass), else null.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(detail_.get());
  }

  /// Identity: true for copies of the same error (or two successes).
  friend bool operator==(const Error& a, const Error& b) { return a.detail_ == b.detail_; }

 private:
  explicit Error(std::shared_ptr<const ErrorDetail> d) : detail_(std::move(d)) {}
  std::shared_ptr<const ErrorDetail> detail_;
};

/// A new error whose text is the format filled with the arguments (fmt syntax).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

/// A value together with the error of the operation that made it; the value
/// has no meaning when the error is set. Works with structured bindings:
///   auto [schema, err] = client.Schema();
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace varndb

/// Errors format as their text, so they can stand in a fmt argument list.
template <>
struct fmt::formatter<varndb::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const varndb::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
