/*
 * Serves lookups under kPrefix: a GET of /code looks up the "url" query in the stored bodies, and
 * Add stores the code plus a newline. A nonzero status from SetStatus answers every request with
 * that status and "fault"; other methods, other paths and unknown URLs get 404. mu_ guards the
 * bodies and the status, and Route holds it throughout.
 */
#include "testing/fakes/lookup_service.h"

namespace varndb::fakes {

void LookupService::MountOn(Server& server) {
  server.Mount(kPrefix, [this](const Call& c) { return Route(c); });
}

void LookupService::Add(std::string environmentURL, std::string code) {
  SetBody(std::move(environmentURL), code + "\n");
}

void LookupService::SetBody(std::string environmentURL, std::string body) {
  std::lock_guard lock(mu_);
  bodies_[std::move(environmentURL)] = std::move(body);
}

void LookupService::Remove(const std::string& environmentURL) {
  std::lock_guard lock(mu_);
  bodies_.erase(environmentURL);
}

void LookupService::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

Reply LookupService::Route(const Call& call) {
  Reply r;
  std::lock_guard lock(mu_);
  // Zero is the normal state and lets requests through to the lookup.
  if (status_ != 0) {
    r.status = status_;
    r.body = "fault";
    return r;
  }
  if (call.method != "GET" || call.rest != "/code") {
    r.status = 404;
    r.body = "404 page not found\n";
    return r;
  }
  auto it = bodies_.find(call.Query("url"));
  if (it == bodies_.end()) {
    r.status = 404;
    r.body = "unknown environment\n";
    return r;
  }
  r.body = it->second;
  return r;
}

}  // namespace varndb::fakes
