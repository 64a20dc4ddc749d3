// UserAgent: builds the text of an HTTP "User-Agent" header from product
// tokens ("name/version") and comments ("(a; b)"), in the order added.
//
// Texts go in unchanged: nothing is escaped, trimmed or checked. A builder is
// made, filled and read by one thread; the text it gives is a plain string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varndb::useragent {

class UserAgent {
 public:
  /// Appends the product token "name/version".
  UserAgent& AddProduct(std::string_view name, std::string_view version);

  /// Appends one comment: the items joined by "; " inside parentheses. An
  /// empty list appends nothing; one empty item appends "()".
  UserAgent& AddComment(const std::vector<std::string>& items);

  /// All tokens joined by single blanks, in the order added.
  std::string String() const;

 private:
  std::vector<std::string> tokens_;
};

/// A new builder whose one token is the product token "name/version".
UserAgent New(std::string_view name, std::string_view version);

}  // namespace varndb::useragent
