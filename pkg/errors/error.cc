#include "pkg/errors/error.h"

namespace varndb {
namespace {

class TextError final : public ErrorDetail {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error Error::New(std::string text) { return Make<TextError>(std::move(text)); }

}  // namespace varndb
