/*
 * Runs the HTTPS fake on cpp-httplib and answers every request through Serve. Serve turns the
 * request into a Call with its client-certificate findings, logs it, takes any fault set for its
 * exact path, and picks the mounted route with the longest matching prefix. The reply is gzipped
 * when asked or forced, may be cut, stalled or dribbled, and is streamed through a content
 * provider. Routes, faults and the request log share mu_, held only while reading them, so routes
 * run unlocked. Unescape and ParseForm serve Query; Gzip and GzipCut serve Serve.
 */
#include "testing/fakes/server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>

namespace varndb::fakes {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The gzip form of a text, deflated with the given way to flush at its end.
std::string Deflate(std::string_view in, int flush) {
  z_stream zs{};
  // Window bits 31 (15 plus 16) give a gzip header and trailer instead of a bare zlib stream;
  // deflateBound plus slack lets one deflate call take all the input.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH closes the stream with its trailer; Z_FULL_FLUSH emits all data given but no trailer,
  // so the stream stops short.
  deflate(&zs, flush);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string Gzip(std::string_view in) { return Deflate(in, Z_FINISH); }

std::string GzipCut(std::string_view text, size_t at) {
  // Only the first at bytes are compressed, and the stream is left unfinished.
  return Deflate(text.substr(0, at), Z_FULL_FLUSH);
}

std::string Unescape(std::string_view s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' decodes only with two hex digits after it: "a%2Fb+c" with plus gives "a/b c", while
    // "%zz" stays as it is.
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view part = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    // Empty parts from "&&" or a trailing '&' are skipped, and a part without '=' gets an empty
    // value: "a=1&&b" yields (a,1) and (b,"").
    if (part.empty()) continue;
    auto eq = part.find('=');
    out.emplace_back(Unescape(part.substr(0, eq), true),
                     eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1), true));
  }
  return out;
}

std::string Call::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Call::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

std::string Call::Query(std::string_view name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  // Names compare after unescaping; the first pair with this name wins.
  for (auto& [k, v] : ParseForm(std::string_view(target).substr(q + 1)))
    if (k == name) return v;
  return {};
}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  // A client that gives up mid-answer must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!opts.ca) return {nullptr, Error::New("fake server: no CA")};
  // serverCA, when set, signs the server's own certificate, while ca stays the one trusted for
  // client certificates.
  const FixtureCA* signer = opts.serverCA ? opts.serverCA : opts.ca;
  auto [issued, err] = signer->IssueServer();
  if (err) return {nullptr, err};

  auto [loaded, lerr] = Load(issued);
  if (lerr) return {nullptr, Errorf("fake server: {}", lerr.Text())};
  X509* cert = loaded.cert;
  EVP_PKEY* key = loaded.key;

  std::unique_ptr<Server> s(new Server());
  s->opts_ = opts;
  const FixtureCA* trust = opts.ca;
  const bool tls12 = opts.tls12Only;
  // The set-up callback captures cert and key by reference; the SSL_CTX_use calls take their own
  // references, which is why both are freed right after construction.
  s->svr_ = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    SSL_CTX_use_certificate(&ctx, cert);
    SSL_CTX_use_PrivateKey(&ctx, key);
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (tls12) SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), trust->Cert());
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // The CA's subject is sent to clients as the acceptable issuer, so a client can choose a
    // matching certificate.
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(trust->Cert())));
    SSL_CTX_set_client_CA_list(&ctx, names);
    // Ask for a certificate, never require one: the routes decide.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    static const unsigned char kSession[] = "varndb-fakes";
    // A session id context is needed for session resumption once peer certificates are requested.
    SSL_CTX_set_session_id_context(&ctx, kSession, sizeof kSession - 1);
    return true;
  });
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!s->svr_->is_valid()) return {nullptr, Error::New("fake server: TLS set-up failed")};

  httplib::SSLServer& svr = *s->svr_;
  const int threads = opts.threads;
  // Requests are handled on a pool of opts.threads workers.
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  svr.set_tcp_nodelay(true);  // else headers and body wait on delayed ACKs
  // SO_REUSEADDR alone: the library's default, SO_REUSEPORT, would let a
  // second server share a port that is taken instead of failing to bind.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Keep-alive is bounded in practice only by the 30 s idle time-out; bodies up to 64 MiB are
  // accepted.
  svr.set_keep_alive_max_count(1000000);
  svr.set_keep_alive_timeout(30);
  svr.set_payload_max_length(64u << 20);
  Server* self = s.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    self->Serve(&req, &res);
  };
  // Every path under these four methods goes to Serve; routing happens there, not in the library.
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Delete(".*", handler);
  // Port 0 binds any free port; a fixed port that cannot be bound yields -1 and an error naming
  // it.
  s->port_ = opts.port == 0 ? svr.bind_to_any_port("127.0.0.1")
                            : (svr.bind_to_port("127.0.0.1", opts.port) ? opts.port : -1);
  if (s->port_ <= 0) {
    return {nullptr, opts.port == 0 ? Error::New("fake server: cannot bind 127.0.0.1")
                                    : Errorf("fake server: cannot bind 127.0.0.1:{} (in use?)", opts.port)};
  }
  s->thread_ = std::thread([self] { self->svr_->listen_after_bind(); });
  // stop() before the accept loop runs would be lost, so wait for it.
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {std::move(s), {}};
}

Server::~Server() {
  // stop ends the accept loop, so the thread in listen_after_bind can be joined.
  if (svr_) svr_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Server::BaseURL() const { return fmt::format("https://localhost:{}", port_); }

void Server::Mount(std::string prefix, Route route) {
  std::lock_guard lock(mu_);
  routes_[std::move(prefix)] = std::move(route);
}

void Server::SetFault(std::string path, Fault f) {
  std::lock_guard lock(mu_);
  faults_[std::move(path)] = std::move(f);
}

void Server::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<Call> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void Server::Serve(const void* rq, void* rs) {
  const auto& req = *static_cast<const httplib::Request*>(rq);
  auto& res = *static_cast<httplib::Response*>(rs);

  Call call;
  call.method = req.method;
  call.target = req.target;
  call.path = req.path;
  for (const auto& [k, v] : req.headers) call.headers.emplace_back(k, v);
  call.body = req.body;
  call.version = req.version;
  call.remotePort = req.remote_port;
  if (req.ssl) {
    if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
      call.clientCert = true;
      // Trusted only when the handshake's verification result is OK and the fixture CA verifies
      // the certificate; the handshake itself accepted any.
      call.clientCertTrusted =
          SSL_get_verify_result(req.ssl) == X509_V_OK && opts_.ca->Verifies(peer);
      char cn[256] = "";
      // cn stays empty when the subject has no common name.
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      call.clientCN = cn;
      X509_free(peer);
    }
  }

  Fault fault;
  Route route;
  {
    std::lock_guard lock(mu_);
    if (opts_.logRequests) requests_.push_back(call);
    // times 0 means spent; a negative count applies to every request, and a positive one is used
    // up per request, so times 2 faults two requests.
    if (auto it = faults_.find(call.path); it != faults_.end() && it->second.times != 0) {
      fault = it->second;
      if (it->second.times > 0) --it->second.times;
    }
    size_t best = 0;
    for (const auto& [prefix, r] : routes_) {
      // The longest prefix wins: with "/mevrin" and "/mevrin/api" mounted, "/mevrin/api/code"
      // picks the latter with rest "/code"; "/mevrinx" matches neither because the next character
      // must be '/'.
      if (prefix.size() < best) continue;
      if (call.path == prefix ||
          (call.path.starts_with(prefix) && call.path[prefix.size()] == '/')) {
        best = prefix.size();
        route = r;
        call.rest = call.path.substr(prefix.size());
      }
    }
  }

  // The stall comes before any status or header is chosen or sent.
  Sleep(fault.stallBeforeHeaderMs);
  Reply reply;
  // A redirect outranks a fault status, which outranks the route; with no route the answer is 404.
  if (!fault.redirectTo.empty()) {
    reply.status = 302;
    reply.body = "moved\n";
    reply.headers.emplace_back("Location", fault.redirectTo);
  } else if (fault.status != 0) {
    reply.status = fault.status;
    reply.body = "fault";
  } else if (route) {
    reply = route(call);
  } else {
    reply.status = 404;
    reply.body = "404 page not found\n";
  }

  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  const bool gzipCut = fault.gzipCutAt >= 0;
  const bool asked = req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
  // A cut gzip replaces normal compression; otherwise the fault's gzip value, when set, overrides
  // reply.compress combined with the client's Accept-Encoding.
  const bool gzip = !gzipCut && (fault.gzip ? *fault.gzip : reply.compress && asked);
  std::shared_ptr<const std::string> bytes = reply.shared;
  // sharedLength can announce more than the shared bytes hold, which then repeat: 100 bytes with
  // sharedLength 250 give a 250-byte answer.
  size_t len = bytes ? std::max<size_t>(bytes->size(), reply.sharedLength) : 0;
  if (bytes && gzip) {
    // The precomputed gzip fits only an unrepeated body; otherwise the repeated text is built and
    // compressed here.
    if (reply.sharedGzip && len == bytes->size()) {
      bytes = reply.sharedGzip;
    } else {
      std::string whole;
      while (whole.size() < len) whole.append(*bytes, 0, std::min(bytes->size(), len - whole.size()));
      bytes = std::make_shared<const std::string>(Gzip(whole));
    }
    len = bytes->size();
    res.set_header("Content-Encoding", "gzip");
  } else if (!bytes) {
    if (gzip && !reply.body.empty()) {
      reply.body = Gzip(reply.body);
      res.set_header("Content-Encoding", "gzip");
    }
    len = reply.body.size();
    bytes = std::make_shared<const std::string>(std::move(reply.body));
  }
  // The full text, repeated as announced, is compressed only up to gzipCutAt and left unfinished;
  // the new size becomes the announced length.
  if (gzipCut && len > 0) {
    // The answer is framed as whole: only the gzip stream inside is short.
    std::string whole;
    while (whole.size() < len) whole.append(*bytes, 0, std::min(bytes->size(), len - whole.size()));
    bytes = std::make_shared<const std::string>(
        GzipCut(whole, static_cast<size_t>(fault.gzipCutAt)));
    len = bytes->size();
    res.set_header("Content-Encoding", "gzip");
  }
  // Empty bodies and 204 or 304 answers send no content, only the type.
  if (len == 0 || bytes->empty() || reply.status == 204 || reply.status == 304) {
    res.set_header("Content-Type", reply.contentType);
    return;
  }

  // With cutAfter below the length, the full length is still announced while the provider stops at
  // cutAfter, leaving the body short.
  const bool cutting = fault.cutAfter >= 0 && static_cast<size_t>(fault.cutAfter) < len;
  const size_t end = cutting ? static_cast<size_t>(fault.cutAfter) : len;
  // A mid-body stall happens once, right after the first len / 2 bytes are written.
  const size_t half = fault.stallMidBodyMs > 0 ? len / 2 : 0;
  const int stallMid = fault.stallMidBodyMs;
  const int dribble = fault.dribbleMs;
  // Dribbling sends about 16 pieces and sleeps before every piece after the first: len 1000 gives
  // pieces of 63 bytes. Without dribbling, pieces are up to 256 KiB.
  const size_t piece = dribble > 0 ? std::max<size_t>(1, (len + 15) / 16) : 256 * 1024;
  res.set_content_provider(
      len, reply.contentType,
      [bytes, end, half, stallMid, dribble, piece](size_t off, size_t length,
                                                    httplib::DataSink& sink) {
        if (off >= end) return false;  // announced more than it sends: close
        if (dribble > 0 && off > 0) Sleep(dribble);
        // Offsets wrap around the shared bytes and a piece never crosses their end, so repeated
        // bodies need no copy.
        const size_t at = off % bytes->size();
        size_t n = std::min({length, end - off, piece, bytes->size() - at});
        // Before halfway, a piece stops exactly at len / 2 so that the stall falls there.
        if (half > 0 && off < half) n = std::min(n, half - off);
        if (!sink.write(bytes->data() + at, n)) return false;
        if (half > 0 && off + n == half) Sleep(stallMid);
        return true;
      });
}

}  // namespace varndb::fakes
