// Logger: the client of the lookup service, which maps the URL of a
// customer's environment to the customer's code. It keeps nothing of an
// answer; start-up asks it once.
//
// Thread safety: none needed; only the main thread uses a Logger, before any
// other thread exists.
#pragma once

#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/http/client.h"

namespace varndb::mevriner {

/// The lookup client's transport: TLS 1.2 or later without a client
/// certificate, TCP connect within 30 s with keep-alive probes every 30 s, the
/// TLS handshake within 10 s from its start, a body read that makes no
/// progress for 600 s fails, no other limit; the given proxy ("" for none),
/// the build's trusted roots.
http::Options TransportOptions(std::string proxy);

class Logger {
 public:
  /// A client of the base URL ("https://HOST/mevrin/api", no slash at the
  /// end) with the transport of TransportOptions. Nothing is sent.
  static std::unique_ptr<Logger> New(std::string url, std::string userAgent, std::string proxy);

  /// The same with a transport of the caller's (tests inject short limits and
  /// roots) and the stream that receives the retry notices.
  Logger(std::string url, std::string userAgent, http::Options transport,
         std::ostream& notices = std::cout);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// The customer code of the environment URL, asked with one retry after a
  /// failed exchange. An answer other than 200 gives the error
  /// "invalid response code: N".
  Result<std::string> FindCustomerCode(std::string_view environmentURL);

  /// GET of the base URL followed by the path (query included), sent again at
  /// once after a failed exchange up to `retries` more times with a notice
  /// for each; an answer ends the retries whatever its status. The body of a
  /// 200 answer with white space trimmed.
  Result<std::string> getWithRetry(std::string_view path, int retries);

 private:
  std::string url_;
  std::string userAgent_;
  std::unique_ptr<http::Client> client_;
  std::ostream& notices_;
};

}  // namespace varndb::mevriner
