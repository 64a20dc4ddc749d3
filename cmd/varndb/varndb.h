// VarnDB: the download command. One run rebuilds every table of the target
// from the export service's schema, downloads every selected resource through
// the worker pool, writes the run's log file and mails the report.
//
// Run frames the run (log file, interrupt watcher, totals, mail); run is its
// body (schema, tables, jobs, report). Both run on the main thread, once per
// process; the pool's workers run the jobs meanwhile and share the export
// client and the target handle. A VarnDB only reads its configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/varndb/command.h"
#include "cmd/varndb/config.h"
#include "cmd/varndb/report.h"
#include "pkg/errors/error.h"
#include "pkg/orvc/client.h"
#include "pkg/orvc/model.h"
#include "pkg/timeutil/time.h"

namespace varndb {

/// The operating system and processor architecture the program names in its
/// first log line and its User-Agent.
inline constexpr char kOS[] = "linux";
inline constexpr char kArch[] = "amd64";

/// The name of the runtime the program was built with: its compiler.
std::string runtimeName();
/// That compiler's version, "12.2.0".
std::string runtimeVersion();
/// "name/version": the last token of the program's User-Agent and the end
/// of a run's first log line.
std::string runtimeText();

/// A set of resource names. A plain value: filled by one thread, then only read.
class resourceMap {
 public:
  /// Adds a name.
  void add(std::string name) { names_.insert(std::move(name)); }
  /// Whether the name is in the set, exactly as written.
  bool contains(std::string_view name) const { return names_.find(name) != names_.end(); }
  bool empty() const { return names_.empty(); }
  size_t size() const { return names_.size(); }

 private:
  std::set<std::string, std::less<>> names_;
};

/// The names of a comma list, each trimmed of white space; empty ones left out.
resourceMap toMap(std::string_view list);

/// The resources the include and exclude lists select, in the given order.
/// A resource is named by its Plural or its Name; exclusion wins, and an
/// empty include set includes everything.
std::vector<orvc::Resource> filter(std::string_view include, std::string_view exclude,
                                   const std::vector<orvc::Resource>& resources);

/// The text cut at every separator; an empty text gives one empty piece.
std::vector<std::string> splitAll(std::string_view text, char separator);

/// The instant taken to the nearest whole second; half a second goes up.
timeutil::Time roundToSecond(const timeutil::Time& t);

/// The log file of a run that started at the time: "varndb-YYYY-MM-DD_hh-mm-ss.log".
std::string logFileName(const timeutil::Time& start);

/// "successfully" for no errors, else "with N error(s)".
std::string completionStatus(std::int64_t errors);

/// Makes SIGINT end the process with status 1 after the log line
/// "CTRL+C received, shutting down...". Installed once per process, by the
/// first call; it lasts until the process ends.
void watchInterrupt();

/// The download command. Its Run and run belong to the main thread and are
/// called once; the command itself is only read meanwhile.
class VarnDB final : public Command {
 public:
  /// Use NewVarnDB. The client must outlive the command.
  VarnDB(VarnDBConfig config, orvc::Client* exportClient)
      : cfg(std::move(config)), client(exportClient) {}

  /// The whole download run: log file, interrupt watcher, run, totals, mail.
  Error Run() override;

  /// The body of the run: schema, target, tables, jobs through the pool, and
  /// the report of what the jobs committed. No report on error.
  Result<Report> run();

 private:
  VarnDBConfig cfg;      // validated, with Customer set
  orvc::Client* client;  // shared with every job of the run
};

/// The download command for the configuration and the export client.
std::unique_ptr<VarnDB> NewVarnDB(VarnDBConfig cfg, orvc::Client* client);

}  // namespace varndb
