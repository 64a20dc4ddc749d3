/*
 * Keeps each product or comment as one finished token in tokens_, and joins the tokens with single
 * blanks only when String is read. Every Add returns the builder, so calls chain.
 */
#include "pkg/useragent/useragent.h"

namespace varndb::useragent {

UserAgent& UserAgent::AddProduct(std::string_view name, std::string_view version) {
  std::string token(name);
  token += '/';
  token += version;
  tokens_.push_back(std::move(token));
  return *this;
}

UserAgent& UserAgent::AddComment(const std::vector<std::string>& items) {
  // An empty list adds no token, so no stray "()" appears.
  if (items.empty()) return *this;
  std::string token = "(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) token += "; ";
    token += items[i];
  }
  token += ')';
  tokens_.push_back(std::move(token));
  return *this;
}

std::string UserAgent::String() const {
  std::string out;
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (i > 0) out += ' ';
    out += tokens_[i];
  }
  return out;
}

UserAgent New(std::string_view name, std::string_view version) {
  UserAgent ua;
  ua.AddProduct(name, version);
  return ua;
}

}  // namespace varndb::useragent
