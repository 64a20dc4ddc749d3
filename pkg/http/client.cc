#include "pkg/http/client.h"

#include <curl/curl.h>
#include <linux/tcp.h>  // the tcp_info with byte counts
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "pkg/http/gunzip.h"
#include "pkg/http/mask.h"

namespace varndb::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Idle handle pairs kept per client; beyond this a released one is dropped
// with its connections.
constexpr size_t kMaxIdleHandles = 32;

// A gzip body is inflated in batches of this many bytes as they came off the
// wire, rather than in the pieces of at most 16 KB that TLS hands over one by
// one: what inflating costs per call (the copy into the window, the way in and
// out of the decoder's state) then counts once per batch.
constexpr size_t kInflateBatch = 256 << 10;

// libcurl's own connect limit (300 s when unset) spans the TCP connect, the
// proxy's CONNECT exchange and the TLS handshake as one; this keeps it out of
// the way, and Pump gives each phase its own limit.
constexpr long kNoLibcurlConnectLimitMs = INT_MAX;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool HasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

// libcurl follows a 3xx answer with a location; one it does not follow after
// all is taken as the answer once the transfer has ended.
bool FollowedRedirect(int status) { return status >= 300 && status < 400 && status != 304; }

// An answer in the gzip content coding, which we decode ourselves.
bool IsGzip(const Headers& h) {
  for (const auto& [k, v] : h)
    if (EqualFold(k, "Content-Encoding")) return EqualFold(v, "gzip") || EqualFold(v, "x-gzip");
  return false;
}

long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
}

// The proxy as libcurl is given it: the URL without user information (and
// without a path) and with its port stated, since libcurl's own default is
// 1080 whatever the scheme; the user and password decoded and apart, so
// that no character in them can upset the URL.
struct ProxySetting {
  std::string url;
  bool https = false;
  bool credentials = false;
  std::string user, password;
};

ProxySetting SplitProxy(std::string_view proxy) {
  ProxySetting p;
  if (proxy.empty()) return p;
  const size_t slashes = proxy.find("//");
  const size_t begin = slashes == std::string_view::npos ? 0 : slashes + 2;
  const std::string_view scheme =
      slashes != std::string_view::npos && slashes > 0 && proxy[slashes - 1] == ':'
          ? proxy.substr(0, slashes - 1)
          : std::string_view();
  size_t host = begin;
  if (const auto [ub, ue] = UserInfoSpan(proxy); ue < proxy.size() && proxy[ue] == '@') {
    const std::string_view info = proxy.substr(ub, ue - ub);
    const size_t colon = info.find(':');
    p.credentials = true;
    p.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = PercentDecode(info.substr(colon + 1));
    host = ue + 1;
  }
  std::string_view hostport = proxy.substr(host);
  hostport = hostport.substr(0, hostport.find_first_of("/?#"));
  p.https = EqualFold(scheme, "https");
  p.url = std::string(proxy.substr(0, begin)) + std::string(hostport);
  if (!scheme.empty() && !p.https && !EqualFold(scheme, "http")) return p;  // socks: 1080 is right
  const size_t bracket = hostport.rfind(']');
  const size_t colon = hostport.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (colon == std::string_view::npos || colon + 1 == hostport.size()) {
    if (colon != std::string_view::npos) p.url.pop_back();
    p.url += p.https ? ":443" : ":80";
  }
  return p;
}

// Why the Content-Length fields leave the end of the body in doubt (values
// that are no plain number, or numbers that differ), or empty when they name
// one length or there are none. libcurl would take the last value, or what a
// value begins with, and read that far as if it were the whole.
std::string BadContentLength(const Headers& h) {
  if (HasHeader(h, "Transfer-Encoding")) return {};  // the length plays no part
  std::string_view first;  // the first value, as it stands
  uint64_t length = 0;      // and as a number
  for (const auto& [k, v] : h) {
    if (!EqualFold(k, "Content-Length")) continue;
    std::string_view rest = v;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view item = Trim(rest.substr(0, comma));
      // Digits only (from_chars takes no sign for an unsigned number), and
      // no more than a signed 64-bit length holds.
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
      if (item.empty() || ec != std::errc() || end != item.data() + item.size() || n > uint64_t{INT64_MAX})
        return fmt::format("invalid Content-Length \"{}\"", v);
      if (first.empty()) {
        first = item;
        length = n;
      } else if (n != length) {
        return fmt::format("conflicting Content-Length values \"{}\" and \"{}\"", first, item);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

}  // namespace

// What the TLS layer of a handle's connections heard from the server during
// the current request. libcurl reports a failure by what it tripped over
// first, which for a refused client certificate is often a reset, a broken
// pipe or a failed getpeername rather than the refusal.
struct TLSNotes {
  int alert = -1;              // the fatal alert received, or -1
  bool certRequested = false;  // a handshake in which the server asked for a certificate
  int handshakes = 0;          // handshakes completed (an https proxy's among them)
};

namespace {

int NotesIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void OnTLSInfo(const SSL* ssl, int where, int ret) {
  auto* notes = static_cast<TLSNotes*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), NotesIndex()));
  if (!notes) return;
  // SSL_CB_READ_ALERT shares its alert bit with SSL_CB_WRITE_ALERT: an alert
  // of our own (a server certificate we turn down) is no refusal of ours.
  if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (ret >> 8) == SSL3_AL_FATAL)
    notes->alert = ret & 0xff;
  if (where & SSL_CB_HANDSHAKE_DONE) ++notes->handshakes;
  if ((where & SSL_CB_CONNECT_LOOP) && SSL_get_state(ssl) == TLS_ST_CR_CERT_REQ)
    notes->certRequested = true;
}

// libcurl makes an SSL_CTX for each connection, and for an https proxy's
// connection too; each tells its handle's notes.
CURLcode OnSSLContext(CURL*, void* ctx, void* notes) {
  SSL_CTX_set_ex_data(static_cast<SSL_CTX*>(ctx), NotesIndex(), notes);
  SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ctx), &OnTLSInfo);
  return CURLE_OK;
}

// The name of an alert with which a server turns a client certificate (or
// its absence) down, or null for any other alert. (OpenSSL 3.0 has no name for
// "certificate required".)
const char* RefusalAlert(int alert) {
  switch (alert) {
    case SSL3_AD_BAD_CERTIFICATE: return "bad certificate";
    case SSL3_AD_UNSUPPORTED_CERTIFICATE: return "unsupported certificate";
    case SSL3_AD_CERTIFICATE_REVOKED: return "certificate revoked";
    case SSL3_AD_CERTIFICATE_EXPIRED: return "certificate expired";
    case SSL3_AD_CERTIFICATE_UNKNOWN: return "certificate unknown";
    case TLS1_AD_UNKNOWN_CA: return "unknown CA";
    case TLS1_AD_ACCESS_DENIED: return "access denied";
    case TLS13_AD_CERTIFICATE_REQUIRED: return "certificate required";
    default: return nullptr;
  }
}

}  // namespace

// One easy handle with the multi handle that drives it. The multi handle
// holds the connection cache, so a pair keeps its idle connection between
// requests.
struct Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  TLSNotes tls;  // of the connections in multi's cache; outlives them
  ~Handle() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// The idle handles of one client. Thread safety: Take and Give may be called
// from any thread.
class Pool {
 public:
  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return std::make_unique<Handle>();
  }

  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Handle>> idle_;
};

// The state of one request from Do to the end of its body; callbacks of
// libcurl write into it while the owning thread pumps the transfer.
struct Transfer {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Handle> h;
  Options opts;
  std::string where;  // `Get "url"`, the prefix of every error
  size_t bodySize = 0;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // A plain body goes from libcurl's buffer straight into the reader's buffer
  // (`target`); what does not fit waits in `pending`, as it came off the wire.
  // A gzip body gathers in `pending` and is inflated from there into the
  // target in batches.
  std::span<char> target;
  size_t filled = 0;
  std::string pending;
  size_t pendingPos = 0;  // the front of pending that is delivered already
  std::unique_ptr<Inflater> gunzip;  // set when the final answer is gzip
  Error bodyErr;                     // the body, or its framing, is corrupt
  bool closed = false;               // Close was called

  // Written by the callbacks.
  int status = 0;
  Headers header;
  bool headerDone = false;     // the final answer's header is complete
  bool hopHeaderDone = false;  // the current request's header is complete
  bool prereq = false;         // connected; the current request is being sent
  bool sent = false;
  int hops = 0;
  Clock::time_point start, sentAt, lastProgress;
  uint64_t bytesSeen = 0;

  // The connect phase of a new connection, from the start (name resolution
  // included) or a new socket until the request goes out: the TCP connect,
  // then through a proxy its CONNECT exchange, then the TLS handshake.
  bool connecting = true;
  Clock::time_point connectStart, tlsStartAt;
  curl_socket_t sock = CURL_SOCKET_BAD;  // the socket being connected
  bool tcpUp = false;
  bool httpsProxy = false;
  bool proxyTLSDone = false;  // the handshake with an https proxy
  int handshakesBefore = 0;   // the handle's handshakes before this socket
  bool tlsStarted = false;
  uint64_t kernelIn = 0, kernelAcked = 0;  // the socket's byte counts, last seen

  bool attached = false;
  bool done = false;
  Error err;

  ~Transfer() {
    Detach();
    if (headerList) curl_slist_free_all(headerList);
  }

  // libcurl quotes a proxy value it cannot use as it was given, password
  // included; no error text shows it but masked.
  Error Fail(std::string_view cause) {
    return Error::New(MaskPasswordIn(fmt::format("{}: {}", where, cause), opts.proxy));
  }

  // Ends libcurl's part: an unfinished transfer closes its connection.
  void Detach() {
    if (attached) {
      curl_multi_remove_handle(h->multi, h->easy);
      attached = false;
    }
    if (h) pool->Give(std::move(h));
  }

  // Why the transfer failed: libcurl's text, unless the TLS layer knows better.
  std::string Cause(CURLcode code) const {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
    // libcurl keeps its first complaint, and a failed getpeername on a
    // connection that the server has just reset says nothing.
    if (text.starts_with("getpeername()")) text = curl_easy_strerror(code);
    // libcurl says "Out of memory" for a header line beyond its limit.
    if (code == CURLE_OUT_OF_MEMORY && !hopHeaderDone) return "response header too large";
    const TLSNotes& tls = h->tls;
    if (const char* alert = RefusalAlert(tls.alert))
      return fmt::format("the server refused the client certificate: TLS alert \"{}\"", alert);
    // A server that asked for a certificate and then ends the connection
    // before any answer has turned the certificate down without an alert.
    const bool broke = code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
                       code == CURLE_GOT_NOTHING || code == CURLE_SSL_CONNECT_ERROR;
    if (tls.certRequested && broke && bytesSeen == 0)
      return fmt::format(
          "the server did not accept the client certificate: it ended the connection right "
          "after the TLS handshake ({})",
          text);
    return text;
  }

  void Abort(Error e) {
    err = std::move(e);
    done = true;
    Detach();
  }

  // Drives the transfer until want() holds or it has ended.
  template <class Want>
  void Pump(Want want) {
    // The stall clock runs only while we wait for the network.
    lastProgress = Clock::now();
    uint64_t seen = bytesSeen;
    curl_off_t uploaded = 0;
    while (!done && !want()) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(h->multi, &running); mc != CURLM_OK) {
        Abort(Fail(curl_multi_strerror(mc)));
        return;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(h->multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURLcode code = m->data.result;
        if (code == CURLE_OK && !headerDone && hopHeaderDone) {
          // A redirect answer that libcurl chose not to follow is the answer.
          headerDone = true;
        }
        if (bodyErr) {
          err = bodyErr;  // what made our write callback refuse the bytes
        } else if (code != CURLE_OK) {
          err = Fail(Cause(code));
        } else if (!headerDone) {
          err = Fail("no response");
        }
        done = true;
        Detach();
        return;
      }
      if (want()) return;

      const auto now = Clock::now();
      curl_off_t ul = 0;
      curl_easy_getinfo(h->easy, CURLINFO_SIZE_UPLOAD_T, &ul);
      if (bytesSeen != seen || ul != uploaded) {
        seen = bytesSeen;
        uploaded = ul;
        lastProgress = now;
      }
      if (prereq && !sent && static_cast<size_t>(ul) >= bodySize) {
        sent = true;
        sentAt = now;
      }

      Clock::time_point deadline = now + milliseconds(1000);
      auto limit = [&](Clock::time_point from, Duration d, const char* what) {
        if (d <= Duration::zero()) return false;
        auto at = from + std::chrono::duration_cast<Clock::duration>(d);
        if (now >= at) {
          Abort(Fail(fmt::format("{} ({})", what, timeutil::FormatDuration(d))));
          return true;
        }
        deadline = std::min(deadline, at);
        return false;
      };
      if (connecting) {
        if (!tcpUp && sock >= 0) {
          sockaddr_storage peer{};
          socklen_t len = sizeof peer;
          if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            tcpUp = true;
            tlsStartAt = now;
          }
        }
        if (tcpUp && !tlsStarted) {
          // Through a proxy the handshake starts once the tunnel is up; an
          // https proxy's own handshake comes first, with the same limit.
          long proxyStatus = 0;
          if (opts.proxy.empty()) {
            tlsStarted = true;
          } else if (httpsProxy && !proxyTLSDone) {
            proxyTLSDone = h->tls.handshakes > handshakesBefore;
            if (!proxyTLSDone &&
                limit(tlsStartAt, opts.tlsHandshakeTimeout, "TLS handshake timeout"))
              return;
          } else if (curl_easy_getinfo(h->easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus) ==
                         CURLE_OK &&
                     proxyStatus != 0) {
            tlsStarted = true;
            tlsStartAt = now;
          }
        }
        if (!tcpUp && limit(connectStart, opts.connectTimeout, "connect timeout")) return;
        if (tlsStarted && limit(tlsStartAt, opts.tlsHandshakeTimeout, "TLS handshake timeout"))
          return;
        // Neither the proxy's answer nor the handshake passes our callbacks:
        // the kernel's byte counts tell whether the connection moves.
        if (tcpUp && SocketMoved()) lastProgress = now;
      }
      if (sent && !hopHeaderDone &&
          limit(sentAt, opts.responseHeaderTimeout, "timeout awaiting response headers"))
        return;
      if (limit(lastProgress, opts.ioTimeout, "i/o timeout")) return;

      int wait = static_cast<int>(
          std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1);
      curl_multi_poll(h->multi, nullptr, 0, std::max(wait, 1), nullptr);
    }
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    std::string_view line(p, len);
    t->bytesSeen += len;
    if (line.starts_with("HTTP/")) {
      t->header.clear();
      t->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
             ++i)
          t->status = t->status * 10 + (line[i] - '0');
      }
    } else if (Trim(line).empty()) {
      if (t->status >= 200) {
        if (std::string bad = BadContentLength(t->header); !bad.empty()) {
          t->bodyErr = t->Fail(bad);
          return 0;  // ends the transfer, and its connection with it
        }
        t->hopHeaderDone = true;
        bool redirect = false;
        for (const auto& [k, v] : t->header)
          if (EqualFold(k, "Location") && !v.empty()) redirect = FollowedRedirect(t->status);
        if (!redirect) t->headerDone = true;
        t->gunzip = IsGzip(t->header) ? std::make_unique<Inflater>() : nullptr;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->header.emplace_back(std::string(Trim(line.substr(0, colon))),
                             std::string(Trim(line.substr(colon + 1))));
    }
    return len;
  }

  // Moves body bytes into the target while it has room; consumes them from `in`.
  void Deliver(std::string_view& in) {
    std::span<char> room = target.subspan(filled);
    if (gunzip) {
      auto [n, e] = gunzip->Run(in, room, done);
      filled += n;
      if (e) bodyErr = Fail(e.Text());
    } else {
      const size_t n = std::min(in.size(), room.size());
      if (n > 0) std::memcpy(room.data(), in.data(), n);
      filled += n;
      in.remove_prefix(n);
    }
  }

  // Delivers what waits in `pending`.
  void Drain() {
    std::string_view in = std::string_view(pending).substr(pendingPos);
    Deliver(in);
    pendingPos = pending.size() - in.size();
    // Dropped all at once when nothing waits any more, rather than shifting
    // the rest to the front after every read.
    if (in.empty()) {
      pending.clear();
      pendingPos = 0;
    }
  }

  // Bytes that every answer with this status is sure to lack.
  bool Bodiless() const { return status == 204 || status == 304 || (status >= 100 && status < 200); }

  static size_t OnData(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    t->bytesSeen += len;
    std::string_view in(p, len);
    if (t->gunzip) {
      t->pending.append(in);
      if (t->pending.size() - t->pendingPos >= kInflateBatch) t->Drain();
    } else {
      if (t->pending.empty()) t->Deliver(in);
      t->pending.append(in);
    }
    return t->bodyErr ? 0 : len;  // 0 ends the transfer; Pump reports bodyErr
  }

  // True when the socket has received bytes or had bytes acknowledged since
  // it was last asked.
  bool SocketMoved() {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
    const bool moved = ti.tcpi_bytes_received != kernelIn || ti.tcpi_bytes_acked != kernelAcked;
    kernelIn = ti.tcpi_bytes_received;
    kernelAcked = ti.tcpi_bytes_acked;
    return moved;
  }

  static int OnSocket(void* ud, curl_socket_t fd, curlsocktype) {
    auto* t = static_cast<Transfer*>(ud);
    if (!t->connecting) {  // a new connection for a redirect
      t->connecting = true;
      t->connectStart = Clock::now();
    }
    t->sock = fd;
    t->tcpUp = false;
    t->proxyTLSDone = false;
    t->handshakesBefore = t->h->tls.handshakes;
    t->tlsStarted = false;
    t->kernelIn = t->kernelAcked = 0;
    return CURL_SOCKOPT_OK;
  }

  static int OnPrereq(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    t->connecting = false;
    t->prereq = true;
    t->hopHeaderDone = false;
    if (t->hops++ > 0 || t->bodySize == 0) {
      t->sent = true;
      t->sentAt = Clock::now();
    } else {
      t->sent = false;
    }
    return CURL_PREREQFUNC_OK;
  }
};

class Response::BodyReader final : public io::Reader {
 public:
  explicit BodyReader(Transfer* t) : t_(t) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return {0, {}};
    Transfer& t = *t_;
    t.target = buf;
    t.filled = 0;
    for (;;) {
      t.Drain();
      if (t.filled > 0 || t.bodyErr || t.done) break;
      // Back with what the last round of reads brought, batch or not.
      t.Pump([&] { return t.filled > 0 || t.bodyErr || t.pendingPos < t.pending.size(); });
    }
    const size_t n = t.filled;
    t.target = {};
    t.filled = 0;
    if (t.bodyErr) {
      if (!t.done) t.Abort(t.bodyErr);
      return {n, t.bodyErr};
    }
    if (n > 0) return {n, {}};
    if (!t.err && !t.closed && t.gunzip && !t.gunzip->AtEnd() && !t.Bodiless())
      t.err = t.Fail("unexpected end of gzip stream");
    return {0, t.err};
  }

 private:
  Transfer* t_;
};

Response::Response(std::unique_ptr<Transfer> t)
    : t_(std::move(t)), body_(std::make_unique<BodyReader>(t_.get())) {}

Response::~Response() = default;

int Response::StatusCode() const { return t_->status; }

const Headers& Response::Header() const { return t_->header; }

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : t_->header)
    if (EqualFold(k, name)) return v;
  return {};
}

io::Reader& Response::Body() { return *body_; }

Result<std::string> Response::ReadAll() { return io::ReadAll(*body_); }

void Response::Close() {
  if (!t_->done) {
    t_->done = true;
    t_->Detach();
  }
  t_->closed = true;
  t_->pending.clear();
  t_->pendingPos = 0;
  t_->gunzip.reset();
  t_->bodyErr = {};
  t_->err = {};
}

Client::Client(Options opts) : opts_(std::move(opts)), pool_(std::make_shared<Pool>()) {
  GlobalInit();
}

Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::Get(std::string url, Headers headers) {
  Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(req);
}

Result<std::unique_ptr<Response>> Client::Do(const Request& req) {
  auto t = std::make_unique<Transfer>();
  t->where = fmt::format("{} \"{}\"", MethodWord(req.method), req.url);
  t->opts = opts_;
  t->pool = pool_;

  {
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return {nullptr, t->Fail(fmt::format("invalid URL: {}", curl_url_strerror(uc)))};
  }

  t->h = pool_->Take();
  if (!t->h->easy || !t->h->multi) return {nullptr, t->Fail("cannot create a transfer")};
  CURL* e = t->h->easy;
  curl_easy_reset(e);
  const Options& o = opts_;

  for (const auto& [k, v] : req.headers)
    t->headerList = curl_slist_append(t->headerList, fmt::format("{}: {}", k, v).c_str());
  // libcurl's own defaults would add fields the services never asked for.
  if (!HasHeader(req.headers, "Accept")) t->headerList = curl_slist_append(t->headerList, "Accept:");
  // gzip is decoded here rather than by libcurl, which takes a gzip stream
  // that breaks off before its end for a whole one.
  if (!HasHeader(req.headers, "Accept-Encoding"))
    t->headerList = curl_slist_append(t->headerList, "Accept-Encoding: gzip");
  if (!HasHeader(req.headers, "Expect")) t->headerList = curl_slist_append(t->headerList, "Expect:");
  if (!HasHeader(req.headers, "Content-Type"))
    t->headerList = curl_slist_append(t->headerList, "Content-Type:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST" || !req.body.empty()) {
      t->bodySize = req.body.size();
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // libcurl sends a request again, body and all, when the kept-alive
    // connection it went out on turns out dead; a request that is not safe to
    // repeat goes out on a connection of its own, where that never happens.
    if (req.method != "HEAD") curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }

  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kNoLibcurlConnectLimitMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (o.keepAlive > Duration::zero()) {
    long secs = std::max(1L, Millis(o.keepAlive) / 1000);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }

  // An empty proxy (and no-proxy list) keeps libcurl from reading the
  // environment's proxy variables.
  const ProxySetting proxy = SplitProxy(o.proxy);
  t->httpsProxy = proxy.https;
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.url.c_str());
  if (proxy.credentials) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const long minTLS = o.minTLS == TLSVersion::k13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
  curl_easy_setopt(e, CURLOPT_SSLVERSION, minTLS | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  // An https proxy is verified against the same roots as the server.
  if (!o.caPEM.empty()) {
    curl_blob blob{const_cast<char*>(o.caPEM.data()), o.caPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  } else if (!o.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, o.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  }
  if (!o.clientCertificate.chainPEM.empty()) {
    curl_blob cert{const_cast<char*>(o.clientCertificate.chainPEM.data()),
                   o.clientCertificate.chainPEM.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(o.clientCertificate.keyPEM.data()),
                  o.clientCertificate.keyPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  t->h->tls = {};
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t->h->tls);

  if (CURLMcode mc = curl_multi_add_handle(t->h->multi, e); mc != CURLM_OK)
    return {nullptr, t->Fail(curl_multi_strerror(mc))};
  t->attached = true;
  t->start = t->connectStart = Clock::now();

  t->Pump([&] { return t->headerDone; });
  if (!t->headerDone) {
    Error err = t->err ? t->err : t->Fail("no response");
    return {nullptr, err};
  }
  return {std::unique_ptr<Response>(new Response(std::move(t))), {}};
}

std::string MethodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(w[i]))
                                    : std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace varndb::http
