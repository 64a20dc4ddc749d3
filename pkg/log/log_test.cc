#include "pkg/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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
        for (int i = 0; i < 200; ++i) Printf("[{}:worker] line {} 100%", t, i);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream in(out.str());
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[\d:worker\] line \d+ 100%)");
  int count = 0;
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
  std::ifstream in(path);  // read while the logger still holds the file open
  std::string l;
  ASSERT_TRUE(std::getline(in, l));
  EXPECT_THAT(l, ::testing::EndsWith(" first"));
  ToStderr();
  // A path below a plain file cannot be created.
  EXPECT_EQ(ToFileAndStdout(path + "/x.log").Text(), "open " + path + "/x.log: Not a directory");
}

TEST(LogTest, FileIsCreatedWithModeLessMaskAndClosedWhenLinesGoElsewhere) {
  const std::string path = ::testing::TempDir() + "/varndb-log-mode.log";
  std::remove(path.c_str());
  const mode_t old = ::umask(002);
  ASSERT_FALSE(ToFileAndStdout(path));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  auto openFiles = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = openFiles();
  ToStderr();
  EXPECT_EQ(openFiles(), before - 1);
}

}  // namespace
}  // namespace varndb::log
