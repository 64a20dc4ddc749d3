#include "pkg/orvc/client.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "pkg/orvc/decode.h"

namespace varndb::orvc {

namespace {

using namespace std::chrono_literals;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

Error Invalid(const http::Response& res, const std::string& url, std::string body = {}) {
  return Error::Make<InvalidResponseError>(res.StatusCode(), url, std::move(body));
}

}  // namespace

http::Options TransportOptions(std::string proxy) {
  http::Options o;
  o.connectTimeout = 30s;
  o.ioTimeout = 600s;
  o.responseHeaderTimeout = 120s;
  o.proxy = std::move(proxy);
  return o;
}

std::unique_ptr<Client> Client::New(std::string url, std::string userAgent, std::string proxy) {
  return std::make_unique<Client>(std::move(url), std::move(userAgent),
                                  TransportOptions(std::move(proxy)));
}

Client::Client(std::string url, std::string userAgent, http::Options transport,
               std::uint64_t maxStreamBody)
    : url_(std::move(url)),
      userAgent_(std::move(userAgent)),
      transport_(std::move(transport)),
      client_(std::make_unique<http::Client>(transport_)),
      maxStreamBody_(maxStreamBody) {}

void Client::WithCertificate(http::Certificate cert) {
  transport_.clientCertificate = std::move(cert);
  transport_.minTLS = http::TLSVersion::k13;
  client_ = std::make_unique<http::Client>(transport_);
}

Result<std::unique_ptr<http::Response>> Client::get(const std::string& url) {
  http::Headers h = {{"User-Agent", userAgent_}, {"Accept", kAccept}};
  if (!SchemaVersion.empty()) h.emplace_back(kSchemaVersionHeader, SchemaVersion);
  return client_->Get(url, std::move(h));
}

Result<std::unique_ptr<http::Response>> Client::WithRetry(const std::string& url, int retries) {
  auto r = get(url);
  while (r.err && retries-- > 0) r = get(url);
  return r;
}

Result<std::string> Client::Version() {
  const std::string url = url_ + "/version";
  auto [res, err] = WithRetry(url, 1);
  if (err) return {"", err};
  if (res->StatusCode() != 200) {
    // What arrived before a read failure is kept; the failure itself is not news.
    return {"", Invalid(*res, url, res->ReadAll().value)};
  }
  auto [v, derr] = DecodeServerVersion(res->Body());
  if (derr) return {"", derr};
  return {std::string(TrimSpace(v.Version)), {}};
}

Result<std::shared_ptr<orvc::Schema>> Client::Schema() {
  const std::string url = url_ + "/schema";
  auto [res, err] = WithRetry(url, 1);
  if (err) return {nullptr, err};
  if (res->StatusCode() == 412) return {nullptr, SchemaVersionNotSupported};
  if (res->StatusCode() != 200) return {nullptr, Invalid(*res, url)};
  auto [resources, derr] = DecodeResources(res->Body());
  if (derr) return {nullptr, derr};
  auto schema = std::make_shared<orvc::Schema>();
  for (auto& r : resources) {
    if (schema->Version.empty() && !r.Version.empty()) schema->Version = r.Version;
    schema->Resources.push_back(std::move(r));
  }
  return {std::move(schema), {}};
}

Result<std::vector<orvc::SchemaVersion>> Client::SchemaVersions() {
  const std::string url = url_ + "/versions/data";
  auto [res, err] = WithRetry(url, 1);
  if (err) return {{}, err};
  if (res->StatusCode() != 200) return {{}, Invalid(*res, url)};
  auto [versions, derr] = DecodeSchemaVersions(res->Body());
  if (derr) return {{}, derr};
  return {std::move(versions), {}};
}

Result<double> Client::MeasureDownload(std::string_view size) {
  const auto start = std::chrono::steady_clock::now();
  const std::string url = url_ + "/speed-test/" + std::string(size);
  auto [res, err] = WithRetry(url, 0);
  if (err) return {0, err};
  if (res->StatusCode() != 200) return {0, Invalid(*res, url)};
  std::uint64_t bytes = 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto [n, rerr] = res->Body().Read(buf);
    if (rerr) return {0, rerr};
    if (n == 0) break;
    bytes += n;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (took.count() <= 0) return {0, {}};
  return {static_cast<double>(bytes) / took.count(), {}};
}

Result<std::unique_ptr<Stream>> Client::OpenStream(const Resource& resource, const Path& path) {
  const std::string url = fmt::format("{}/{}/{}", url_, http::QueryEscape(resource.Plural), path);
  auto [res, err] = WithRetry(url, 0);
  if (err) return {nullptr, err};
  if (res->StatusCode() != 200) {
    Error e = Invalid(*res, url);
    res->Close();
    return {nullptr, e};
  }
  auto tooLarge = [&] {
    return Errorf("Get \"{}\": answer larger than the in-memory limit of {} bytes", url,
                  maxStreamBody_);
  };
  auto stream = std::make_unique<Stream>();
  const std::string announced = res->HeaderValue("Content-Length");
  if (!announced.empty() && res->HeaderValue("Content-Encoding").empty()) {
    const auto n = std::strtoull(announced.c_str(), nullptr, 10);
    if (n > maxStreamBody_) {
      res->Close();
      return {std::move(stream), tooLarge()};
    }
    stream->Grow(n + 1);  // + 1: room to see the end without growing
  }
  Error rerr;
  for (;;) {
    if (stream->Room().empty() && !stream->Grow(std::max<size_t>(stream->size_, 1 << 20))) {
      rerr = Errorf("Get \"{}\": out of memory holding the answer", url);
      break;
    }
    std::span<char> room = stream->Room();
    const uint64_t allowed = maxStreamBody_ - stream->size_;
    if (room.size() > allowed + 1) room = room.first(static_cast<size_t>(allowed + 1));
    auto [n, e] = res->Body().Read(room);
    if (n > allowed) {
      stream->Filled(static_cast<size_t>(allowed));
      rerr = tooLarge();
      break;
    }
    stream->Filled(n);
    if (e) {
      rerr = e;
      break;
    }
    if (n == 0) break;
  }
  // The connection is free before parsing and inserting begin.
  res->Close();
  return {std::move(stream), rerr};
}

namespace {

// Streams grow in steps of huge pages.
constexpr size_t kHugePage = 2 << 20;

size_t RoundUpToHugePages(size_t n) { return (n + kHugePage - 1) / kHugePage * kHugePage; }

// The memory of streams that are gone, kept for the streams to come. Fresh
// anonymous memory costs a page fault and a page cleared by the kernel for
// every page written (on a virtual machine often a fault in the host as
// well), a large part of filling a stream as fast as it inflates; a region
// used before is in place already. Each worker fills a stream and frees it
// once its page is stored, so the same few regions go round.
//
// Bounded: no more than kSpareBytes stay mapped in all, whatever the bodies'
// sizes: a region keeps only the part that was written (the rest is unmapped),
// and only as much of it as the budget has left. That is room for a page of
// each of a few workers. Safe: old bytes are never read, since a stream shows
// only what it wrote itself, and they never leave the process.
//
// Thread safety: Take and Give may be called from any thread.
class SpareRegions {
 public:
  static constexpr size_t kSpareBytes = size_t{128} << 20;

  struct Region {
    char* data = nullptr;
    size_t size = 0;
  };

  static SpareRegions& Get() {
    static auto* spare = new SpareRegions;  // never destroyed: streams may outlive statics
    return *spare;
  }

  /// The largest region kept (the body to come may be large), or none.
  Region Take() {
    std::lock_guard lock(mu_);
    if (regions_.empty()) return {};
    auto it = std::max_element(regions_.begin(), regions_.end(),
                               [](const Region& a, const Region& b) { return a.size < b.size; });
    const Region r = *it;
    *it = regions_.back();
    regions_.pop_back();
    kept_ -= r.size;
    return r;
  }

  /// Keeps the front of a region in which `written` bytes may have been
  /// written, as far as the budget allows, and unmaps the rest.
  void Give(Region r, size_t written) {
    size_t keep = std::min(r.size, RoundUpToHugePages(written));
    {
      std::lock_guard lock(mu_);
      keep = std::min(keep, (kSpareBytes - kept_) / kHugePage * kHugePage);
      if (keep > 0) {
        regions_.push_back({r.data, keep});
        kept_ += keep;
      }
    }
    if (keep < r.size) munmap(r.data + keep, r.size - keep);
  }

 private:
  std::mutex mu_;  // guards regions_ and kept_
  std::vector<Region> regions_;
  size_t kept_ = 0;  // the sum of regions_' sizes
};

}  // namespace

Stream::Stream(std::string_view bytes) {
  if (!bytes.empty() && Grow(bytes.size())) {
    std::memcpy(data_, bytes.data(), bytes.size());
    Filled(bytes.size());
  }
}

Stream::~Stream() {
  // A short body in a region that held a longer one leaves the longer one's
  // pages in place: they stay with the region.
  if (data_) SpareRegions::Get().Give({data_, cap_}, std::max(size_, warm_));
}

bool Stream::Grow(size_t n) {
  if (!data_) {
    const SpareRegions::Region r = SpareRegions::Get().Take();
    data_ = r.data;
    cap_ = warm_ = r.size;
  }
  const size_t want = RoundUpToHugePages(size_ + n);
  if (want <= cap_) return true;
  void* p = data_ ? mremap(data_, cap_, want, MREMAP_MAYMOVE)
                  : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  madvise(p, want, MADV_HUGEPAGE);  // a hint; fine where huge pages are off
  data_ = static_cast<char*>(p);
  cap_ = want;
  reader_ = io::MemoryReader(Bytes());
  return true;
}

Error Client::SendEmail(const std::vector<std::string>& recipients, std::string_view subject,
                        std::string_view body) {
  std::string to;
  for (const auto& r : recipients) {
    if (!to.empty()) to += ',';
    to += r;
  }
  http::Request req;
  req.method = "POST";
  req.url = url_ + "/sendmail";
  req.headers = {{"User-Agent", userAgent_}, {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = http::EncodeForm(
      {{"recipients", to}, {"subject", std::string(subject)}, {"body", std::string(body)}});
  auto [res, err] = client_->Do(req);
  if (err) return err;
  if (res->StatusCode() != 200) return Invalid(*res, req.url);
  return {};
}

}  // namespace varndb::orvc
