#include "pkg/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  EXPECT_TRUE(ToFileAndStdout(path + "/x.log"));
}

}  // namespace
}  // namespace varndb::log
