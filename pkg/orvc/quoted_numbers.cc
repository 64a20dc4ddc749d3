/*
 * Builds the quoted copy in one pass over the text. Open objects and lists are tracked in open_,
 * and each inserted pair of quotes is recorded in subs_. OffsetInText later subtracts those
 * inserted quotes to map a copy offset back to the text.
 */
#include "pkg/orvc/quoted_numbers.h"

#include <algorithm>
#include <cassert>

#include "pkg/orvc/json_scan.h"

namespace varndb::orvc::internal {

void QuotedNumbers::Quote(const char* text, size_t avail) {
  assert(text[avail] == '\0');  // ReadNumber stops at it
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
      // An unterminated string, or a backslash as the last byte, would step past avail; clamping
      // keeps j within the text.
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

size_t QuotedNumbers::OffsetInText(size_t in_copy) const {
  size_t quotes = 0;
  // Each quote opened before in_copy counts one, and each one closed counts one more. For a number
  // quoted at copy offset 5 as "12" (after 9), offset 7 maps to 6 and offset 9 maps to 7.
  for (const Quoted& q : subs_) quotes += (in_copy > q.open) + (in_copy >= q.after);
  return in_copy - quotes;
}

}  // namespace varndb::orvc::internal
