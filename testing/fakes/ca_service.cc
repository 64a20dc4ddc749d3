/*
 * The fake CA's HTTP routes. Route sends POST /api/csrs to Submit, which reads the common name and
 * either signs the request at once or keeps it in pending_ until a test calls Issue. GET
 * /api/certs/<name>.pem is answered from certs_. All state sits behind mu_, and signing goes
 * through the borrowed FixtureCA.
 */
#include "testing/fakes/ca_service.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace varndb::fakes {

namespace {

constexpr std::string_view kCertsPrefix = "/api/certs/";
constexpr std::string_view kCertsSuffix = ".pem";

Reply Status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

Result<std::string> RequestCommonName(std::string_view csrPEM) {
  BIO* b = BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size()));
  X509_REQ* req = b ? PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  // Clears the thread's OpenSSL error queue so a failed parse here is not reported later by an
  // unrelated SSLError.
  ERR_clear_error();
  if (!req) return {"", Error::New("not a PEM certificate signing request")};
  X509_NAME* name = X509_REQ_get_subject_name(req);
  // Only the first common name entry counts; a subject without one gives an error.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  std::string cn;
  if (i >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
              static_cast<size_t>(ASN1_STRING_length(s)));
  }
  X509_REQ_free(req);
  if (cn.empty()) return {"", Error::New("the request has no common name")};
  return {std::move(cn), {}};
}

void CAService::MountOn(Server& server) {
  server.Mount(kPrefix, [this](const Call& c) { return Route(c); });
}

void CAService::SetAutoIssue(bool on) {
  std::lock_guard lock(mu_);
  autoIssue_ = on;
}

void CAService::SetLocation(bool on) {
  std::lock_guard lock(mu_);
  location_ = on;
}

void CAService::SetPending(std::string commonName) {
  std::lock_guard lock(mu_);
  // operator[] adds an empty request text, or leaves an existing one alone. Issue refuses an empty
  // text and nothing else removes the entry, so the name stays pending.
  pending_[std::move(commonName)];
}

void CAService::SetCerts(std::string commonName, std::string pem) {
  std::lock_guard lock(mu_);
  if (pem.empty()) {
    certs_.erase(commonName);
  } else {
    certs_[std::move(commonName)] = std::move(pem);
  }
}

std::vector<std::string> CAService::Submitted() const {
  std::lock_guard lock(mu_);
  return submitted_;
}

Error CAService::Issue(std::string_view commonName, int days) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(commonName);
  if (it == pending_.end() || it->second.empty()) {
    return Errorf("no pending request for {}", commonName);
  }
  auto [pem, err] = ca_.SignRequest(it->second, days);
  if (err) return err;
  // Appended, so a name's text holds every certificate issued for it, oldest first.
  certs_[std::string(commonName)] += pem;
  pending_.erase(it);
  return {};
}

Reply CAService::Submit(const Call& c) {
  // Parsed before taking the lock. Every submission is recorded, even one rejected just after.
  auto [cn, err] = RequestCommonName(c.body);
  std::lock_guard lock(mu_);
  submitted_.push_back(c.body);
  if (err) return Status(400, err.Text());
  if (pending_.count(cn)) return Status(409, "pending");
  if (autoIssue_) {
    auto [pem, serr] = ca_.SignRequest(c.body);
    if (serr) return Status(400, serr.Text());
    certs_[cn] += pem;
  } else {
    pending_[cn] = c.body;
  }
  Reply r = Status(201, "");
  // next_ counts each accepted submission whether or not a Location is sent; a signing failure
  // returns before it moves.
  if (location_) r.headers.emplace_back("Location", fmt::format("{}/api/csrs/{}", kPrefix, next_));
  ++next_;
  return r;
}

Reply CAService::Route(const Call& c) {
  if (c.rest == "/api/csrs") {
    if (c.method != "POST") return Status(405, "method not allowed");
    return Submit(c);
  }
  std::string_view rest = c.rest;
  if (c.method == "GET" && rest.starts_with(kCertsPrefix) && rest.ends_with(kCertsSuffix) &&
      rest.size() > kCertsPrefix.size() + kCertsSuffix.size()) {
    const std::string_view cn =
        rest.substr(kCertsPrefix.size(), rest.size() - kCertsPrefix.size() - kCertsSuffix.size());
    std::lock_guard lock(mu_);
    // A pending request takes precedence over certificates already issued for the name.
    if (pending_.count(cn)) return Status(409, "pending");
    auto it = certs_.find(cn);
    if (it == certs_.end()) return Status(404, "not found");
    Reply r = Status(200, it->second);
    r.contentType = "application/x-pem-file";
    return r;
  }
  return Status(404, "not found");
}

}  // namespace varndb::fakes
