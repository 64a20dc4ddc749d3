/*
 * Tests the process-wide logger on a captured stream, on a file together with standard output, and
 * on standard error. Concurrent threads check that lines stay whole and reach both outputs in one
 * order; other tests check truncation, per-line flushing, the creation mode and the closing of the
 * file.
 */
#include "pkg/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace varndb::log {
namespace {

TEST(LogTest, LinesCarryLocalStampAndStayWholeAcrossThreads) {
  std::ostringstream out;
  {
    Capture capture(out);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        // The trailing "100%" must come out exactly as written.
        for (int i = 0; i < 200; ++i) Printf("[{}:worker] line {} 100%", t, i);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream in(out.str());
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[\d:worker\] line \d+ 100%)");
  int count = 0;
  // Every line must match the whole pattern, so a line split or merged by another thread fails; 4
  // threads × 200 gives 800 lines.
  for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(count, 800);
}

TEST(LogTest, FileOutputIsTruncatedAndFlushedPerLine) {
  const std::string path = ::testing::TempDir() + "/varndb-log-test.log";
  {
    std::ofstream(path) << "old contents\n";
  }
  ASSERT_FALSE(ToFileAndStdout(path));
  Print("first");
  // Finding the line here shows that it reached the file without waiting for a close.
  std::ifstream in(path);  // read while the logger still holds the file open
  std::string l;
  ASSERT_TRUE(std::getline(in, l));
  EXPECT_THAT(l, ::testing::EndsWith(" first"));
  ToStderr();
  // A path below a plain file cannot be created.
  EXPECT_EQ(ToFileAndStdout(path + "/x.log").Text(), "open " + path + "/x.log: Not a directory");
}

TEST(LogTest, FileAndStdoutGetTheLinesOfSeveralThreadsInOneOrder) {
  const std::string path = ::testing::TempDir() + "/varndb-log-order.log";
  const std::string outPath = ::testing::TempDir() + "/varndb-log-order.out";
  std::fflush(stdout);
  // Standard output is saved and pointed at a file so the test can read back what the logger wrote
  // there; the earlier fflush sends buffered output to the old target first.
  const int savedStdout = ::dup(1);
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  ASSERT_EQ(::dup2(outFd, 1), 1);
  ::close(outFd);
  ASSERT_FALSE(ToFileAndStdout(path));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Printf("[{}:worker] line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ToStderr();
  std::fflush(stdout);
  ::dup2(savedStdout, 1);
  ::close(savedStdout);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string file = slurp(path), out = slurp(outPath);
  // 8 threads × 500 gives 4000 lines; byte-for-byte equality of the two captures means one order.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4000);
  EXPECT_TRUE(file == out) << "the file and standard output differ in the order of their lines";
}

TEST(LogTest, FileIsCreatedWithModeLessMaskAndClosedWhenLinesGoElsewhere) {
  const std::string path = ::testing::TempDir() + "/varndb-log-mode.log";
  std::remove(path.c_str());
  const mode_t old = ::umask(002);
  ASSERT_FALSE(ToFileAndStdout(path));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0666 less mask 002 gives 0664.
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  auto openFiles = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = openFiles();
  ToStderr();
  // Moving to standard error must close exactly one descriptor, the log file's.
  EXPECT_EQ(openFiles(), before - 1);
}

}  // namespace
}  // namespace varndb::log
