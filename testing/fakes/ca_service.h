// CAService: the fake certificate authority under "/drisvel", signing with a
// FixtureCA.
//
// POST /api/csrs takes a PEM signing request: 400 when it does not parse or
// verify, 409 while a request for its common name is pending, else 201 with a
// Location and the request kept pending (signed at once with SetAutoIssue).
// GET /api/certs/<common name>.pem answers 409 while a request for the name is
// pending, 200 with the certificates issued for it (oldest first) once there
// are any, and 404 otherwise. Any other path answers 404.
//
// Thread safety: every operation may be called from any thread; the routes run
// on the server's threads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "testing/fakes/ca.h"
#include "testing/fakes/server.h"

namespace varndb::fakes {

class CAService {
 public:
  static constexpr const char* kPrefix = "/drisvel";

  explicit CAService(const FixtureCA& ca) : ca_(ca) {}

  /// Serves the routes under kPrefix.
  void MountOn(Server& server);

  /// Signs submitted requests at once instead of keeping them pending.
  void SetAutoIssue(bool on);
  /// Answers 201 without a Location header when off (on by default).
  void SetLocation(bool on);
  /// Signs the pending request of the name (valid for days from now) and adds
  /// the certificate to those issued for it.
  Error Issue(std::string_view commonName, int days = 365);
  /// Marks a request for the name as pending without a request text.
  void SetPending(std::string commonName);
  /// Replaces the certificate text served for the name (empty: none).
  void SetCerts(std::string commonName, std::string pem);
  /// The PEM requests submitted so far, in order (rejected ones too).
  std::vector<std::string> Submitted() const;

 private:
  Reply Route(const Call& c);
  Reply Submit(const Call& c);

  const FixtureCA& ca_;
  mutable std::mutex mu_;  // guards everything below
  bool autoIssue_ = false;
  bool location_ = true;
  int next_ = 1;
  std::map<std::string, std::string, std::less<>> pending_;  // name -> PEM request
  std::map<std::string, std::string, std::less<>> certs_;    // name -> PEM certificates
  std::vector<std::string> submitted_;
};

/// The subject common name of a PEM signing request, or an error when it does
/// not parse.
Result<std::string> RequestCommonName(std::string_view csrPEM);

}  // namespace varndb::fakes
