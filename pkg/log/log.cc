#include "pkg/log/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <vector>

namespace varndb::log {
namespace {

using LoggerPtr = std::shared_ptr<spdlog::logger>;

LoggerPtr Make(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("varndb", sinks.begin(), sinks.end());
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// The logger in force; swapped whole so that a line never sees half a change.
std::atomic<LoggerPtr>& Current() {
  static auto* current = new std::atomic<LoggerPtr>(Make({std::make_shared<spdlog::sinks::stderr_sink_mt>()}));
  return *current;
}

}  // namespace

void Print(std::string_view message) {
  Current().load()->info(std::string_view(message));
}

Error ToFileAndStdout(const std::string& path) {
  spdlog::sink_ptr file;
  try {
    file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/true);
  } catch (const spdlog::spdlog_ex& e) {
    return Errorf("open {}: {}", path, e.what());
  }
  Current().store(Make({file, std::make_shared<spdlog::sinks::stdout_sink_mt>()}));
  return {};
}

void ToStderr() { Current().store(Make({std::make_shared<spdlog::sinks::stderr_sink_mt>()})); }

Capture::Capture(std::ostream& out) {
  previous_ = Current().load();
  Current().store(Make({std::make_shared<spdlog::sinks::ostream_sink_mt>(out, /*force_flush=*/true)}));
}

Capture::~Capture() { Current().store(std::static_pointer_cast<spdlog::logger>(previous_)); }

}  // namespace varndb::log
