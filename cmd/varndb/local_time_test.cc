// One local time in a whole process: the log stamps, the run's start time and
// log-file name, the mail's start and the dates "today" and "yesterday" all
// follow the platform's local zone, whatever TZ says. Each case runs in a
// child process (TZ is read once per process), some with /etc/localtime
// replaced inside a mount namespace of their own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/varndb/config.h"
#include "cmd/varndb/report.h"
#include "cmd/varndb/test_child.h"
#include "cmd/varndb/varndb.h"
#include "pkg/log/log.h"
#include "pkg/sqldb/test_env.h"
#include "pkg/timeutil/time.h"

namespace varndb {
namespace {

using timeutil::Time;

constexpr char kChildOut[] = "VARNDB_LOCALTIME_CHILD";    // where the child writes its findings
constexpr char kChildEtcZone[] = "VARNDB_LOCALTIME_ETC";  // the zone /etc/localtime is to name

constexpr std::int64_t kSummer = 1719835200;  // 2024-07-01 12:00:00 UTC

// Makes /etc/localtime name the zone for this process alone: an overlay over
// /etc in a mount namespace of its own.
bool UseEtcLocaltime(const std::string& zone, const std::string& scratch) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, nullptr) != 0) return false;
  const std::string upper = scratch + "/upper", work = scratch + "/work";
  if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) return false;
  if (::symlink(("/usr/share/zoneinfo/" + zone).c_str(), (upper + "/localtime").c_str()) != 0) {
    return false;
  }
  const std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  return ::mount("overlay", "/etc", "overlay", 0, opts.c_str()) == 0;
}

// In the child: every local time the process shows, one "name=value" line
// each, before anything has read the local zone.
[[noreturn]] void LocalTimeChild(const std::string& out) {
  if (const char* zone = std::getenv(kChildEtcZone)) {
    if (!UseEtcLocaltime(zone, out + ".mnt")) std::_Exit(97);
  }
  std::ofstream f(out);
  const Time before = Time::Now();
  std::ostringstream logged;
  {
    log::Capture capture(logged);
    log::Print("probe");
  }
  const Time start = roundToSecond(Time::Now());
  Report report;
  report.SetStartedAt(start);
  const Time after = Time::Now();
  const timeutil::Zone local = timeutil::Zone::Local();
  f << "unix=" << before.Unix() << "\n"
    << "abbrev=" << before.ZoneInfo().abbrev << "\n"
    << "summer=" << Time::FromUnix(kSummer, 0, local).String() << "\n"
    << "skipped=" << Time::Date(2024, 3, 31, 2, 30, 0, 0, local).Unix() << "\n"
    << "repeated=" << Time::Date(2024, 10, 27, 2, 30, 0, 0, local).Unix() << "\n"
    << "before=" << before.FormatLogStamp() << "\n"
    << "log=" << logged.str().substr(0, 19) << "\n"
    << "after=" << after.FormatLogStamp() << "\n"
    << "file=" << logFileName(start) << "\n"
    << "started=" << report.StartedAt << "\n"
    << "today=" << parseDate("today").value.FormatDate() << "\n"
    << "yesterday=" << parseDate("yesterday").value.FormatDate() << "\n"
    << "default=" << defaultStart() << "\n";
  f.close();
  std::_Exit(f ? 0 : 96);
}

class LocalTimeChildEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* out = std::getenv(kChildOut)) LocalTimeChild(out);
  }
};
[[maybe_unused]] ::testing::Environment* const kLocalTimeChild =
    ::testing::AddGlobalTestEnvironment(new LocalTimeChildEnvironment);

std::map<std::string, std::string> Findings(const std::string& path) {
  std::map<std::string, std::string> m;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// "YYYY/MM/DD hh:mm:ss" of a stamp moved by the seconds.
std::string Shifted(const std::string& stamp, int seconds) {
  const auto num = [&](size_t at, size_t n) { return std::stoi(stamp.substr(at, n)); };
  return Time::Date(num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), 0,
                    timeutil::Zone::UTC())
      .Add(std::chrono::seconds(seconds))
      .FormatLogStamp();
}

// "YYYY-MM-DD" of a stamp.
std::string DateOf(const std::string& stamp) {
  return stamp.substr(0, 4) + "-" + stamp.substr(5, 2) + "-" + stamp.substr(8, 2);
}

TEST(LocalTimeTest, OneLocalTimeAsThePlatformDefinesIt) {
  struct {
    const char* name;
    std::vector<std::string> env;  // TZ, when set
    const char* etcZone;           // /etc/localtime, when replaced
    const char* sameAs;            // a zone whose clock the local time must show
    const char* abbrev;
  } cases[] = {
      {"TZ unset: /etc/localtime", {}, "Asia/Kathmandu", "Asia/Kathmandu", "+0545"},
      {"TZ empty: UTC", {"TZ="}, "Asia/Kathmandu", "UTC", "UTC"},
      {"TZ names a zone", {"TZ=Asia/Kathmandu"}, "Etc/UTC", "Asia/Kathmandu", "+0545"},
      {"TZ names a zone after a colon", {"TZ=:America/Caracas"}, nullptr, "America/Caracas", "-04"},
      {"TZ holds a rule", {"TZ=XYZ-3"}, nullptr, "Etc/GMT-3", "XYZ"},
      {"TZ names a zone with summer time", {"TZ=Europe/Amsterdam"}, "Asia/Kathmandu",
       "Europe/Amsterdam", ""},
  };
  sqldb::testenv::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.path() + "/findings";
    std::vector<std::string> env = {std::string(kChildOut) + "=" + out};
    if (c.etcZone) env.push_back(std::string(kChildEtcZone) + "=" + c.etcZone);
    // The child's environment is ours plus these; a TZ of ours would come first.
    ::unsetenv("TZ");
    env.insert(env.end(), c.env.begin(), c.env.end());
    if (c.etcZone) ::mkdir((out + ".mnt").c_str(), 0700);
    const auto child = testchild::RunSelf("LocalTimeTest.*", env, dir.path() + "/stdout");
    ASSERT_TRUE(child.ended);
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;

    auto f = Findings(out);
    auto [zone, err] = timeutil::LoadZone(c.sameAs);
    ASSERT_FALSE(err) << err.Text();
    const Time before = Time::FromUnix(std::stoll(f["unix"]), 0, zone);
    EXPECT_EQ(f["before"], before.FormatLogStamp());
    if (*c.abbrev) {
      EXPECT_EQ(f["abbrev"], c.abbrev);
    }
    // Clock times of summer, and those skipped or repeated when the clock
    // changes, read as the zone database reads them.
    EXPECT_EQ(f["summer"].substr(0, 25), Time::FromUnix(kSummer, 0, zone).String().substr(0, 25));
    EXPECT_EQ(std::stoll(f["skipped"]), Time::Date(2024, 3, 31, 2, 30, 0, 0, zone).Unix());
    EXPECT_EQ(std::stoll(f["repeated"]), Time::Date(2024, 10, 27, 2, 30, 0, 0, zone).Unix());

    // Every other local time lies between the two readings of the clock
    // (a second may tick over between them).
    EXPECT_THAT(f["log"], testing::AnyOf(f["before"], f["after"]));
    const std::string file = f["file"];  // varndb-YYYY-MM-DD_hh-mm-ss.log
    ASSERT_EQ(file.size(), 30u) << file;
    const std::string fileStamp = file.substr(7, 4) + "/" + file.substr(12, 2) + "/" +
                                  file.substr(15, 2) + " " + file.substr(18, 2) + ":" +
                                  file.substr(21, 2) + ":" + file.substr(24, 2);
    EXPECT_EQ(f["started"], DateOf(fileStamp) + fileStamp.substr(10));
    EXPECT_GE(fileStamp, f["before"]);
    EXPECT_LE(fileStamp, Shifted(f["after"], 1));
    EXPECT_EQ(f["today"], DateOf(f["before"]));
    EXPECT_EQ(f["yesterday"], DateOf(Shifted(f["before"], -86400)));
    EXPECT_EQ(f["default"], std::to_string(before.Clock().year - 1) + "-01-01");
  }
}

}  // namespace
}  // namespace varndb
