// For tests: runs this test program once more as a child process, so that a
// test can watch what ends a process (an exit status, an interrupt) without
// ending its own. The child sees the parent's environment plus the given
// variables and runs only the tests of the filter; one of them notices the
// variables and does the work.
//
// Called from one test thread at a time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace varndb::testchild {

struct Outcome {
  bool started = false;  // the child could be spawned
  bool ended = false;    // it ended by itself within the limit (else it was killed)
  int status = 0;        // its wait status
};

/// Runs /proc/self/exe with the gtest filter and the extra "NAME=value"
/// variables; standard output goes to `out`, standard error to `err` when it is
/// not empty (else it is the parent's). A child still running after `limit`
/// is killed.
inline Outcome RunSelf(const std::string& filter, const std::vector<std::string>& extraEnv,
                       const std::string& out, const std::string& err = "",
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err.empty())
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string self = "/proc/self/exe", filterArg = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), filterArg.data(), nullptr};
  pid_t pid = 0;
  Outcome o;
  o.started = posix_spawn(&pid, self.c_str(), &files, nullptr, argv, envp.data()) == 0;
  posix_spawn_file_actions_destroy(&files);
  if (!o.started) return o;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &o.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &o.status, 0);
      return o;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  o.ended = true;
  return o;
}

}  // namespace varndb::testchild
