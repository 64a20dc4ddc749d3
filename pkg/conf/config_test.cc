/*
 * Tests the configuration reader and its Unicode helpers. Read is fed text from memory, from a
 * reader that returns a few bytes at a time and then fails, and from real files in a temporary
 * directory, including files that cannot be opened or read. Results are copied into a sorted
 * std::map so that comparisons do not depend on the order of the hash map.
 */
#include "pkg/conf/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "pkg/conf/unicode.h"

namespace varndb::conf {
namespace {

using Entries = std::map<std::string, std::string>;

// Converts the unordered entries into a sorted map so that EXPECT_EQ can compare whole results.
Entries Sorted(const Config& cfg) { return Entries(cfg.Entries().begin(), cfg.Entries().end()); }

Result<Config> ReadText(std::string_view text) {
  io::MemoryReader r(text);
  return Read(r);
}

struct SyntaxCase {
  const char* name;
  std::string text;
  Entries want;
};

// Each case gives the text and the entries expected from it: "[s]\n=x\n" stores "s:", "[=x" stores
// the key "[", and invalid UTF-8 bytes are kept in keys and values unchanged.
TEST(ReadTest, Syntax) {
  const SyntaxCase cases[] = {
      {"empty file", "", {}},
      {"comments and blank lines only", "# a\n\n   \n\t# b = c\n", {}},
      {"hash later in the line is data", "[s]\na = b # c\n", {{"s:a", "b # c"}}},
      {"semicolon is data", "[s]\na = b ; c\n", {{"s:a", "b ; c"}}},
      {"split at the first equals sign", "[s]\nkey = a = b\n", {{"s:key", "a = b"}}},
      {"empty value is stored", "[s]\nkey =\n", {{"s:key", ""}}},
      {"section and key lower-cased, value kept",
       "[Database]\nType = MySQL\n",
       {{"database:type", "MySQL"}}},
      {"blanks inside brackets stay", "[ varndb ]\nurl=x\n", {{" varndb :url", "x"}}},
      {"keys above the first header and below []",
       "a=1\n[s]\nb=2\n[]\nc=3\n",
       {{"a", "1"}, {"s:b", "2"}, {"c", "3"}}},
      {"every bracket stripped from both ends", "[[x]]\nk=v\n", {{"x:k", "v"}}},
      {"inner brackets stay", "[a]b]\nk=v\n", {{"a]b:k", "v"}}},
      {"a header ignores its equals sign", "[s=t]\nk=v\n", {{"s=t:k", "v"}}},
      {"lone bracket is no header", "[s]\n[\n[=x\n[a=b\n", {{"s:[", "x"}, {"s:[a", "b"}}},
      {"line without equals sign ignored", "[s]\nfoo\n", {}},
      {"empty key stored under section and colon", "[s]\n=x\n", {{"s:", "x"}}},
      {"CR LF line ends", "[S]\r\nA = 1\r\nb=2\r\n", {{"s:a", "1"}, {"s:b", "2"}}},
      {"last line without line feed", "[s]\na=1", {{"s:a", "1"}}},
      {"later value wins, also across headers",
       "[s]\na=1\n[t]\na=x\n[s]\na=2\n",
       {{"s:a", "2"}, {"t:a", "x"}}},
      {"value keeps quotes and inner blanks", "[s]\na = \"x  y\" \n", {{"s:a", "\"x  y\""}}},
      {"unicode white space trimmed",
       "\xC2\xA0[s]\xE3\x80\x80\n\tk\xE2\x80\x83=\xC2\x85v w\xE2\x80\xA8\n",
       {{"s:k", "v w"}}},
      {"unicode lower case",
       "[\xC3\x89t\xC3\xA9]\n\xD0\x94=v\n",
       {{"\xC3\xA9t\xC3\xA9:\xD0\xB4", "v"}}},
      {"invalid UTF-8 kept", "[s]\nk\xFF=\xC3\n", {{"s:k\xFF", "\xC3"}}},
      {"indented comment", "[s]\n   # k=v\n", {}},
      {"byte order mark before the first header skipped",
       "\xEF\xBB\xBF[varndb]\nurl=x\n",
       {{"varndb:url", "x"}}},
      {"byte order mark before a first comment skipped", "\xEF\xBB\xBF# c\nk=v\n", {{"k", "v"}}},
      {"byte order mark on a later line is text",
       "[s]\n\xEF\xBB\xBF[t]\n\xEF\xBB\xBFk=v\n",
       {{"s:\xEF\xBB\xBFk", "v"}}},
      {"only the first byte order mark is skipped", "\xEF\xBB\xBF\xEF\xBB\xBFk=v", {{"\xEF\xBB\xBFk", "v"}}},
  };
  // EXPECT rather than ASSERT, so every case runs and reports by name.
  for (const auto& c : cases) {
    auto [cfg, err] = ReadText(c.text);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(Sorted(cfg), c.want) << c.name;
  }
}

TEST(ReadTest, LineLimit) {
  // "k=" plus this value is exactly kMaxLineBytes, that is 65535 bytes.
  const std::string value_at_limit(kMaxLineBytes - 2, 'v');  // "k=" + value
  struct {
    const char* name;
    std::string text;  // after a first line a=1
    bool fails;
  } cases[] = {
      {"line at the limit", "k=" + value_at_limit + "\nb=2\n", false},
      {"last line at the limit without line feed", "k=" + value_at_limit, false},
      {"line over the limit", "k=" + value_at_limit + "v\nb=2\n", true},
      {"carriage return counts", "k=" + value_at_limit + "\r\nb=2\n", true},
      {"last line over the limit", "k=" + value_at_limit + "v", true},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = ReadText("a=1\n" + c.text);
    if (c.fails) {
      // The lines after the long one are not read.
      EXPECT_EQ(err, ErrLineTooLong) << c.name;
      // Only the first line survives, because reading stops at the long line.
      EXPECT_EQ(Sorted(cfg), (Entries{{"a", "1"}})) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name;
      EXPECT_EQ(cfg.Get("k", "-"), value_at_limit) << c.name;
    }
  }
}

// Hands out its data in small pieces, then fails.
class FailingReader final : public io::Reader {
 public:
  explicit FailingReader(std::string data, Error err) : data_(std::move(data)), err_(err) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The error comes only once the data is used up, together with zero bytes.
    if (pos_ == data_.size()) return {0, err_};
    // At most three bytes per call, so most lines cross read boundaries and take the path that
    // joins pieces.
    const size_t n = std::min<size_t>({buf.size(), 3, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  Error err_;
};

TEST(ReadTest, ReaderErrorKeepsWhatCameBefore) {
  const Error boom = Error::New("boom");
  FailingReader r("[s]\na=1\nb=2\nc=", boom);
  auto [cfg, err] = Read(r);
  EXPECT_EQ(err, boom);
  // "c=" never reached a line feed before the error, so it is not stored.
  EXPECT_EQ(Sorted(cfg), (Entries{{"s:a", "1"}, {"s:b", "2"}}));
}

TEST(ConfigTest, GetDefaultsOnlyForAbsentKeys) {
  auto [cfg, err] = ReadText("[varndb]\nempty=\nset=x\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg.Get("varndb:empty", "def"), "");
  EXPECT_EQ(cfg.Get("varndb:set", "def"), "x");
  EXPECT_EQ(cfg.Get("varndb:absent", "def"), "def");
  // Keys are stored lower-cased, so an upper-case lookup finds nothing and returns the default.
  EXPECT_EQ(cfg.Get("VARNDB:SET", "def"), "def");  // lookup is byte for byte
}

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the array must be writable and holds the created path
    // afterwards.
    char tmpl[] = "/tmp/conf_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Permissions are restored before removal, and the error_code overloads keep TearDown from
    // throwing when cleanup fails.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    // Binary mode writes "\r\n" and zero bytes exactly as given.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string dir_;
};

TEST_F(ReadFileTest, ReadsAFile) {
  auto [cfg, err] = ReadFile(Write("a.conf", "[varndb]\r\nurl = klant.example\r\n"));
  EXPECT_FALSE(err);
  EXPECT_EQ(Sorted(cfg), (Entries{{"varndb:url", "klant.example"}}));
}

TEST_F(ReadFileTest, BadFilesGiveTheReadersError) {
  const std::string missing = dir_ + "/missing.conf";
  auto [cfg1, err1] = ReadFile(missing);
  EXPECT_EQ(err1.Text(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(cfg1.Size(), 0u);

  // A directory opens read-only, but reading it fails, so the error comes from the reader and
  // names the path.
  auto [cfg2, err2] = ReadFile(dir_);
  EXPECT_EQ(err2.Text(), "read " + dir_ + ": Is a directory");

  // A binary file without line feeds is one line far over the limit.
  std::string binary(200 * 1024, '\0');
  // The formula gives bytes from 1 to 251, so the only rewrite needed is the loop below, which
  // turns line feeds into zero bytes and leaves 200 KiB with no line end.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) % 251 + 1);
  for (char& ch : binary)
    if (ch == '\n') ch = '\0';
  auto [cfg3, err3] = ReadFile(Write("big.bin", binary));
  EXPECT_EQ(err3, ErrLineTooLong);

  // Short binary lines are data like any other: stored or ignored, never fatal.
  auto [cfg4, err4] =
      ReadFile(Write("small.bin", std::string("\0\x01=\xFE\n\xFF\xFF\n\x80[\n", 12)));
  EXPECT_FALSE(err4);
  EXPECT_EQ(cfg4.Get(std::string("\0\x01", 2), "-"), "\xFE");

  // Opens, but reading fails (address 0 of the process is not mapped).
  auto [cfg6, err6] = ReadFile("/proc/self/mem");
  EXPECT_EQ(err6.Text(), "read /proc/self/mem: Input/output error");

  if (geteuid() != 0) {  // root reads any file
    const std::string locked = Write("locked.conf", "a=1\n");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    auto [cfg5, err5] = ReadFile(locked);
    EXPECT_EQ(err5.Text(), "open " + locked + ": Permission denied");
  }
}

TEST(UnicodeTest, TrimAndLower) {
  EXPECT_EQ(TrimSpace(" \t\v\f\r\n x y \xE2\x80\x8A"), "x y");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B"
                      "x"),
            "\xE2\x80\x8B"
            "x");                          // zero-width space is no white space
  EXPECT_EQ(TrimSpace("x\xA0"), "x\xA0");  // a lone continuation byte is not U+00A0
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("AbC\xC3\x84\xCE\xA3\xF0\x9F\x98\x80"), "abc\xC3\xA4\xCF\x83\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace varndb::conf
