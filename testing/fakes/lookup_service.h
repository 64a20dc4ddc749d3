// LookupService: the fake lookup service under "/mevrin/api". It maps
// environment URLs to customer codes: GET /code?url=<environment URL> answers
// the code as plain text, 404 for a URL it does not know.
//
// Thread safety: every operation may be called from any thread; the route runs
// on the server's threads.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "testing/fakes/server.h"

namespace varndb::fakes {

class LookupService {
 public:
  static constexpr const char* kPrefix = "/mevrin/api";

  /// Knows no environment until one is added.
  LookupService() = default;

  /// Adds the route to the server, which must stop before this is destroyed.
  void MountOn(Server& server);

  /// Answers the code for the environment URL (an earlier one is replaced).
  void Add(std::string environmentURL, std::string code);
  /// Answers exactly this body for the environment URL (white space and all).
  void SetBody(std::string environmentURL, std::string body);
  /// Forgets the environment URL, so it answers 404.
  void Remove(const std::string& environmentURL);
  /// Answers every request with this status (body "fault"); 0 serves normally.
  void SetStatus(int status);

 private:
  Reply Route(const Call& call);

  mutable std::mutex mu_;  // guards bodies_, status_
  std::map<std::string, std::string> bodies_;  // environment URL -> answer body
  int status_ = 0;
};

}  // namespace varndb::fakes
