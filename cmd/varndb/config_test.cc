/*
 * Tests loadConfigAt, parseDateAt, defaultStartAt and the thread limit against the fixed present
 * kNow and a base configuration that holds only the three required certificate keys. Each table
 * case applies its Changes to that base, loads, and compares either the error text or fields of
 * the record. Because every successful load reaching the threads key calls limitThreads (the
 * default "4" included), ConfigTest saves the process's processor set in SetUp, writes it back to
 * every thread in TearDown, and clears the thread figure at both ends. The sample test reads
 * varndb.conf.example two directories above this source, checks that it names every key, and
 * checks that only its certificate placeholders block a load.
 */
#include "cmd/varndb/config.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varndb {
namespace {

using timeutil::Time;
using timeutil::Zone;

// The processors a thread may use.
cpu_set_t AffinityOf(pid_t tid) {
  // tid 0 names the calling thread; a failing call is reported through EXPECT_EQ, and the set is
  // then returned empty.
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(tid, sizeof set, &set), 0);
  return set;
}

// Sets every thread listed under /proc/self/task, the caller included, so threads started earlier
// in a test are restored too; failures of sched_setaffinity are ignored.
void SetAffinityOfProcess(const cpu_set_t& set) {
  DIR* dir = opendir("/proc/self/task");
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = readdir(dir)) {
    // Names starting with '.' are the directory's own links; every other name is a thread id in
    // decimal.
    if (e->d_name[0] != '.') sched_setaffinity(std::atoi(e->d_name), sizeof set, &set);
  }
  closedir(dir);
}

// Every test may change the process's processors through varndb:threads; the
// fixture puts them back.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captured before any load narrows the processors, so it is the baseline that TearDown
    // restores and ThreadsRestrictTheProcess compares against.
    saved_ = AffinityOf(0);
    // Without this, a figure left by an earlier test would make threadsInForce report it instead
    // of the processor count.
    clearThreadLimit();
  }
  void TearDown() override {
    // Processors first, then the figure; the two are independent, as clearThreadLimit leaves the
    // processors alone.
    SetAffinityOfProcess(saved_);
    clearThreadLimit();
  }
  cpu_set_t saved_;
};

// A valid configuration with the given changes: a value per key to set, or
// nullopt to leave the key out.
using Changes = std::map<std::string, std::optional<std::string>>;

// The base holds only the certificate keys, so every other key takes loadConfig's default; a
// change with a value adds or overwrites its key, and nullopt erases it, which makes Get fall back
// to its default "" (as in "name absent").
conf::Config Settings(const Changes& changes = {}) {
  std::map<std::string, std::string> base = {
      {"certificate:name", "Jan Jansen"},
      {"certificate:email", "jan@firma.example"},
      {"certificate:tel", "0201234567"},
  };
  for (const auto& [key, value] : changes) {
    if (value) {
      base[key] = *value;
    } else {
      base.erase(key);
    }
  }
  conf::Config cfg;
  for (auto& [key, value] : base) cfg.Set(key, value);
  return cfg;
}

// 2024-01-01 00:30 on a clock one hour ahead of UTC, where it is still 2023.
const Time kNow = Time::Date(2024, 1, 1, 0, 30, 0, 0, Zone::Fixed("CET", 3600));

// When YYYY-MM-DD fails, parseDateAt returns the RFC 3339 parser's error, so expected texts are
// derived from that parser rather than written out.
std::string RFC3339Error(std::string_view text) { return timeutil::ParseRFC3339(text).err.Text(); }

TEST_F(ConfigTest, RejectedSettings) {
  // One byte over: ListSetting refuses only size > limit, so 20001 bytes fail here while exactly
  // 20000 pass in AcceptedSettings.
  const std::string list_limit(kMaxResourceListBytes + 1, 'x');
  const std::string mail_limit(kMaxRecipientsBytes + 1, 'x');
  struct {
    const char* name;
    Changes changes;
    std::string want;
  } cases[] = {
      {"unknown zone",
       {{"varndb:timezone", "Mars/Olympus"}},
       "[varndb] Mars/Olympus is geen geldige tijdzone"},
      {"zone before type",
       {{"varndb:timezone", "Nowhere"}, {"database:type", "oracle"}},
       "[varndb] Nowhere is geen geldige tijdzone"},
      {"empty type", {{"database:type", ""}}, "[database] type onbekend: "},
      {"type shown lower-cased", {{"database:type", "Oracle"}}, "[database] type onbekend: oracle"},
      {"empty start", {{"varndb:start", ""}}, "[varndb] start is ongeldig: " + RFC3339Error("")},
      {"start keyword in capitals",
       {{"varndb:start", "Today"}},
       "[varndb] start is ongeldig: " + RFC3339Error("Today")},
      {"start no calendar date",
       {{"varndb:start", "2023-02-29"}},
       "[varndb] start is ongeldig: " + RFC3339Error("2023-02-29")},
      {"start before 2000",
       {{"varndb:start", "1999-12-31"}},
       "[varndb] start is ongeldig: datum ligt voor 2000-01-01"},
      {"start before end is tested",
       {{"varndb:start", "x"}, {"varndb:end", "y"}},
       "[varndb] start is ongeldig: " + RFC3339Error("x")},
      {"end before 2000 by its written date",
       {{"varndb:end", "1999-12-31T23:30:00-02:00"}},
       "[varndb] end is ongeldig: datum ligt voor 2000-01-01"},
      {"end keyword in capitals",
       {{"varndb:end", "YESTERDAY"}},
       "[varndb] end is ongeldig: " + RFC3339Error("YESTERDAY")},
      {"empty threads",
       {{"varndb:threads", ""}},
       "[varndb] threads is ongeldig: parsing \"\": invalid syntax"},
      {"threads with a blank",
       {{"varndb:threads", " 3"}},
       "[varndb] threads is ongeldig: parsing \" 3\": invalid syntax"},
      {"threads in hex",
       {{"varndb:threads", "0x3"}},
       "[varndb] threads is ongeldig: parsing \"0x3\": invalid syntax"},
      {"threads sign only",
       {{"varndb:threads", "+"}},
       "[varndb] threads is ongeldig: parsing \"+\": invalid syntax"},
      {"threads two signs",
       {{"varndb:threads", "+-3"}},
       "[varndb] threads is ongeldig: parsing \"+-3\": invalid syntax"},
      {"threads beyond 64 bits",
       {{"varndb:threads", "9223372036854775808"}},
       "[varndb] threads is ongeldig: parsing \"9223372036854775808\": value out of range"},
      {"workers",
       {{"varndb:workers", "4.0"}},
       "[varndb] workers is ongeldig: parsing \"4.0\": invalid syntax"},
      {"pagesize",
       {{"varndb:pagesize", "50k"}},
       "[varndb] pagesize is ongeldig: parsing \"50k\": invalid syntax"},
      {"daysize",
       {{"varndb:daysize", ""}},
       "[varndb] daysize is ongeldig: parsing \"\": invalid syntax"},
      {"include too long",
       {{"varndb:include", list_limit}},
       "[varndb] include is ongeldig: waarde is groter dan 20000 bytes"},
      {"exclude too long",
       {{"varndb:exclude", list_limit}},
       "[varndb] exclude is ongeldig: waarde is groter dan 20000 bytes"},
      {"exclude-retrieval-by-date too long",
       {{"varndb:exclude-retrieval-by-date", list_limit}},
       "[varndb] exclude-retrieval-by-date is ongeldig: waarde is groter dan 20000 bytes"},
      {"email too long",
       {{"varndb:email", mail_limit}},
       "[varndb] email is ongeldig: waarde is groter dan 512 bytes"},
      {"list before certificate",
       {{"varndb:email", mail_limit}, {"certificate:name", ""}},
       "[varndb] email is ongeldig: waarde is groter dan 512 bytes"},
      {"name absent", {{"certificate:name", std::nullopt}}, "[certificate] naam is verplicht"},
      {"name empty", {{"certificate:name", ""}}, "[certificate] naam is verplicht"},
      {"name placeholder",
       {{"certificate:name", "Voornaam Achternaam"}},
       "[certificate] naam is verplicht"},
      {"name before email",
       {{"certificate:name", ""}, {"certificate:email", ""}},
       "[certificate] naam is verplicht"},
      {"email absent", {{"certificate:email", std::nullopt}}, "[certificate] email is verplicht"},
      {"email placeholder",
       {{"certificate:email", std::string(kSampleCertEmail)}},
       "[certificate] email is verplicht"},
      {"tel empty", {{"certificate:tel", ""}}, "[certificate] tel is verplicht"},
      {"tel placeholder", {{"certificate:tel", "0612345678"}}, "[certificate] tel is verplicht"},
      {"identifier with hyphen",
       {{"certificate:identifier", "kantoor-1"}},
       "[certificate] identifier gedeelte mag alleen letters, cijfers en underscores bevatten"},
      {"identifier with blank",
       {{"certificate:identifier", "a b"}},
       "[certificate] identifier gedeelte mag alleen letters, cijfers en underscores bevatten"},
      {"identifier non-ASCII letter",
       {{"certificate:identifier", "caf\xC3\xA9"}},
       "[certificate] identifier gedeelte mag alleen letters, cijfers en underscores bevatten"},
  };
  // loadConfig stops at the first failing key, so each want names the earliest key in Load's order
  // that fails; "zone before type" expects the zone message although "oracle" is also refused, and
  // "list before certificate" the email message.
  for (const auto& c : cases) {
    auto [cfg, err] = loadConfigAt(Settings(c.changes), kNow);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

TEST_F(ConfigTest, Defaults) {
  // Only the base: every varndb and database key comes from loadConfig's defaults.
  auto [cfg, err] = loadConfigAt(Settings(), kNow);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(cfg.Timezone.has_value());
  EXPECT_EQ(cfg.Driver, "mssql");
  // Run on 1 January with neither start nor end: all of last year.
  EXPECT_EQ(cfg.Begin.FormatDate(), "2023-01-01");
  // kNow reads 2024-01-01 00:30 on its own clock but is 2023-12-31 23:30 UTC; the start year is
  // 2024 - 1 = 2023 and "yesterday" is clock day 1 minus 1, so taking the UTC date would give
  // 2022-01-01 and 2023-12-30 instead.
  EXPECT_EQ(cfg.End.FormatDate(), "2023-12-31");
  // The default "4" is in range, so this load also ran limitThreads(4); the fixture undoes it.
  EXPECT_EQ(cfg.Threads, 4);
  EXPECT_EQ(cfg.Workers, 4);
  EXPECT_EQ(cfg.PageSize, 50000);
  EXPECT_EQ(cfg.DaySize, 7);
  EXPECT_EQ(cfg.Include, "");
  EXPECT_EQ(cfg.Exclude, "");
  EXPECT_EQ(cfg.ExcludeRetrievalByDate, "");
  EXPECT_EQ(cfg.Recipients, "");
  EXPECT_EQ(cfg.CertName, "Jan Jansen");
  EXPECT_EQ(cfg.CertEmail, "jan@firma.example");
  EXPECT_EQ(cfg.CertPhone, "0201234567");
  EXPECT_EQ(cfg.CertId, "");
  // loadConfig never sets Customer.
  EXPECT_TRUE(cfg.Customer.empty());
}

TEST_F(ConfigTest, AcceptedSettings) {
  using Check = std::function<void(const VarnDBConfig&)>;
  // Exactly at each limit, which the size > limit test accepts.
  const std::string list_at_limit(kMaxResourceListBytes, 'x');
  const std::string mail_at_limit(kMaxRecipientsBytes, 'x');
  // Builds a Check on the four counts; out-of-range values give 0 with no error, and "+1" and "01"
  // parse because ParseInt strips a leading '+' before from_chars and leading zeros are digits.
  auto ints = [](std::int64_t threads, std::int64_t workers, std::int64_t pagesize,
                 std::int64_t daysize) -> Check {
    return [=](const VarnDBConfig& c) {
      EXPECT_EQ(c.Threads, threads);
      EXPECT_EQ(c.Workers, workers);
      EXPECT_EQ(c.PageSize, pagesize);
      EXPECT_EQ(c.DaySize, daysize);
    };
  };
  struct {
    const char* name;
    Changes changes;
    Check check;
  } cases[] = {
      {"empty zone is none",
       {{"varndb:timezone", ""}},
       [](const VarnDBConfig& c) { EXPECT_FALSE(c.Timezone.has_value()); }},
      {"named zone",
       {{"varndb:timezone", "Europe/Amsterdam"}},
       [](const VarnDBConfig& c) { EXPECT_EQ(c.Timezone->Name(), "Europe/Amsterdam"); }},
      {"UTC",
       {{"varndb:timezone", "UTC"}},
       [](const VarnDBConfig& c) { EXPECT_EQ(c.Timezone->Name(), "UTC"); }},
      {"Local",
       {{"varndb:timezone", "Local"}},
       [](const VarnDBConfig& c) { EXPECT_EQ(c.Timezone->Name(), "Local"); }},
      {"type lower-cased",
       {{"database:type", "MySQL"}},
       [](const VarnDBConfig& c) { EXPECT_EQ(c.Driver, "mysql"); }},
      {"sqlite3",
       {{"database:type", "SQLITE3"}},
       [](const VarnDBConfig& c) { EXPECT_EQ(c.Driver, "sqlite3"); }},
      {"counts at their upper bounds",
       {{"varndb:threads", "4"},
        {"varndb:workers", "4"},
        {"varndb:pagesize", "200000"},
        {"varndb:daysize", "14"}},
       ints(4, 4, 200000, 14)},
      {"counts at their lower bounds",
       {{"varndb:threads", "1"},
        {"varndb:workers", "+1"},
        {"varndb:pagesize", "1"},
        {"varndb:daysize", "01"}},
       ints(1, 1, 1, 1)},
      {"counts past their upper bounds stay 0",
       {{"varndb:threads", "5"},
        {"varndb:workers", "5"},
        {"varndb:pagesize", "200001"},
        {"varndb:daysize", "15"}},
       ints(0, 0, 0, 0)},
      {"counts below their bounds stay 0",
       {{"varndb:threads", "0"},
        {"varndb:workers", "-1"},
        {"varndb:pagesize", "0"},
        {"varndb:daysize", "-9223372036854775808"}},
       ints(0, 0, 0, 0)},
      {"plus sign", {{"varndb:threads", "+3"}}, ints(3, 4, 50000, 7)},
      {"lists at their limits",
       {{"varndb:include", list_at_limit},
        {"varndb:exclude", list_at_limit},
        {"varndb:exclude-retrieval-by-date", list_at_limit},
        {"varndb:email", mail_at_limit}},
       [&](const VarnDBConfig& c) {
         EXPECT_EQ(c.Include, list_at_limit);
         EXPECT_EQ(c.Exclude, list_at_limit);
         EXPECT_EQ(c.ExcludeRetrievalByDate, list_at_limit);
         EXPECT_EQ(c.Recipients, mail_at_limit);
       }},
      {"lists as written",
       {{"varndb:include", " persons, Employee "}, {"varndb:email", "a@b.example,c@d.example"}},
       [](const VarnDBConfig& c) {
         // Lists are stored untouched: blanks and separators stay, and nothing is split.
         EXPECT_EQ(c.Include, " persons, Employee ");
         EXPECT_EQ(c.Recipients, "a@b.example,c@d.example");
       }},
      {"first accepted date, start after end",
       {{"varndb:start", "2024-05-01"}, {"varndb:end", "2000-01-01"}},
       [](const VarnDBConfig& c) {
         // No order between start and end is tested, and 2000-01-01 passes because only dates
         // strictly before earliestDate are refused.
         EXPECT_EQ(c.Begin.FormatDate(), "2024-05-01");
         EXPECT_EQ(c.End.FormatDate(), "2000-01-01");
       }},
      {"placeholders in other case pass",
       {{"certificate:name", "voornaam achternaam"}, {"certificate:email", "NAAM@voorbeeld.nl"}},
       [](const VarnDBConfig& c) { EXPECT_EQ(c.CertName, "voornaam achternaam"); }},
      {"identifier of word characters",
       {{"certificate:identifier", "Kantoor_01"}},
       [](const VarnDBConfig& c) { EXPECT_EQ(c.CertId, "Kantoor_01"); }},
  };
  // SCOPED_TRACE labels failures raised inside check, which cannot see the case name;
  // "-9223372036854775808" parses to the smallest int64 and then becomes 0 as below range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cfg, err] = loadConfigAt(Settings(c.changes), kNow);
    ASSERT_FALSE(err) << err.Text();
    c.check(cfg);
  }
}

TEST_F(ConfigTest, ConnectionString) {
  // No password is set, so each expected mysql string has "reader:" with nothing after the colon.
  const Changes mysql = {{"database:type", "mysql"},
                         {"database:username", "reader"},
                         {"database:host", "127.0.0.1"},
                         {"database:port", "3306"},
                         {"database:database", "export"}};
  // Takes base by value, so the shared mysql changes are copied and never altered.
  auto with = [](Changes base, const Changes& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
  };
  struct {
    const char* name;
    Changes changes;
    std::string want;
  } cases[] = {
      {"type absent: mssql without settings", {}, ""},
      {"mysql with zone and options",
       with(mysql, {{"varndb:timezone", "Europe/Amsterdam"}, {"database:opts", "timeout=30s"}}),
       "reader:@tcp(127.0.0.1:3306)/export?loc=Europe%2FAmsterdam&timeout=30s"},
      {"empty hostname empties host", with(mysql, {{"database:hostname", ""}}), "reader:@/export"},
      {"hostname replaces host", with(mysql, {{"database:hostname", "db.local"}}),
       "reader:@tcp(db.local:3306)/export"},
      {"options replace opts", with(mysql, {{"database:opts", "a=1"}, {"database:options", "b=2"}}),
       "reader:@tcp(127.0.0.1:3306)/export?b=2"},
      {"empty options empty opts",
       with(mysql, {{"database:opts", "a=1"}, {"database:options", ""}}),
       "reader:@tcp(127.0.0.1:3306)/export"},
      {"mssql through ODBC",
       {{"database:odbc", "exportdsn"},
        {"database:username", "reader"},
        {"database:database", "export"},
        {"database:options", "Encrypt=yes"},
        {"varndb:timezone", "UTC"}},
       "dsn=exportdsn;uid=reader;database=export;Encrypt=yes"},
      {"sqlite3",
       {{"database:type", "SQLite3"}, {"database:database", "export"}},
       "export.db?cache=shared"},
  };
  // Only DSN is compared; the strings pin what each dialect builds from these fields, such as the
  // zone as an escaped loc parameter for mysql and no trace of the UTC zone for mssql through
  // ODBC.
  for (const auto& c : cases) {
    auto [cfg, err] = loadConfigAt(Settings(c.changes), kNow);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(cfg.DSN, c.want) << c.name;
  }
}

// A plain TEST: parseDateAt touches no processors, so the fixture is not needed.
TEST(ParseDateTest, Forms) {
  struct {
    const char* text;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"today", "2024-01-01"},
      {"now", "2024-01-01"},
      {"yesterday", "2023-12-31"},
      {"Today", nullptr},
      {"NOW", nullptr},
      {"Yesterday", nullptr},
      {"2024-02-29", "2024-02-29"},
      {"2023-02-29", nullptr},
      {"2024-3-1", nullptr},
      {"2024-03-10T23:30:00-05:00", "2024-03-10"},
      {"2024-03-10T00:30:00+02:00", "2024-03-10"},
      {"2024-03-10T12:00:00.123456Z", "2024-03-10"},
      {"2024-03-10T12:00:00", nullptr},
      {"2024-03-10 12:00:00Z", nullptr},
      // "T" and "Z" in upper case only.
      {"2024-03-10t12:00:00Z", nullptr},
      {"2024-03-10T12:00:00z", nullptr},
      {"2024-03-10t12:00:00+01:00", nullptr},
      {"", nullptr},
  };
  // A date-time keeps the date as written, so "2024-03-10T23:30:00-05:00" gives 2024-03-10
  // although its UTC instant falls on 2024-03-11.
  for (const auto& c : cases) {
    auto [t, err] = parseDateAt(c.text, kNow);
    if (c.want == nullptr) {
      EXPECT_TRUE(err) << c.text;
      // Every refused form, YYYY-MM-DD lookalikes such as "2023-02-29" included, must surface the
      // RFC 3339 parser's error for the same text.
      EXPECT_EQ(err.Text(), RFC3339Error(c.text)) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(t.FormatDate(), c.want) << c.text;
    // The date is rebuilt in UTC, not kept in the offset it was written with.
    EXPECT_EQ(t.Location(), Zone::UTC()) << c.text;
    const auto clock = t.Clock();
    // No clock field is negative, so a zero sum means the result is exactly midnight.
    EXPECT_EQ(clock.hour + clock.minute + clock.second + clock.nanosecond, 0) << c.text;
  }
  EXPECT_EQ(defaultStartAt(kNow), "2023-01-01");
  // Only the year of the present counts: the last hour of 2024 still gives 2023-01-01.
  EXPECT_EQ(defaultStartAt(Time::Date(2024, 12, 31, 23, 0, 0, 0, Zone::UTC())), "2023-01-01");
  EXPECT_EQ(earliestDate().FormatRFC3339(), "2000-01-01T00:00:00Z");
}

TEST_F(ConfigTest, ThreadsRestrictTheProcess) {
  // Counted from the fixed-size set saved in SetUp.
  const int available = CPU_COUNT(&saved_);
  // The fixture cleared the figure, so threadsInForce falls back to the processors the caller may
  // use.
  EXPECT_EQ(threadsInForce(), available);

  // A thread that already runs is restricted too, not only the caller.
  std::promise<pid_t> tid;
  std::promise<void> done;
  // Started before any load and kept alive until done, so it checks that ApplyToProcess reaches
  // threads that already exist through /proc/self/task.
  std::thread other([&] {
    tid.set_value(gettid());
    done.get_future().wait();
  });
  const pid_t other_tid = tid.get_future().get();

  for (const int n : {1, 2, 3, 4}) {
    // Restored before each n: after n = 1 the process would otherwise have one processor, and n =
    // 2 would leave it at one.
    SetAffinityOfProcess(saved_);
    auto [cfg, err] = loadConfigAt(Settings({{"varndb:threads", std::to_string(n)}}), kNow);
    ASSERT_FALSE(err);
    EXPECT_EQ(cfg.Threads, n);
    EXPECT_EQ(threadsInForce(), n);
    cpu_set_t mine = AffinityOf(0);
    cpu_set_t theirs = AffinityOf(other_tid);
    // When fewer than n processors are available, limitThreads leaves them all, hence the minimum.
    EXPECT_EQ(CPU_COUNT(&mine), std::min(n, available)) << n;
    EXPECT_TRUE(CPU_EQUAL(&mine, &theirs)) << n;
    cpu_set_t chosen;  // a subset of what the process could use
    // The intersection equals mine only when every chosen processor was in the saved set;
    // limitThreads takes the lowest-numbered n of them.
    CPU_AND(&chosen, &mine, &saved_);
    EXPECT_TRUE(CPU_EQUAL(&chosen, &mine)) << n;
  }
  // Releases the helper and joins it before the process is restored, so it does not outlive its
  // promises.
  done.set_value();
  other.join();

  // Outside 1 to 4 nothing changes.
  SetAffinityOfProcess(saved_);
  // The loop left the figure at 4, and out-of-range values return from limitThreads before
  // storing, so without this threadsInForce would report 4.
  clearThreadLimit();
  // IntSetting turns each of these into 0, and limitThreads(0) changes nothing.
  for (const char* value : {"0", "5", "-1"}) {
    auto [cfg, err] = loadConfigAt(Settings({{"varndb:threads", value}}), kNow);
    ASSERT_FALSE(err);
    cpu_set_t now = AffinityOf(0);
    EXPECT_TRUE(CPU_EQUAL(&now, &saved_)) << value;
    EXPECT_EQ(threadsInForce(), available) << value;
  }

  // A process that may use fewer processors keeps them all, and n is in force.
  cpu_set_t one;
  CPU_ZERO(&one);
  // one holds only the lowest-numbered processor of the saved set.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved_)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  SetAffinityOfProcess(one);
  // The default 4 exceeds nothing: Count is 1, not above 4, so no processor is removed, yet the
  // figure 4 is still stored.
  auto [cfg, err] = loadConfigAt(Settings(), kNow);  // absent: 4
  ASSERT_FALSE(err);
  cpu_set_t now = AffinityOf(0);
  EXPECT_TRUE(CPU_EQUAL(&now, &one));
  // The figure, not the single processor, is what threadsInForce reports once set.
  EXPECT_EQ(threadsInForce(), 4);
  // Threads started afterwards inherit the restriction.
  int child_count = 0;
  // The thread is created after the load, so its affinity comes from the creating thread;
  // AffinityOf is called on the child itself.
  std::thread([&] { child_count = CPU_COUNT(&(now = AffinityOf(0))); }).join();
  EXPECT_EQ(child_count, 1);
}

// ---- The sample configuration --------------------------------------------

std::string SamplePath() {
  // Built from __FILE__, so the sample is located relative to this source's path at compile time,
  // two levels up.
  return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "varndb.conf.example")
      .string();
}

TEST_F(ConfigTest, SampleNamesEveryKeyWithItsPlaceholders) {
  std::ifstream in(SamplePath());
  ASSERT_TRUE(in) << SamplePath();
  std::stringstream text;
  text << in.rdbuf();

  // Settings that are switched off ("#key=value", no blank after the "#")
  // count as written down; comments of prose start with "# ".
  std::string enabled;
  std::string line;
  // A line counts as switched off when it starts with '#' and only lowercase letters or hyphens
  // come before the first '=': "#daysize=7" becomes "daysize=7", while "# daysize=7" stays prose
  // because its blank ends the run early.
  while (std::getline(text, line)) {
    const size_t eq = line.find('=');
    const bool switched_off = line.size() > 1 && line[0] == '#' && eq != std::string::npos &&
                              line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", 1) == eq;
    enabled += (switched_off ? line.substr(1) : line) + "\n";
  }
  // Parsed with the same reader as a real file, from the text with switched-off settings enabled.
  io::MemoryReader r(enabled);
  auto [all, err] = conf::Read(r);
  ASSERT_FALSE(err);
  for (const char* key : {"varndb:url",
                          "varndb:proxy",
                          "varndb:schema-version",
                          "varndb:timezone",
                          "varndb:start",
                          "varndb:end",
                          "varndb:threads",
                          "varndb:workers",
                          "varndb:pagesize",
                          "varndb:daysize",
                          "varndb:include",
                          "varndb:exclude",
                          "varndb:exclude-retrieval-by-date",
                          "varndb:email",
                          "database:type",
                          "database:username",
                          "database:password",
                          "database:database",
                          "database:host",
                          "database:hostname",
                          "database:port",
                          "database:opts",
                          "database:options",
                          "database:odbc",
                          "certificate:name",
                          "certificate:email",
                          "certificate:tel",
                          "certificate:identifier"}) {
    // Get returns the sentinel default only for an absent key, so a key written with an empty
    // value still counts as named.
    EXPECT_NE(all.Get(key, "\x01"), "\x01") << key;
  }
  // The 28 listed keys are all present, so a size of 28 means the sample names no other key.
  EXPECT_EQ(all.Size(), 28u);

  // Read as it stands: switched-off lines stay comments, so their keys take loadConfig's defaults.
  auto [sample, rerr] = conf::ReadFile(SamplePath());
  ASSERT_FALSE(rerr);
  // rfind at position 0 is a prefix test: the URL still begins with the placeholder customer name.
  EXPECT_EQ(sample.Get("varndb:url", "").rfind(kSampleURLPrefix, 0), 0u);
  // Pins the placeholder's length at 17 bytes.
  EXPECT_EQ(kSampleCertEmail.size(), 17u);

  // Everything but the certificate placeholders passes as it stands; each
  // placeholder is refused until it is filled in.
  const std::pair<const char*, const char*> steps[] = {
      {"certificate:name", "[certificate] naam is verplicht"},
      {"certificate:email", "[certificate] email is verplicht"},
      {"certificate:tel", "[certificate] tel is verplicht"},
  };
  // Each pass expects the first placeholder still present, then fills that key, so the next load
  // stops at the next key in Load's order: name, then email, then tel.
  for (const auto& [key, message] : steps) {
    EXPECT_EQ(loadConfigAt(sample, kNow).err.Text(), message);
    sample.Set(key, "ingevuld");
  }
  auto [cfg, lerr] = loadConfigAt(sample, kNow);
  EXPECT_FALSE(lerr) << lerr.Text();
  // With the placeholders filled the sample loads, and its database type is mysql.
  EXPECT_EQ(cfg.Driver, "mysql");
}

}  // namespace
}  // namespace varndb
