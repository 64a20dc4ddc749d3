// Client: the export service's HTTPS client: its version, schema, schema
// versions, one download of part of a resource's records, a download speed
// measurement and the mail relay.
//
// Thread safety: SchemaVersion and WithCertificate are set during start-up,
// before the first request; afterwards the Client is only read, and any number
// of threads may call its requests at once (the transport has its own locks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/http/client.h"
#include "pkg/io/reader.h"
#include "pkg/orvc/model.h"

namespace varndb::orvc {

/// The largest answer OpenStream holds in memory (4 GiB); a larger one fails
/// the download instead of exhausting memory.
inline constexpr std::uint64_t kMaxStreamBody = std::uint64_t{4} << 30;

/// The fixed "Accept" of every GET.
inline constexpr char kAccept[] = "application/x-ndjson,application/json";
/// The schema-version header, in canonical letter case.
inline constexpr char kSchemaVersionHeader[] = "Orvane-Schemaversion";

/// The export client's transport: TCP connect within 30 s, 600 s on every
/// single read and write, 120 s for the response header, the given proxy
/// ("" for none), the build's trusted roots.
http::Options TransportOptions(std::string proxy);

/// One download held whole in memory, read as a stream. Closing it does
/// nothing; it owns its bytes. Used by one thread at a time.
class Stream final : public io::Reader {
 public:
  Stream() = default;
  /// A stream over a copy of the bytes.
  explicit Stream(std::string_view bytes);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  /// The reader over the body, for parsing it in place.
  io::MemoryReader& Reader() { return reader_; }
  /// The whole body.
  std::string_view Bytes() const { return {data_, size_}; }
  void Close() {}

 private:
  friend class Client;
  // Room for at least n more bytes after the body; false when memory is out.
  bool Grow(size_t n);
  // The free room after the body.
  std::span<char> Room() { return {data_ + size_, cap_ - size_}; }
  void Filled(size_t n) {
    size_ += n;
    reader_ = io::MemoryReader(Bytes());
  }

  // Anonymous pages that grow in place (the kernel moves page tables, not
  // bytes) and may be backed by huge pages: a large body is neither copied
  // while it grows nor faulted in one small page at a time. The memory of a
  // stream that is gone serves a later one.
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t warm_ = 0;  // the front that an earlier stream may have written
  io::MemoryReader reader_{std::string_view()};
};

class Client {
 public:
  /// A client of the base URL ("https://HOST/orvane-connect", no slash at the
  /// end) with the transport of TransportOptions. Nothing is sent.
  static std::unique_ptr<Client> New(std::string url, std::string userAgent, std::string proxy);

  /// The same with a transport of the caller's (tests inject short limits
  /// and roots) and a limit on the in-memory answer of OpenStream.
  Client(std::string url, std::string userAgent, http::Options transport,
         std::uint64_t maxStreamBody = kMaxStreamBody);

  /// The schema version asked for; empty for none. Set before the first request.
  std::string SchemaVersion;
  /// Set and read by nothing; kept with the client's settings.
  std::string Timezone;

  /// The base URL.
  const std::string& URL() const { return url_; }

  /// Installs the client certificate: from now on TLS 1.3 is the lowest
  /// version and the certificate is presented when the server asks.
  void WithCertificate(http::Certificate cert);

  /// GET of the URL, repeated at once after a failed exchange (never after an
  /// answer, whatever its status) up to `retries` more times.
  Result<std::unique_ptr<http::Response>> WithRetry(const std::string& url, int retries);

  /// The service's version, white space trimmed.
  Result<std::string> Version();
  /// The schema: resources in the order sent, the version of the first that names one.
  Result<std::shared_ptr<orvc::Schema>> Schema();
  /// The schema versions the service supports, in the order sent.
  Result<std::vector<orvc::SchemaVersion>> SchemaVersions();
  /// Bytes per second of downloading the speed-test body of the size ("50MB").
  Result<double> MeasureDownload(std::string_view size);
  /// Downloads one path of a resource whole into memory. On a body that
  /// breaks off, the stream over what arrived comes with the error.
  Result<std::unique_ptr<Stream>> OpenStream(const Resource& resource, const Path& path);
  /// Hands a mail to the service's relay; no error exactly when it answered 200.
  Error SendEmail(const std::vector<std::string>& recipients, std::string_view subject,
                  std::string_view body);

 private:
  Result<std::unique_ptr<http::Response>> get(const std::string& url);

  std::string url_;
  std::string userAgent_;
  http::Options transport_;
  std::unique_ptr<http::Client> client_;
  std::uint64_t maxStreamBody_;
};

}  // namespace varndb::orvc
