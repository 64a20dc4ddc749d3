#include "cmd/varndb/config.h"

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "cmd/varndb/database.h"
#include "pkg/conf/unicode.h"

namespace varndb {

using timeutil::Time;
using timeutil::Zone;

const Time& earliestDate() {
  static const Time t = Time::Date(2000, 1, 1, 0, 0, 0, 0, Zone::UTC());
  return t;
}

// ---- Threads that may execute at once ------------------------------------

namespace {

// The figure set by limitThreads; 0 while none is set.
std::atomic<int> threadLimit{0};

// A processor set of any size, freed when it goes.
class CpuSet {
 public:
  explicit CpuSet(size_t ncpu)
      : ncpu_(ncpu), set_(CPU_ALLOC(ncpu), &Free), bytes_(CPU_ALLOC_SIZE(ncpu)) {
    CPU_ZERO_S(bytes_, set_.get());
  }
  cpu_set_t* get() const { return set_.get(); }
  size_t bytes() const { return bytes_; }
  size_t ncpu() const { return ncpu_; }
  int Count() const { return CPU_COUNT_S(bytes_, set_.get()); }
  bool Has(size_t cpu) const { return CPU_ISSET_S(cpu, bytes_, set_.get()); }
  void Add(size_t cpu) { CPU_SET_S(cpu, bytes_, set_.get()); }

 private:
  static void Free(cpu_set_t* s) { CPU_FREE(s); }
  size_t ncpu_;
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set_;
  size_t bytes_;
};

// The processors the calling thread may use; none when the system will not say.
std::optional<CpuSet> CurrentProcessors() {
  for (size_t ncpu = 1024; ncpu <= (size_t{1} << 20); ncpu *= 2) {
    CpuSet set(ncpu);
    if (sched_getaffinity(0, set.bytes(), set.get()) == 0) return set;
    if (errno != EINVAL) break;  // EINVAL: the set is too small for this machine
  }
  return std::nullopt;
}

// Applies the set to every thread of the process; threads made later inherit
// it from the thread that makes them.
void ApplyToProcess(const CpuSet& set) {
  sched_setaffinity(0, set.bytes(), set.get());
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    sched_setaffinity(static_cast<pid_t>(tid), set.bytes(), set.get());
  }
  closedir(dir);
}

}  // namespace

void limitThreads(std::int64_t n) {
  if (n < 1 || n > 4) return;
  if (auto current = CurrentProcessors(); current && current->Count() > n) {
    CpuSet chosen(current->ncpu());
    for (size_t cpu = 0, taken = 0; cpu < current->ncpu() && taken < static_cast<size_t>(n);
         ++cpu) {
      if (!current->Has(cpu)) continue;
      chosen.Add(cpu);
      ++taken;
    }
    // Best effort: a system that refuses leaves the processors as they were,
    // and the figure still bounds what the run starts.
    ApplyToProcess(chosen);
  }
  threadLimit.store(static_cast<int>(n));
}

int threadsInForce() {
  if (const int n = threadLimit.load(); n > 0) return n;
  if (auto current = CurrentProcessors()) return current->Count();
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

void clearThreadLimit() { threadLimit.store(0); }

// ---- Dates -----------------------------------------------------------------

namespace {

Time Midnight(const timeutil::Civil& c, int day_offset) {
  return Time::Date(c.year, c.month, c.day + day_offset, 0, 0, 0, 0, Zone::UTC());
}

}  // namespace

Result<Time> parseDateAt(std::string_view text, const Time& now) {
  if (text == "today" || text == "now") return {Midnight(now.Clock(), 0), {}};
  if (text == "yesterday") return {Midnight(now.Clock(), -1), {}};
  if (auto [date, err] = timeutil::ParseDate(text, Zone::UTC()); !err) return {date, {}};
  auto [t, err] = timeutil::ParseRFC3339(text);
  if (err) return {Time(), err};
  // The date as written: its clock in the offset it was written with.
  return {Midnight(t.Clock(), 0), {}};
}

Result<Time> parseDate(std::string_view text) { return parseDateAt(text, Time::Now()); }

std::string defaultStartAt(const Time& now) {
  return Time::Date(now.Clock().year - 1, 1, 1, 0, 0, 0, 0, Zone::UTC()).FormatDate();
}

std::string defaultStart() { return defaultStartAt(Time::Now()); }

// ---- loadConfig -----------------------------------------------------------

namespace {

// A signed decimal integer: an optional sign, then digits, nothing else.
Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool only_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!only_digits) return {0, Errorf("parsing \"{}\": invalid syntax", text)};
  std::int64_t v = 0;
  const std::string_view number = text.front() == '+' ? text.substr(1) : text;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return {0, Errorf("parsing \"{}\": value out of range", text)};
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return {0, Errorf("parsing \"{}\": invalid syntax", text)};
  }
  return {v, {}};
}

// A date key: a parseDate form on or after 2000-01-01.
Error DateSetting(const conf::Config& settings, std::string_view name, std::string_view def,
                  const Time& now, Time& out) {
  const std::string text = settings.Get(fmt::format("varndb:{}", name), def);
  auto [date, err] = parseDateAt(text, now);
  if (err) return Errorf("[varndb] {} is ongeldig: {}", name, err);
  if (date.Before(earliestDate())) {
    return Errorf("[varndb] {} is ongeldig: datum ligt voor {}", name, earliestDate().FormatDate());
  }
  out = date;
  return {};
}

// An integer key; the field keeps 0 when the value is outside [low, high].
Error IntSetting(const conf::Config& settings, std::string_view name, std::string_view def,
                 std::int64_t low, std::int64_t high, std::int64_t& out) {
  auto [v, err] = ParseInt(settings.Get(fmt::format("varndb:{}", name), def));
  if (err) return Errorf("[varndb] {} is ongeldig: {}", name, err);
  out = v >= low && v <= high ? v : 0;
  return {};
}

// A text key with a length limit in bytes.
Error ListSetting(const conf::Config& settings, std::string_view name, size_t limit,
                  std::string& out) {
  out = settings.Get(fmt::format("varndb:{}", name), "");
  if (out.size() > limit) {
    return Errorf("[varndb] {} is ongeldig: waarde is groter dan {} bytes", name, limit);
  }
  return {};
}

// A certificate key that must be filled in: not empty, not the sample's placeholder.
Error RequiredCertSetting(const conf::Config& settings, std::string_view key,
                          std::string_view message_name, std::string_view placeholder,
                          std::string& out) {
  out = settings.Get(fmt::format("certificate:{}", key), "");
  if (out.empty() || out == placeholder) {
    return Errorf("[certificate] {} is verplicht", message_name);
  }
  return {};
}

bool IsWordOnly(std::string_view s) {
  for (const char c : s) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

// The connection string of the dialect of a type, made by a dialect value
// without a handle.
std::string BuildDSNFor(std::string_view driver, const DatabaseConfig& db,
                        const std::optional<Zone>& zone) {
  if (driver == "mysql") return mysql().BuildDSN(db, zone);
  if (driver == "sqlite3") return sqlite3().BuildDSN(db, zone);
  return mssql().BuildDSN(db, zone);
}

// The steps of loadConfig in their order; the first failure ends it.
Error Load(const conf::Config& settings, const Time& now, VarnDBConfig& cfg) {
  // 1. Time zone: empty means none.
  if (const std::string tz = settings.Get("varndb:timezone", ""); !tz.empty()) {
    auto [zone, err] = timeutil::LoadZone(tz);
    if (err) return Errorf("[varndb] {} is geen geldige tijdzone", tz);
    cfg.Timezone = zone;
  }

  // 2. Database type.
  cfg.Driver = conf::ToLower(settings.Get("database:type", "mssql"));
  if (cfg.Driver != "mssql" && cfg.Driver != "mysql" && cfg.Driver != "sqlite3") {
    return Errorf("[database] type onbekend: {}", cfg.Driver);
  }

  // 3 to 11. Connection settings; hostname and options, when present (also
  // empty), replace host and opts.
  DatabaseConfig db;
  db.Username = settings.Get("database:username", "");
  db.Password = settings.Get("database:password", "");
  db.Database = settings.Get("database:database", "");
  db.Hostname = settings.Get("database:host", "");
  db.Hostname = settings.Get("database:hostname", db.Hostname);
  db.Port = settings.Get("database:port", "");
  db.Options = settings.Get("database:opts", "");
  db.Options = settings.Get("database:options", db.Options);
  db.ODBC = settings.Get("database:odbc", "");

  // 12. The chosen dialect's connection string; nothing is opened.
  cfg.DSN = BuildDSNFor(cfg.Driver, db, cfg.Timezone);

  // 13, 14. Period; the start is tested completely before the end is read.
  if (Error err = DateSetting(settings, "start", defaultStartAt(now), now, cfg.Begin)) return err;
  if (Error err = DateSetting(settings, "end", "yesterday", now, cfg.End)) return err;

  // 15 to 18. Counts; a valid thread count takes effect at once.
  if (Error err = IntSetting(settings, "threads", "4", 1, 4, cfg.Threads)) return err;
  limitThreads(cfg.Threads);
  if (Error err = IntSetting(settings, "workers", "4", 1, 4, cfg.Workers)) return err;
  if (Error err = IntSetting(settings, "pagesize", "50000", 1, 200000, cfg.PageSize)) return err;
  if (Error err = IntSetting(settings, "daysize", "7", 1, 14, cfg.DaySize)) return err;

  // 19 to 22. Lists, not split here.
  if (Error err = ListSetting(settings, "include", kMaxResourceListBytes, cfg.Include)) return err;
  if (Error err = ListSetting(settings, "exclude", kMaxResourceListBytes, cfg.Exclude)) return err;
  if (Error err = ListSetting(settings, "exclude-retrieval-by-date", kMaxResourceListBytes,
                              cfg.ExcludeRetrievalByDate))
    return err;
  if (Error err = ListSetting(settings, "email", kMaxRecipientsBytes, cfg.Recipients)) return err;

  // 23 to 26. Certificate.
  if (Error err = RequiredCertSetting(settings, "name", "naam", kSampleCertName, cfg.CertName))
    return err;
  if (Error err = RequiredCertSetting(settings, "email", "email", kSampleCertEmail, cfg.CertEmail))
    return err;
  if (Error err = RequiredCertSetting(settings, "tel", "tel", kSampleCertPhone, cfg.CertPhone))
    return err;
  cfg.CertId = settings.Get("certificate:identifier", "");
  if (!IsWordOnly(cfg.CertId)) {
    return Error::New(
        "[certificate] identifier gedeelte mag alleen letters, cijfers en underscores bevatten");
  }
  return {};
}

}  // namespace

Result<VarnDBConfig> loadConfigAt(const conf::Config& settings, const Time& now) {
  Result<VarnDBConfig> result;
  result.err = Load(settings, now, result.value);
  return result;
}

Result<VarnDBConfig> loadConfig(const conf::Config& settings) {
  return loadConfigAt(settings, Time::Now());
}

}  // namespace varndb
