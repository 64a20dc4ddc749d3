/*
 * Turns configuration text into a Config: a map from lower-cased "section:key" to the trimmed
 * value. Read pulls chunks from any io::Reader and splits them at line feeds, joining pieces of a
 * line that cross chunk boundaries. Each finished line has its carriage return dropped (and, for
 * the first line only, a byte order mark) and then goes to ParseLine, which updates the current
 * section or stores a pair. ReadFile opens a file and hands a FileReader, which closes the
 * descriptor when destroyed, to Read.
 */
#include "pkg/conf/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/conf/unicode.h"

namespace varndb::conf {

const Error ErrLineTooLong =
    Errorf("line too long: a line may hold at most {} bytes", kMaxLineBytes);

std::string Config::Get(std::string_view key, std::string_view def) const {
  // A lookup by string_view with no temporary string, made possible by the transparent hash and
  // equal_to<> of Map.
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  return std::string(def);
}

void Config::Set(std::string key, std::string value) {
  entries_.insert_or_assign(std::move(key), std::move(value));
}

namespace {

// Applies one line (without its line feed) to the Config.
void ParseLine(std::string_view raw, std::string& section, Config& cfg) {
  const std::string_view line = TrimSpace(raw);
  // Trimming comes first, so an indented "#" is still a comment.
  if (line.empty() || line.front() == '#') return;
  if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
    // Strips every bracket from both ends: "[[x]]" gives "x", "[a]b]" gives "a]b", and "[]" finds
    // no other character and gives the empty section. A lone "[" is shorter than two bytes, so it
    // is read as a key.
    const size_t begin = line.find_first_not_of("[]");
    section = begin == std::string_view::npos
                  ? std::string()
                  : std::string(line.substr(begin, line.find_last_not_of("[]") + 1 - begin));
    return;
  }
  const size_t eq = line.find('=');
  // A line with no equals sign is ignored, not an error.
  if (eq == std::string_view::npos) return;
  const std::string_view key = TrimSpace(line.substr(0, eq));
  const std::string_view value = TrimSpace(line.substr(eq + 1));
  // The section is joined before lower-casing, so both parts are lowered together; an empty key
  // under "[s]" is stored as "s:".
  std::string full = section.empty() ? std::string(key) : section + ":" + std::string(key);
  cfg.Set(ToLower(full), std::string(value));
}

std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A Reader over an open file descriptor, closed when the reader goes.
class FileReader final : public io::Reader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A close that fails is not reported, since every byte has already been read.
  ~FileReader() override { ::close(fd_); }  // a failed close changes nothing read
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return {static_cast<size_t>(n), {}};
      // A read interrupted by a signal is retried; zero bytes means end of file.
      if (errno == EINTR) continue;
      return {0, Errorf("read {}: {}", path_, std::strerror(errno))};
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Windows editors start a UTF-8 file with a byte order mark; it belongs to
// the file, not to its first line. Anywhere else it is text.
std::string_view DropByteOrderMark(std::string_view line) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (line.starts_with(kBOM)) line.remove_prefix(kBOM.size());
  return line;
}

}  // namespace

Result<Config> Read(io::Reader& r) {
  Config cfg;
  std::string section;
  std::string line;  // the part of the current line read so far
  bool first = true;
  // The first flag is cleared by the first line parsed, even an empty one, so the mark is skipped
  // only at the start of the text.
  const auto parse = [&](std::string_view l) {
    if (first) l = DropByteOrderMark(l);
    first = false;
    ParseLine(DropCR(l), section, cfg);
  };
  char buf[64 * 1024];
  for (;;) {
    auto [n, err] = r.Read(buf);
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      // Measured before DropCR, so a carriage return counts: "k=" plus 65533 bytes passes, and one
      // more byte, or an "\r", fails. The check also covers an unfinished piece, so a long line
      // fails before it is joined.
      if (line.size() + piece.size() > kMaxLineBytes) return {std::move(cfg), ErrLineTooLong};
      if (lf == std::string_view::npos) {
        line.append(piece);
        break;
      }
      // A line that lies wholly in this chunk is parsed in place without copying it into line.
      if (line.empty()) {
        parse(piece);
      } else {
        line.append(piece);
        parse(line);
        line.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
    // Data delivered with an error is parsed first; an unfinished last line is then dropped, so
    // "c=" at the end of a failing reader stores nothing.
    if (err) return {std::move(cfg), err};
    if (n == 0) break;
  }
  // The last line needs no line feed.
  if (!line.empty()) parse(line);
  return {std::move(cfg), {}};
}

Result<Config> ReadFile(const std::string& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from being inherited by programs started with exec; an open
    // interrupted by a signal is retried.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {Config(), Errorf("open {}: {}", path, std::strerror(errno))};
  FileReader reader(fd, path);
  // The reader closes the descriptor when it goes out of scope after Read returns, on success and
  // on error alike.
  return Read(reader);
}

}  // namespace varndb::conf
