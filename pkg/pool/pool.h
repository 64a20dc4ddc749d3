// A fixed number of worker threads working off one queue of jobs.
//
// After each run a job tells the pool through a Result whether it is finished,
// must run again (at once, or after a pause that holds back every worker) or
// goes on with a further piece of work. A job that runs again goes back to the
// front of the queue. The pool counts each job's retries against one limit; a
// Continue starts that count afresh. The pool writes no log lines and knows
// nothing of what its jobs do.
//
// Threads: Add is called before Work, from one thread. Work blocks its caller
// until every worker has ended; the workers share the queue (under Pool::m_) and
// the pause (under Pause::m_), and no lock is held while a job runs or a worker
// sleeps. A runner is run by one worker at a time.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/timeutil/time.h"

namespace varndb::pool {

/// The outcome of one run of a job. Values other than these five count as Done.
enum Result : int {
  Done = 0,             // the job leaves the pool
  Retry = 1,            // run again at once, within the retry limit
  RetryAfterPause = 2,  // start the shared pause, then run again, within the limit
  Failed = 3,           // the job leaves the pool whatever its retry count
  Continue = 4,         // run again at once with a fresh retry count
};

/// One job of the pool. The pool holds the runner by reference and never owns it.
class Runner {
 public:
  virtual ~Runner() = default;
  /// Runs the job once on the worker with that number (1 to the worker count).
  virtual Result Run(int worker) = 0;
};

/// The clock of the pause. Monotonic, so that a wall clock set back cannot
/// stretch a pause.
using Clock = std::chrono::steady_clock;

/// Sleeps for a span; the platform's sleep. Tests replace it (and `now`) so
/// that no test waits for a real pause. Replace them only while no pool works.
extern std::function<void(timeutil::Duration)> sleep;
/// The current time of the pause; Clock::now unless a test replaced it.
extern std::function<Clock::time_point()> now;

/// A pause shared by all workers of a pool. A pause that runs is neither
/// extended nor restarted by a further Start.
///
/// Thread-safe: any thread may call Start and Wait at any time.
class Pause {
 public:
  explicit Pause(timeutil::Duration duration) : duration_(duration) {}
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

  /// Starts a pause of the pause's duration unless one is running.
  void Start();
  /// Sleeps for what is left of a running pause; returns at once otherwise.
  void Wait();

 private:
  std::mutex m_;
  const timeutil::Duration duration_;
  // Guarded by m_. The end of the running or last pause; the clock's zero
  // before the first pause, which lies before any current time.
  Clock::time_point until_{};
};

/// A queued job: its runner and how often it was put back since it was added
/// or last continued.
struct job {
  Runner* runner = nullptr;
  int retry = 0;
};

class Pool {
 public:
  /// A pool of `workers` workers (at least 1) with the retry limit and the
  /// length of the shared pause; use New.
  Pool(int workers, int retry, timeutil::Duration pause);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// Appends a job for the runner at the end of the queue. Not while Work runs.
  void Add(Runner& runner);
  /// Starts the workers, numbered from 1 in start order, and returns when all
  /// of them have ended.
  void Work();

 private:
  void worker(int id);
  // Removes and returns the head of the queue; none when it is empty.
  std::optional<job> takeJob();
  // Puts the job in front of the head.
  void putJob(job j);

  const int workers_;
  const int retry_;
  Pause pause_;
  std::mutex m_;
  std::deque<job> jobs_;  // guarded by m_; the front is the head
};

/// A new pool with an empty queue and no pause running; a worker count below 1
/// gives one worker.
std::unique_ptr<Pool> New(int workers, int retry, timeutil::Duration pause);

}  // namespace varndb::pool
