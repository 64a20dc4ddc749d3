// ExportService: the fake export service under "/orvane-connect", served
// from a deterministic generated data set.
//
// Every route wants a client certificate issued by the server's trust CA
// (else 403). Routes: /version, /schema (NDJSON, 412 for a schema version it
// does not serve), /versions/data, /speed-test/<size>, /sendmail (records each
// mail), and each resource's records at /<plural>/data, /<plural>/<offset>...<size>,
// /<plural>/cursor/<last key>...<size>, /<plural>/YYYY-MM-DD and
// /<plural>/YYYY-MM-DD...YYYY-MM-DD.
//
// Thread safety: every operation may be called from any thread; the routes run
// on the server's threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/fakes/server.h"

namespace varndb::fakes {

/// Record counts per resource and the seed of the generated values.
struct DataSetOptions {
  uint64_t seed = 1;
  int clients = 120;    // "date" and "pagination", integer key
  int invoices = 250;   // "pagination", long key
  int notes = 60;       // "pagination", a text key (pages by offset)
  int settings = 5;     // neither capability
  int anomalies = 8;    // neither; values that do not convert
};

struct FakeField {
  std::string name, type;
};

/// One resource of the data set with its records as JSON object texts.
struct FakeResource {
  std::string name, plural, table;
  std::vector<std::string> capabilities;
  std::vector<FakeField> fields;
  std::vector<std::string> keys;
  struct Record {
    std::string json;  // one JSON object, no line break
    int64_t key = 0;   // cursor key (the first key field when numeric)
    int day = 0;       // days since 1970-01-01 of the record's date, "date" resources
  };
  std::vector<Record> records;
};

/// One mail the relay received.
struct Mail {
  std::vector<std::pair<std::string, std::string>> fields;  // decoded, in order sent
  std::string body;  // the form as sent
  std::vector<std::pair<std::string, std::string>> headers;
  /// The value of a form field, or empty.
  std::string Field(std::string_view name) const;
};

class ExportService {
 public:
  static constexpr const char* kPrefix = "/orvane-connect";

  /// Generates the data set; serves nothing until mounted.
  explicit ExportService(DataSetOptions opts = {});

  /// Adds the routes to the server, which must stop before this is destroyed.
  void MountOn(Server& server);

  /// Revoked: every request is refused with 403 "Certificate has been revoked".
  void SetRevoked(bool revoked);
  /// The version "/version" reports.
  void SetVersion(std::string version);
  /// Serves a pre-built body for a path below the prefix ("/invoices/data"),
  /// after the certificate check, instead of the generated answer.
  void SetBody(std::string path, std::string body,
               std::string contentType = "application/x-ndjson");

  /// The mails received so far, in order.
  std::vector<Mail> Mails() const;
  /// The data set, in schema order.
  const std::vector<FakeResource>& Resources() const { return resources_; }
  /// The schema versions served; the last one is current.
  const std::vector<std::string>& SchemaVersions() const { return versions_; }

  /// The NDJSON body of a resource's path, or a status other than 200.
  Reply Records(std::string_view plural, std::string_view path) const;
  /// The same, built and gzipped on the first request of the path and kept:
  /// what the routes serve, so that a request costs the fake no work.
  Reply CachedRecords(std::string_view plural, std::string_view path) const;
  /// The "/schema" body for a schema version.
  std::string SchemaBody(std::string_view version) const;

 private:
  Reply Route(const Call& call);

  std::vector<FakeResource> resources_;
  std::vector<std::vector<const FakeResource::Record*>> byKey_;  // per resource, by cursor key
  std::vector<std::string> versions_;

  mutable std::mutex cacheMu_;  // guards pages_
  mutable std::map<std::string, Reply, std::less<>> pages_;  // "plural\npath" of CachedRecords

  mutable std::mutex mu_;  // guards revoked_, version_, bodies_, mails_
  bool revoked_ = false;
  std::string version_ = "3.2.1";
  std::map<std::string, Reply> bodies_;
  std::vector<Mail> mails_;
};

/// Builds the data set.
std::vector<FakeResource> GenerateDataSet(const DataSetOptions& opts);

}  // namespace varndb::fakes
