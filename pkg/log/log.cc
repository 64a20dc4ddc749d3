#include "pkg/log/log.h"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "pkg/timeutil/time.h"

namespace varndb::log {
namespace {

using LoggerPtr = std::shared_ptr<spdlog::logger>;

LoggerPtr Make(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("varndb", sinks.begin(), sinks.end());
  // The stamp comes from the process's one local time (see Print).
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// A sink that owns an open file descriptor and closes it when the last
// logger that writes there is gone, so no line can reach a closed or reused
// descriptor. Each line goes out in one write; a failed write is dropped.
class fileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit fileSink(int fd) : fd_(fd) {}
  ~fileSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  const int fd_;
};

// The logger in force; swapped whole so that a line never sees half a change.
std::atomic<LoggerPtr>& Current() {
  static auto* current = new std::atomic<LoggerPtr>(Make({std::make_shared<spdlog::sinks::stderr_sink_mt>()}));
  return *current;
}

}  // namespace

void Print(std::string_view message) {
  Current().load()->info(timeutil::Time::Now().FormatLogStamp() + " " + std::string(message));
}

Error ToFileAndStdout(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  // One sink over both, under one lock: lines from several threads then reach
  // the file and standard output in the same order.
  std::vector<spdlog::sink_ptr> both{std::make_shared<fileSink>(fd),
                                     std::make_shared<spdlog::sinks::stdout_sink_st>()};
  Current().store(Make({std::make_shared<spdlog::sinks::dist_sink_mt>(std::move(both))}));
  return {};
}

void ToStderr() { Current().store(Make({std::make_shared<spdlog::sinks::stderr_sink_mt>()})); }

Capture::Capture(std::ostream& out) {
  previous_ = Current().load();
  Current().store(Make({std::make_shared<spdlog::sinks::ostream_sink_mt>(out, /*force_flush=*/true)}));
}

Capture::~Capture() { Current().store(std::static_pointer_cast<spdlog::logger>(previous_)); }

}  // namespace varndb::log
