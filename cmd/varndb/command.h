// Command: one runnable command of the program. The entry makes exactly one
// (the download run or a side command) after start-up and runs it.
//
// A command is run once, on the main thread.
#pragma once

#include "pkg/errors/error.h"

namespace varndb {

class Command {
 public:
  virtual ~Command() = default;
  /// Runs the command; an empty error when it finished.
  virtual Error Run() = 0;
};

}  // namespace varndb
