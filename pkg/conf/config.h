// Config: the settings of the tool's configuration file, and the reader that
// makes one from the file's text.
//
// The file is a text of lines: "[section]" headers, "key = value" pairs and
// "#" comments. Each pair is stored under "section:key" in lower case (the key
// alone above the first header or below "[]"); a later pair with the same key
// replaces the earlier value. Which keys exist is the program's business.
//
// A Config is a plain value. It is filled by one thread; once filled, any
// number of threads may read it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/errors/error.h"
#include "pkg/io/reader.h"

namespace varndb::conf {

/// The longest line the reader takes, in bytes (a carriage return before the
/// line feed counts, the line feed does not).
inline constexpr size_t kMaxLineBytes = 65535;

/// The error of a line longer than kMaxLineBytes; compare by identity.
extern const Error ErrLineTooLong;

class Config {
 public:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  /// The value stored under key, also when it is empty; def only when the key
  /// is absent. The key is compared byte for byte, so callers pass it in
  /// lower case.
  std::string Get(std::string_view key, std::string_view def) const;

  /// Stores value under key, replacing a value stored before.
  void Set(std::string key, std::string value);

  /// Every entry, in no defined order.
  const Map& Entries() const { return entries_; }

  size_t Size() const { return entries_.size(); }

 private:
  Map entries_;
};

/// Reads the configuration text to its end. On a read error or a line that is
/// too long, the Config holds what the lines before it gave, with that error.
Result<Config> Read(io::Reader& r);

/// Reads the file at path (opened read-only). A file that cannot be opened
/// gives an empty Config and the open error, which names the path.
Result<Config> ReadFile(const std::string& path);

}  // namespace varndb::conf
