// The process-wide logger.
//
// Every line is "YYYY/MM/DD HH:MM:SS " (the local time of timeutil's Local
// zone, as every other local time of the process) followed by the message and
// is written whole, even when several threads log at once. The logger starts
// on standard error; a download run points it at its log file and standard
// output together. Every line is flushed as it is written.
//
// Any thread may log at any time, also while the outputs are being changed.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace varndb::log {

/// Logs one line.
void Print(std::string_view message);

/// Logs one line made from a format (fmt syntax) and its arguments.
template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

/// From now on lines go to the file and then to standard output. The file is
/// opened for reading and writing, created with permissions 0666 less the
/// file-creation mask or truncated; it is closed once lines go elsewhere. On
/// failure the error is "open PATH: " and the system's reason, and the
/// outputs stay as they were.
Error ToFileAndStdout(const std::string& path);

/// From now on lines go to standard error (the start-up state).
void ToStderr();

/// For tests: lines go to the stream until the capture ends, then back to
/// where they went before. Only one capture at a time.
class Capture {
 public:
  explicit Capture(std::ostream& out);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  std::shared_ptr<void> previous_;
};

}  // namespace varndb::log
