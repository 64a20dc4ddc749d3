#include "mevrin/mevriner/logger.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>

#include "pkg/conf/unicode.h"

namespace varndb::mevriner {

namespace {

using namespace std::chrono_literals;

// The HTTP client fails an unparsable URL before sending anything, with the
// same error as a failed exchange; this tells the two apart so that such a URL
// is not retried.
bool Parses(const std::string& url) {
  CURLU* u = curl_url();
  const CURLUcode uc = u ? curl_url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  curl_url_cleanup(u);
  return uc == CURLUE_OK;
}

}  // namespace

http::Options TransportOptions(std::string proxy) {
  http::Options o;
  o.connectTimeout = 30s;
  o.keepAlive = 30s;
  o.tlsHandshakeTimeout = 10s;
  // A proxy that never answers CONNECT, a server that never answers and a
  // body that stalls must not hold start-up for ever.
  o.ioTimeout = 600s;
  o.minTLS = http::TLSVersion::k12;
  o.proxy = std::move(proxy);
  return o;
}

std::unique_ptr<Logger> Logger::New(std::string url, std::string userAgent, std::string proxy) {
  return std::make_unique<Logger>(std::move(url), std::move(userAgent),
                                  TransportOptions(std::move(proxy)));
}

Logger::Logger(std::string url, std::string userAgent, http::Options transport,
               std::ostream& notices)
    : url_(std::move(url)),
      userAgent_(std::move(userAgent)),
      client_(std::make_unique<http::Client>(std::move(transport))),
      notices_(notices) {}

Logger::~Logger() = default;

Result<std::string> Logger::FindCustomerCode(std::string_view environmentURL) {
  return getWithRetry("/code?url=" + http::QueryEscape(environmentURL), 1);
}

Result<std::string> Logger::getWithRetry(std::string_view path, int retries) {
  const std::string url = url_ + std::string(path);
  const http::Headers headers = {{"User-Agent", userAgent_}};
  if (!Parses(url)) return {"", client_->Get(url, headers).err};

  auto r = client_->Get(url, headers);
  while (r.err && retries > 0) {
    notices_ << fmt::format("error calling: {}, retrying...\n", url) << std::flush;
    --retries;
    r = client_->Get(url, headers);
  }
  if (r.err) return {"", r.err};

  // The response closes its body when it goes out of scope, on every way out.
  std::unique_ptr<http::Response> res = std::move(r.value);
  if (res->StatusCode() != 200) return {"", Errorf("invalid response code: {}", res->StatusCode())};
  auto [body, err] = res->ReadAll();
  if (err) return {"", err};
  return {std::string(conf::TrimSpace(body)), {}};
}

}  // namespace varndb::mevriner
