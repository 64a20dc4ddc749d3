/*
 * Tests WriteFileWhole in a fresh directory per test. It covers the permission bits under a set
 * file-creation mask, replacing versus keeping an existing file, and what is left after a write
 * fails part way, first at the file-size limit and then in a child process on a full tmpfs. Each
 * test checks the error text and the directory listing, so a leftover temporary file shows as an
 * extra name.
 */
#include "pkg/io/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace varndb::io {
namespace {

namespace fs = std::filesystem;

class WriteFileWholeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created directory's name.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The names in the directory: no temporary file may stay behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission and special bits and drops the file-type bits.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(WriteFileWholeTest, WritesWithTheModeAndReplacesOnlyWhenAsked) {
  // With mask 022, 0600 stays 0600 and 0666 becomes 0644; the old mask is restored right after.
  const mode_t mask = ::umask(022);
  EXPECT_FALSE(WriteFileWhole(Path("key"), "secret", 0600, Existing::Keep));
  EXPECT_FALSE(WriteFileWhole(Path("crt"), "one", 0666, Existing::Replace));
  EXPECT_EQ(Mode(Path("key")), 0600u);
  EXPECT_EQ(Mode(Path("crt")), 0644u);
  ::umask(mask);

  EXPECT_FALSE(WriteFileWhole(Path("crt"), "two", 0666, Existing::Replace));
  EXPECT_EQ(Read(Path("crt")), "two");
  // The second Keep write finds "key" present and must leave "secret" in it.
  EXPECT_EQ(WriteFileWhole(Path("key"), "other", 0600, Existing::Keep).Text(),
            "open " + Path("key") + ": File exists");
  EXPECT_EQ(Read(Path("key")), "secret");
  EXPECT_EQ(Names(), (std::vector<std::string>{"crt", "key"}));

  // The missing directory makes the temporary file's creation fail, reported as "open" on the
  // target path.
  EXPECT_EQ(WriteFileWhole(Path("no/such"), "x", 0600, Existing::Keep).Text(),
            "open " + Path("no/such") + ": No such file or directory");
}

// A write that fails part way (here at the file-size limit, as on a full
// disk) leaves the path as it was: absent, or with its old text.
TEST_F(WriteFileWholeTest, FailedWriteLeavesNothingHalfWritten) {
  EXPECT_FALSE(WriteFileWhole(Path("crt"), "old", 0666, Existing::Replace));
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  // SIGXFSZ is ignored so that going past the limit makes write fail with EFBIG instead of ending
  // the process.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit small = before;
  // 1000 bytes lies below the 5000-byte texts; "old" was written before the limit was set.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  const std::string big(5000, 'k');
  const Error keyErr = WriteFileWhole(Path("key"), big, 0600, Existing::Keep);
  const Error crtErr = WriteFileWhole(Path("crt"), big, 0666, Existing::Replace);

  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
  EXPECT_EQ(keyErr.Text(), "write " + Path("key") + ": File too large");
  EXPECT_EQ(crtErr.Text(), "write " + Path("crt") + ": File too large");
  // Only "crt" remains: neither "key" nor any temporary file.
  EXPECT_EQ(Names(), std::vector<std::string>{"crt"});
  EXPECT_EQ(Read(Path("crt")), "old");

  // With the limit lifted, the same Keep write succeeds, since the failed one left no "key".
  EXPECT_FALSE(WriteFileWhole(Path("key"), big, 0600, Existing::Keep));
  EXPECT_EQ(Read(Path("key")), big);
}

// The same on a full file system: a small tmpfs, in a mount namespace of the
// child's own, filled to the last byte.
TEST_F(WriteFileWholeTest, FullFileSystemLeavesNothingHalfWritten) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child does the mounting, so the parent's view of the directory is untouched; its results
  // come back only as the exit status.
  if (pid == 0) {
    // Making "/" private first keeps the tmpfs mount from reaching outside the new namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(10);
    }
    if (WriteFileWhole(Path("crt"), "old", 0666, Existing::Replace)) ::_exit(11);
    {
      std::ofstream fill(Path("fill"), std::ios::binary);
      const std::string block(4096, 'f');
      // Writing 4096-byte blocks until a write reports failure leaves too little room for 5000
      // bytes.
      while (fill.write(block.data(), block.size())) {
      }
    }
    const std::string big(5000, 'k');
    const Error keyErr = WriteFileWhole(Path("key"), big, 0600, Existing::Keep);
    const Error crtErr = WriteFileWhole(Path("crt"), big, 0666, Existing::Replace);
    if (keyErr.Text() != "write " + Path("key") + ": No space left on device") ::_exit(12);
    if (crtErr.Text() != "write " + Path("crt") + ": No space left on device") ::_exit(13);
    if (Names() != std::vector<std::string>{"crt", "fill"}) ::_exit(14);
    if (Read(Path("crt")) != "old") ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no tmpfs; 11 to 15: see the child's checks";
}

}  // namespace
}  // namespace varndb::io
