/*
 * A fake data-export API over a data set generated from a seed. GenerateDataSet builds five
 * resources whose records are pre-encoded JSON lines, each with a numeric key and a day, and the
 * constructor adds a key-sorted index per resource. Route checks the client certificate, the
 * revoked flag and test-set bodies, then answers mail, version, schema, speed-test and record
 * requests. Records chooses a page from the path form, and CachedRecords keeps each page with its
 * gzip form. mu_ guards settings, mails and bodies, cacheMu_ guards the page cache, and resources_
 * and byKey_ do not change after construction.
 */
#include "testing/fakes/export_service.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace varndb::fakes {

namespace {

// splitmix64: small, fast and the same everywhere.
uint64_t Mix(uint64_t x) {
  // Each seeded value comes from Mix of the seed and the record index, so one seed always gives
  // the same data.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Days since 1970-01-01 and back (proleptic Gregorian).
int DaysFromCivil(int y, int m, int d) {
  // Moves January and February to the end of the year before, so a leap day falls last in a
  // March-based year; era is a 400-year block, rounded down for negative years. Example:
  // 1970-01-01 gives y=1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string CivilText(int z) {
  // The inverse. It moves day 0 to 0000-03-01, splits off 400-year eras of 146097 days, and finds
  // the year within the era and the March-based month. It then moves January and February back
  // into the next year.
  z += 719468;
  const int era = (z >= 0 ? z : z - 146096) / 146097;
  const int doe = z - era * 146097;
  const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int mp = (5 * doy + 2) / 153;
  const int d = doy - (153 * mp + 2) / 5 + 1;
  const int m = mp + (mp < 10 ? 3 : -9);
  const int y = yoe + era * 400 + (m <= 2);
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

// "YYYY-MM-DD" as days since 1970-01-01; false when it is not a valid date.
bool ParseDay(std::string_view s, int* out) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  if (std::from_chars(s.data(), s.data() + 4, y).ptr != s.data() + 4 ||
      std::from_chars(s.data() + 5, s.data() + 7, m).ptr != s.data() + 7 ||
      std::from_chars(s.data() + 8, s.data() + 10, d).ptr != s.data() + 10)
    return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  *out = DaysFromCivil(y, m, d);
  // The round trip rejects days the month lacks: 2023-02-29 counts as 2023-03-01, which prints
  // differently, so it fails.
  return CivilText(*out) == s;
}

bool ParseInt(std::string_view s, int64_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Only a whole, non-empty decimal text within the int64 range passes; a leading '+' or blank
  // fails.
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Builds one JSON object from (key, already-encoded JSON value) pairs.
std::string Object(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out = "{";
  for (const auto& [k, v] : kv) {
    // A comma goes before each pair after the first. Values are inserted as given, so they must
    // already be JSON.
    if (out.size() > 1) out += ',';
    out += Quote(k) + ":" + v;
  }
  return out + "}";
}

// Hour, minute and second come from different bit ranges of r, so they vary independently.
std::string Clock(uint64_t r) {
  return fmt::format("{:02d}:{:02d}:{:02d}", r % 24, (r >> 8) % 60, (r >> 16) % 60);
}

std::string DateTime(int day, uint64_t r, std::string_view offset) {
  return fmt::format("{}T{}.{:03d}{}", CivilText(day), Clock(r), (r >> 24) % 1000, offset);
}

// Up to 99999 units with two-digit cents: r%100000 = 1234 with cents 5 gives 1234.05.
std::string Money(uint64_t r) {
  return fmt::format("{}.{:02d}", r % 100000, (r >> 20) % 100);
}

// The day count of the first day records are spread from.
const int kFirstDay = DaysFromCivil(2024, 1, 1);

// Clients mix in cases a loader must handle: an over-long name, datetimes given as a plain date,
// null and missing emails, and quotes, backslashes, tabs and newlines in texts.
FakeResource Clients(const DataSetOptions& o) {
  static const char* kNames[] = {"Jansen", "de Vries", "Zoë Bakker", "Ærøskøbing BV",
                                 "O'Neill & \"Zonen\"", "Back\\slash"};
  FakeResource res{"client", "clients", "clients", {"date", "pagination"},
                   {{"id", "integer"}, {"name", "string"}, {"email", "string"},
                    {"born", "datetime"}, {"active", "boolean"}, {"balance", "double"},
                    {"visits", "long"}, {"wake", "time"}, {"notes", "text"},
                    {"registered", "date"}, {"updated", "datetime"}},
                   {"id"}, {}};
  for (int i = 0; i < o.clients; ++i) {
    const uint64_t r = Mix(o.seed * 1000003 + static_cast<uint64_t>(i));
    const int id = i + 1;
    // Days spread over 90 days in steps of 7: i=13 gives 91%90, so day 1 after kFirstDay.
    const int day = kFirstDay + static_cast<int>((static_cast<uint64_t>(i) * 7) % 90);
    std::string name = fmt::format("{} {}", kNames[r % 6], id);
    if (i % 37 == 5) name += std::string(300, 'x');  // longer than a string column holds
    // Every third born value is a date without a time, although the field is a datetime.
    std::string born = (i % 3 == 0) ? Quote(CivilText(DaysFromCivil(1950, 1, 1) + static_cast<int>(r % 20000)))
                                    : Quote(DateTime(DaysFromCivil(1950, 1, 1) + static_cast<int>(r % 20000), r, "+01:00"));
    std::vector<std::pair<std::string, std::string>> kv = {
        {"id", std::to_string(id)},
        {"name", Quote(name)},
        {"email", i % 10 == 9 ? "null" : Quote(fmt::format("client{}@example.test", id))},
        {"born", born},
        {"active", (r >> 3) % 2 ? "true" : "false"},
        {"balance", Money(r)},
        {"visits", std::to_string(static_cast<int64_t>(r % 9007199254740993ULL))},
        {"wake", Quote(Clock(r >> 5))},
        {"notes", Quote(fmt::format("line one\nline two for {}\t(tab)", id))},
        {"registered", Quote(CivilText(day - 400))},
        {"updated", Quote(DateTime(day, r >> 7, "+00:00"))},
    };
    // Position 2 is the email pair.
    if (i % 11 == 4) kv.erase(kv.begin() + 2);  // the key is absent, not null
    // The record's key is its id, and its day is the day of its updated stamp.
    res.records.push_back({Object(kv), id, day});
  }
  return res;
}

FakeResource Invoices(const DataSetOptions& o) {
  FakeResource res{"invoice", "invoices", "invoices", {"pagination"},
                   {{"number", "long"}, {"client", "integer"}, {"amount", "double"},
                    {"issued", "datetime"}, {"paid", "boolean"}, {"memo", "text"}},
                   {"number"}, {}};
  for (int i = 0; i < o.invoices; ++i) {
    const uint64_t r = Mix(o.seed * 2000003 + static_cast<uint64_t>(i));
    // Keys step by 3 from 5000000000, past the 32-bit range; cursor paths compare against these
    // keys.
    const int64_t number = 5000000000LL + static_cast<int64_t>(i) * 3;
    const int day = kFirstDay + static_cast<int>(r % 365);
    // Every 17th amount is in exponent form, every 5th offset carries seconds, every 4th paid is a
    // quoted string, and every 6th memo is null.
    res.records.push_back(
        {Object({{"number", std::to_string(number)},
                 {"client", std::to_string(1 + r % std::max(1, o.clients))},
                 {"amount", i % 17 == 3 ? "1e3" : Money(r >> 9)},
                 {"issued", Quote(i % 5 == 0 ? DateTime(day, r, "+05:30:00")
                                             : DateTime(day, r, "-03:00"))},
                 {"paid", i % 4 == 0 ? "\"true\"" : ((r >> 2) % 2 ? "true" : "false")},
                 {"memo", i % 6 == 0 ? "null" : Quote(fmt::format("invoice {}", number))}}),
         number, day});
  }
  return res;
}

FakeResource Notes(const DataSetOptions& o) {
  FakeResource res{"note", "notes", "notes", {"pagination"},
                   {{"code", "string"}, {"title", "string"}, {"body", "text"},
                    {"created", "datetime"}},
                   {"code"}, {}};
  for (int i = 0; i < o.notes; ++i) {
    const uint64_t r = Mix(o.seed * 3000017 + static_cast<uint64_t>(i));
    // Notes carry day 0, so among the date paths only 1970-01-01 selects them. created is a plain
    // date in a datetime field, and the body is one letter repeated 20 to 219 times.
    res.records.push_back(
        {Object({{"code", Quote(fmt::format("N-{:05d}", i + 1))},
                 {"title", Quote(fmt::format("Note {}", i + 1))},
                 {"body", Quote(std::string(static_cast<size_t>(20 + r % 200), 'a' + static_cast<char>(r % 26)))},
                 {"created", Quote(CivilText(kFirstDay + static_cast<int>(r % 100)))}}),
         i + 1, 0});
  }
  return res;
}

FakeResource Settings(const DataSetOptions& o) {
  FakeResource res{"setting", "settings", "settings", {},
                   {{"key", "string"}, {"value", "text"}, {"enabled", "boolean"}},
                   {}, {}};
  // Settings have no keys and no capabilities; value alternates between a JSON array and a string
  // in a text field.
  for (int i = 0; i < o.settings; ++i) {
    res.records.push_back({Object({{"key", Quote(fmt::format("setting.{}", i + 1))},
                                   {"value", i % 2 ? "[1,2]" : Quote("on")},
                                   {"enabled", i % 2 ? "true" : "false"}}),
                           i + 1, 0});
  }
  return res;
}

// Records whose values do not convert, next to clean ones.
FakeResource Anomalies(const DataSetOptions& o) {
  FakeResource res{"anomaly", "anomalies", "anomalies", {},
                   {{"id", "integer"}, {"when", "datetime"}, {"at", "time"},
                    {"amount", "double"}, {"count", "integer"}, {"big", "long"}},
                   {"id"}, {}};
  struct Bad {
    const char *when, *at, *amount, *count, *big;
  };
  static const Bad kRows[] = {
      {"\"2024-01-31\"", "\"13:05:09\"", "1.50", "7", "9007199254740993"},
      {"\"31-01-2024 10:00\"", "\"13:05:09\"", "2.5", "8", "1"},
      {"\"2024-01-31T13:05:09.123Z\"", "\"9:05:09\"", "3", "9", "2"},
      {"\"2024-02-30\"", "\"24:00:00\"", "1e400", "10", "3"},
      {"\"2024-01-31T13:05:09.123+01:00\"", "\"00:00:00\"", "\"abc\"", "2147483648", "1e3"},
      {"null", "null", "null", "1.0", "\"+5\""},
  };
  for (int i = 0; i < o.anomalies; ++i) {
    // Rows repeat in a cycle, so every sixth id gets the same values.
    const Bad& b = kRows[static_cast<size_t>(i) % std::size(kRows)];
    res.records.push_back({Object({{"id", std::to_string(i + 1)},
                                   {"when", b.when},
                                   {"at", b.at},
                                   {"amount", b.amount},
                                   {"count", b.count},
                                   {"big", b.big}}),
                           i + 1, 0});
  }
  return res;
}

// One schema line per resource, stamped with the version asked for; count is the number of
// generated records.
std::string ResourceJSON(const FakeResource& r, std::string_view version) {
  auto list = [](const std::vector<std::string>& xs) {
    std::string out = "[";
    for (const auto& x : xs) out += (out.size() > 1 ? "," : "") + Quote(x);
    return out + "]";
  };
  std::string fields = "[";
  for (const auto& f : r.fields)
    fields += (fields.size() > 1 ? "," : "") +
              Object({{"name", Quote(f.name)}, {"type", Quote(f.type)}});
  fields += "]";
  return Object({{"version", Quote(version)},
                 {"name", Quote(r.name)},
                 {"table", Quote(r.table)},
                 {"plural", Quote(r.plural)},
                 {"count", std::to_string(r.records.size())},
                 {"capabilities", list(r.capabilities)},
                 {"structure", fields},
                 {"keys", list(r.keys)}});
}

Reply Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// "50MB", "10KB", "1GB" or a plain byte count.
bool ParseSize(std::string_view s, int64_t* out) {
  // Suffixes are powers of two, and the total is capped at 2^30 bytes: 50MB is 52428800, 1GB
  // passes, and 2GB and 1073741825 fail. Checking n against the cap divided by mult keeps n*mult
  // from overflowing.
  int64_t mult = 1;
  if (s.ends_with("KB")) mult = 1 << 10;
  else if (s.ends_with("MB")) mult = 1 << 20;
  else if (s.ends_with("GB")) mult = 1 << 30;
  if (mult > 1) s.remove_suffix(2);
  int64_t n = 0;
  if (!ParseInt(s, &n) || n < 0 || n > (int64_t{1} << 30) / mult) return false;
  *out = n * mult;
  return true;
}

// A body served from memory as it stands, its gzip form made once beside it.
Reply Prebuilt(std::string body, std::string contentType) {
  Reply r;
  r.contentType = std::move(contentType);
  // An empty body leaves both shared pointers unset.
  if (!body.empty()) {
    r.sharedGzip = std::make_shared<const std::string>(Gzip(body));
    r.shared = std::make_shared<const std::string>(std::move(body));
  }
  return r;
}

}  // namespace

// The first field with that name wins; a missing field and an empty value both give an empty text.
std::string Mail::Field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

// This order is the order of resources_, and so of byKey_.
std::vector<FakeResource> GenerateDataSet(const DataSetOptions& opts) {
  return {Clients(opts), Invoices(opts), Notes(opts), Settings(opts), Anomalies(opts)};
}

ExportService::ExportService(DataSetOptions opts)
    : resources_(GenerateDataSet(opts)), versions_{"2023.2", "2024.1"} {
  // One index per resource, in the same order. Each holds pointers into records, which do not
  // change after construction; stable_sort keeps generation order among equal keys.
  for (const auto& res : resources_) {
    std::vector<const FakeResource::Record*> sorted;
    for (const auto& rec : res.records) sorted.push_back(&rec);
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* x, auto* y) { return x->key < y->key; });
    byKey_.push_back(std::move(sorted));
  }
}

void ExportService::MountOn(Server& server) {
  server.Mount(kPrefix, [this](const Call& c) { return Route(c); });
}

void ExportService::SetRevoked(bool revoked) {
  std::lock_guard lock(mu_);
  revoked_ = revoked;
}

void ExportService::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

void ExportService::SetBody(std::string path, std::string body, std::string contentType) {
  // Built once, gzip form included, so serving it costs no copy.
  Reply r = Prebuilt(std::move(body), std::move(contentType));
  // The reply, with its gzip form, is built before taking mu_, so the compression does not hold up
  // other requests.
  std::lock_guard lock(mu_);
  bodies_[std::move(path)] = std::move(r);
}

std::vector<Mail> ExportService::Mails() const {
  std::lock_guard lock(mu_);
  return mails_;
}

std::string ExportService::SchemaBody(std::string_view version) const {
  std::string out;
  for (const auto& r : resources_) out += ResourceJSON(r, version) + "\n";
  return out;
}

Reply ExportService::Records(std::string_view plural, std::string_view path) const {
  const FakeResource* res = nullptr;
  // A linear scan; if two resources share a plural, the last one wins.
  for (const auto& r : resources_)
    if (r.plural == plural) res = &r;
  if (!res) return Text(404, "unknown resource\n");

  std::vector<const FakeResource::Record*> out;
  auto sep = path.find("...");
  int64_t a = 0, b = 0;
  int d1 = 0, d2 = 0;
  // Path forms, tried in order: "data" for all; cursor/<key>...<count>; <offset>...<count> by
  // position; <day>...<day> as an inclusive date range; a single <day>. A date range fails
  // ParseInt on its first half as a whole, so it reaches the date branch.
  if (path == "data") {
    for (const auto& rec : res->records) out.push_back(&rec);
  } else if (path.starts_with("cursor/") && sep != std::string_view::npos &&
             ParseInt(path.substr(7, sep - 7), &a) && ParseInt(path.substr(sep + 3), &b)) {
    // res's position in resources_ picks its sorted list.
    const auto& sorted = byKey_[static_cast<size_t>(res - resources_.data())];
    // upper_bound skips keys equal to the cursor, so the cursor is the last key already seen: with
    // keys 5000000000, 5000000003, ..., cursor/5000000000...2 gives the next two.
    auto it = std::upper_bound(sorted.begin(), sorted.end(), a,
                               [](int64_t key, auto* rec) { return key < rec->key; });
    for (; it != sorted.end() && static_cast<int64_t>(out.size()) < b; ++it) out.push_back(*it);
  } else if (sep != std::string_view::npos && ParseInt(path.substr(0, sep), &a) &&
             ParseInt(path.substr(sep + 3), &b)) {
    // A negative offset starts at 0 but still ends at offset+count: -5...10 gives positions 0 to
    // 4.
    for (int64_t i = std::max<int64_t>(a, 0);
         i < static_cast<int64_t>(res->records.size()) && i < a + b; ++i)
      out.push_back(&res->records[static_cast<size_t>(i)]);
  } else if (sep != std::string_view::npos && ParseDay(path.substr(0, sep), &d1) &&
             ParseDay(path.substr(sep + 3), &d2)) {
    for (const auto& rec : res->records)
      if (rec.day >= d1 && rec.day <= d2) out.push_back(&rec);
  } else if (ParseDay(path, &d1)) {
    for (const auto& rec : res->records)
      if (rec.day == d1) out.push_back(&rec);
  } else {
    return Text(400, "invalid path\n");
  }
  // An empty selection gives an empty body, not an error.
  Reply r;
  r.contentType = "application/x-ndjson";
  for (auto* rec : out) {
    r.body += rec->json;
    r.body += '\n';
  }
  return r;
}

Reply ExportService::CachedRecords(std::string_view plural, std::string_view path) const {
  std::string key = std::string(plural) + '\n' + std::string(path);
  {
    std::lock_guard lock(cacheMu_);
    if (auto it = pages_.find(key); it != pages_.end()) return it->second;
  }
  // Built outside the lock; two first requests of one path may both build it.
  Reply r = Records(plural, path);
  // Error replies are not cached.
  if (r.status != 200) return r;
  r = Prebuilt(std::move(r.body), std::move(r.contentType));
  std::lock_guard lock(cacheMu_);
  // emplace keeps an entry another thread stored first, so every caller gets the stored reply.
  return pages_.emplace(std::move(key), std::move(r)).first->second;
}

Reply ExportService::Route(const Call& call) {
  // Checks run in order: trusted client certificate, then revocation, then test-set bodies. A body
  // set for an exact path overrides every route below, POST included.
  if (!call.clientCertTrusted) return Text(403, "client certificate required\n");
  {
    std::lock_guard lock(mu_);
    if (revoked_) return Text(403, "Certificate has been revoked\n");
    if (auto it = bodies_.find(call.rest); it != bodies_.end()) return it->second;
  }
  const std::string& rest = call.rest;

  if (call.method == "POST") {
    if (rest != "/sendmail") return Text(405, "method not allowed\n");
    Mail m;
    // The mail keeps its parsed form fields, raw body and request headers, for tests to read back
    // through Mails.
    m.fields = ParseForm(call.body);
    m.body = call.body;
    m.headers = call.headers;
    std::lock_guard lock(mu_);
    mails_.push_back(std::move(m));
    return Text(200, "OK\n");
  }
  if (call.method != "GET") return Text(405, "method not allowed\n");

  if (rest == "/version") {
    std::lock_guard lock(mu_);
    Reply r;
    r.contentType = "application/json";
    r.body = Object({{"version", Quote(version_)}}) + "\n";
    return r;
  }
  if (rest == "/schema") {
    // With no header, the newest listed version is used; an unknown version answers 412.
    std::string want = call.Header("Orvane-Schemaversion");
    if (!want.empty() && std::find(versions_.begin(), versions_.end(), want) == versions_.end())
      return Text(412, "schema version not supported\n");
    Reply r;
    r.contentType = "application/x-ndjson";
    r.body = SchemaBody(want.empty() ? versions_.back() : want);
    return r;
  }
  if (rest == "/versions/data") {
    Reply r;
    r.contentType = "application/x-ndjson";
    // Release stamps go by position; any version past the second reuses the second stamp.
    const char* released[] = {"2023-06-01T00:00:00Z", "2024-02-15T00:00:00Z"};
    for (size_t i = 0; i < versions_.size(); ++i)
      r.body += Object({{"version", Quote(versions_[i])},
                        {"releasedAt", Quote(released[std::min<size_t>(i, 1)])}}) +
                "\n";
    return r;
  }
  if (rest.starts_with("/speed-test/")) {
    int64_t n = 0;
    if (!ParseSize(std::string_view(rest).substr(12), &n)) return Text(400, "invalid size\n");
    Reply r;
    r.contentType = "application/octet-stream";
    r.compress = false;  // random bytes do not shrink; gzip would only measure the fake
    // One random block, repeated: nothing to build even for large sizes.
    static const auto block = [] {
      // 1 MiB of Mix output, built on first use. Static initialisation runs once even with
      // concurrent callers.
      auto b = std::make_shared<std::string>(1 << 20, '\0');
      for (size_t i = 0; i < b->size(); i += 8) {
        const uint64_t x = Mix(i);
        std::memcpy(b->data() + i, &x, 8);
      }
      return std::shared_ptr<const std::string>(std::move(b));
    }();
    if (n > 0) {
      // A size of at least one block shares the block itself, with sharedLength carrying the full
      // size. A smaller size copies a prefix, and 0 leaves the body empty.
      r.shared = n >= static_cast<int64_t>(block->size())
                     ? block
                     : std::make_shared<const std::string>(block->substr(0, static_cast<size_t>(n)));
      r.sharedLength = static_cast<uint64_t>(n);
    }
    return r;
  }

  // "/<plural>/<path>", the plural taken from the target as sent, so an
  // escaped slash stays inside it.
  std::string_view raw = call.target;
  // The query is dropped. For example, <prefix>/clients/2024-01-01...2024-01-31?x=1 gives plural
  // clients and path 2024-01-01...2024-01-31.
  raw = raw.substr(0, raw.find('?'));
  if (!raw.starts_with(kPrefix)) return Text(404, "not found\n");
  raw.remove_prefix(std::string_view(kPrefix).size());
  // At least one character must follow the slash, and a plural with no slash after it answers 404.
  if (raw.size() < 2 || raw[0] != '/') return Text(404, "not found\n");
  raw.remove_prefix(1);
  auto slash = raw.find('/');
  if (slash == std::string_view::npos) return Text(404, "not found\n");
  return CachedRecords(Unescape(raw.substr(0, slash), true), Unescape(raw.substr(slash + 1), false));
}

}  // namespace varndb::fakes
