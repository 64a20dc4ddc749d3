// The side commands: Speedtest measures the download speed from the export
// service, ListVersions lists the schema versions it supports. Both only talk
// to the export service and write their results to their writer (standard
// output in the program); neither logs nor touches the target database.
//
// A command is run once, on the main thread; what it is given must outlive it.
#pragma once

#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "cmd/varndb/command.h"
#include "pkg/errors/error.h"
#include "pkg/orvc/client.h"
#include "pkg/orvc/model.h"

namespace varndb {

/// The size of the speed test's download.
inline constexpr char kSpeedtestSize[] = "50MB";

/// What the speed test needs of the export service.
class MeasureDownloader {
 public:
  virtual ~MeasureDownloader() = default;
  /// Bytes per second of downloading the speed-test body of the size.
  virtual Result<double> MeasureDownload(std::string_view size) = 0;
};

/// What the version list needs of the export service.
class SchemaVersioner {
 public:
  virtual ~SchemaVersioner() = default;
  /// The supported schema versions, in the order the service sent them.
  virtual Result<std::vector<orvc::SchemaVersion>> SchemaVersions() = 0;
};

/// The export client as both, for the program entry.
class ExportClientAdapter final : public MeasureDownloader, public SchemaVersioner {
 public:
  explicit ExportClientAdapter(orvc::Client& client) : client_(client) {}
  Result<double> MeasureDownload(std::string_view size) override {
    return client_.MeasureDownload(size);
  }
  Result<std::vector<orvc::SchemaVersion>> SchemaVersions() override {
    return client_.SchemaVersions();
  }

 private:
  orvc::Client& client_;
};

class Speedtest final : public Command {
 public:
  Speedtest(MeasureDownloader& m, std::ostream& out) : m_(m), out_(out) {}
  /// Writes the start line, measures, and writes the speed; a failed
  /// measurement is returned unchanged after the start line.
  Error Run() override;

 private:
  MeasureDownloader& m_;
  std::ostream& out_;
};

class ListVersions final : public Command {
 public:
  ListVersions(SchemaVersioner& sv, std::ostream& out) : sv_(sv), out_(out) {}
  /// Writes "Supported versions:" and one line per version; on error nothing.
  Error Run() override;

 private:
  SchemaVersioner& sv_;
  std::ostream& out_;
};

/// The speed-test command over the measurer, writing to out.
std::unique_ptr<Speedtest> NewSpeedtest(MeasureDownloader& m, std::ostream& out);
/// The version-list command over the versioner, writing to out.
std::unique_ptr<ListVersions> NewListVersions(SchemaVersioner& sv, std::ostream& out);

}  // namespace varndb
