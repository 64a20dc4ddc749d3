#include "pkg/pool/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varndb::pool {
namespace {

using std::chrono::seconds;

// A clock that moves only when told to, installed as the pool's `now` and
// `sleep` for the life of the object. In auto mode a sleep moves the clock by
// its span and returns; otherwise the sleeper blocks until Advance has moved
// the clock to its wake-up time.
class ManualClock;

// Tells a clock when a thread that read it has ended.
struct ExitSignal {
  ManualClock* clock = nullptr;
  ~ExitSignal();
};
thread_local ExitSignal exitSignal;

class ManualClock {
 public:
  // With trackExits, every thread other than the test's own that reads the
  // clock is counted when it ends (see AwaitExits).
  explicit ManualClock(bool autoAdvance, bool trackExits = false) : auto_(autoAdvance) {
    savedNow_ = now;
    savedSleep_ = sleep;
    now = [this, trackExits] {
      if (trackExits) exitSignal.clock = this;
      std::lock_guard<std::mutex> lock(m_);
      return t_;
    };
    sleep = [this](timeutil::Duration d) { Sleep(d); };
  }
  ~ManualClock() {
    now = savedNow_;
    sleep = savedSleep_;
  }

  struct Nap {
    Clock::time_point at;
    timeutil::Duration span;
    Clock::time_point end() const { return at + span; }
  };

  void Advance(timeutil::Duration d) {
    std::lock_guard<std::mutex> lock(m_);
    t_ += d;
    cv_.notify_all();
  }
  // Blocks until at least n threads sleep.
  void AwaitSleepers(int n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return sleepers_ >= n; });
  }
  // Blocks until n threads that read the clock have ended.
  void AwaitExits(int n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return exits_ >= n; });
  }
  void Exited() {
    std::lock_guard<std::mutex> lock(m_);
    ++exits_;
    cv_.notify_all();
  }
  Clock::time_point Now() {
    std::lock_guard<std::mutex> lock(m_);
    return t_;
  }
  std::vector<Nap> Naps() {
    std::lock_guard<std::mutex> lock(m_);
    return naps_;
  }

 private:
  void Sleep(timeutil::Duration d) {
    std::unique_lock<std::mutex> lock(m_);
    naps_.push_back({t_, d});
    Clock::time_point wake = t_ + d;
    if (auto_) {
      t_ = wake;
      return;
    }
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return t_ >= wake; });
    --sleepers_;
  }

  const bool auto_;
  std::mutex m_;
  std::condition_variable cv_;
  Clock::time_point t_ = Clock::time_point{} + std::chrono::hours(1000);
  std::vector<Nap> naps_;
  int sleepers_ = 0;
  int exits_ = 0;
  std::function<Clock::time_point()> savedNow_;
  std::function<void(timeutil::Duration)> savedSleep_;
};

// A runner that returns the results of its script in turn (the last one for
// ever after) and writes "name" into a shared run log at each run.
ExitSignal::~ExitSignal() {
  if (clock) clock->Exited();
}

class Scripted : public Runner {
 public:
  Scripted(std::string name, std::vector<Result> script, std::vector<std::string>* order = nullptr)
      : name_(std::move(name)), script_(std::move(script)), order_(order) {}

  Result Run(int worker) override {
    workers.push_back(worker);
    if (order_) order_->push_back(name_);
    if (before) before(runs());
    size_t i = runs() - 1;
    return i < script_.size() ? script_[i] : script_.back();
  }
  size_t runs() const { return workers.size(); }

  std::vector<int> workers;
  std::function<void(size_t run)> before;  // called at each run with its number

 private:
  std::string name_;
  std::vector<Result> script_;
  std::vector<std::string>* order_;
};

std::vector<Result> Repeat(Result r, int n) { return std::vector<Result>(n, r); }
std::vector<Result> Then(std::vector<Result> a, const std::vector<Result>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PoolTest, RunCountsAndPausesUnderTheRetryLimit) {
  struct Case {
    const char* name;
    std::vector<Result> script;
    size_t runs;
    size_t pauses;
  };
  const Case cases[] = {
      {"done", {Done}, 1, 0},
      {"unknown value counts as done", {static_cast<Result>(7)}, 1, 0},
      {"failed", {Failed}, 1, 0},
      {"failed after retries", {Retry, Retry, Failed}, 3, 0},
      {"retry every time", {Retry}, 6, 0},
      {"retry after pause every time", {RetryAfterPause}, 6, 5},
      {"continue resets the count",
       Then(Repeat(RetryAfterPause, 5), {Continue, RetryAfterPause}), 12, 10},
      {"continue at the limit still continues", Then(Repeat(Retry, 5), {Continue, Done}), 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(true);
    Scripted job("j", c.script);
    auto p = New(1, 5, seconds(30));
    p->Add(job);
    p->Work();
    EXPECT_EQ(job.runs(), c.runs);
    auto naps = clock.Naps();
    EXPECT_EQ(naps.size(), c.pauses);
    for (const auto& nap : naps) EXPECT_EQ(nap.span, seconds(30));
  }
}

TEST(PoolTest, RetriedAndContinuedJobsGoToTheFront) {
  struct Case {
    const char* name;
    std::vector<Result> x;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"retry after pause", {RetryAfterPause, Done}, {"X", "X", "Y", "Z"}},
      {"retry", {Retry, Retry, Done}, {"X", "X", "X", "Y", "Z"}},
      {"continue", {Continue, Continue, Continue, Done}, {"X", "X", "X", "X", "Y", "Z"}},
      {"done", {Done}, {"X", "Y", "Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(true);
    std::vector<std::string> order;
    Scripted x("X", c.x, &order), y("Y", {Done}, &order), z("Z", {Done}, &order);
    // The pause must lie between the first and the second run of X.
    x.before = [&](size_t run) {
      if (run == 2 && c.x[0] == RetryAfterPause) {
        EXPECT_EQ(clock.Naps().size(), 1u);
      }
    };
    auto p = New(1, 5, seconds(30));
    p->Add(x);
    p->Add(y);
    p->Add(z);
    p->Work();
    EXPECT_EQ(order, c.order);
  }
}

TEST(PoolTest, WorkerCountBelowOneGivesOneWorker) {
  for (int n : {0, -3}) {
    ManualClock clock(true);
    std::vector<Scripted> jobs;
    jobs.reserve(4);
    for (int i = 0; i < 4; ++i) jobs.emplace_back("j", std::vector<Result>{Done});
    auto p = New(n, 5, seconds(30));
    for (auto& j : jobs) p->Add(j);
    p->Work();
    for (auto& j : jobs) EXPECT_EQ(j.workers, std::vector<int>{1});
  }
}

TEST(PoolTest, EmptyQueueEndsAtOnce) {
  ManualClock clock(true);
  auto p = New(4, 5, seconds(30));
  p->Work();
  EXPECT_TRUE(clock.Naps().empty());
}

TEST(PoolTest, WorkersAreNumberedFromOne) {
  // Four jobs that each hold their worker until all four run at once, so each
  // worker takes exactly one.
  ManualClock clock(true);
  std::barrier<> together(4);
  std::vector<Scripted> jobs;
  jobs.reserve(4);
  for (int i = 0; i < 4; ++i) jobs.emplace_back("j", std::vector<Result>{Done});
  auto p = New(4, 5, seconds(30));
  for (auto& j : jobs) {
    j.before = [&](size_t) { together.arrive_and_wait(); };
    p->Add(j);
  }
  p->Work();
  std::vector<int> seen;
  for (auto& j : jobs) {
    ASSERT_EQ(j.workers.size(), 1u);
    seen.push_back(j.workers[0]);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST(PoolTest, TwoFailuresWithinOnePauseShareIt) {
  // A fails first and sleeps; B fails 10 s into A's pause. Both must wake at
  // the end of A's pause: B's failure neither restarts nor extends it.
  ManualClock clock(false);
  const Clock::time_point start = clock.Now();
  std::barrier<> together(2);
  Scripted a("A", {RetryAfterPause, Done}), b("B", {RetryAfterPause, Done});
  a.before = [&](size_t run) {
    if (run == 1) together.arrive_and_wait();
  };
  b.before = [&](size_t run) {
    if (run != 1) return;
    together.arrive_and_wait();
    clock.AwaitSleepers(1);  // A has started the pause and sleeps in it
    clock.Advance(seconds(10));
  };
  auto p = New(2, 5, seconds(30));
  p->Add(a);
  p->Add(b);
  std::thread work([&] { p->Work(); });
  clock.AwaitSleepers(2);
  clock.Advance(seconds(60));  // wakes every sleeper, wherever it would end
  work.join();

  EXPECT_EQ(a.runs(), 2u);
  EXPECT_EQ(b.runs(), 2u);
  auto naps = clock.Naps();
  ASSERT_EQ(naps.size(), 2u);
  for (const auto& nap : naps) EXPECT_EQ(nap.end(), start + seconds(30));
}

TEST(PauseTest, WaitSleepsOnlyForWhatIsLeft) {
  ManualClock clock(true);
  Pause pause(seconds(30));
  pause.Wait();  // never started
  EXPECT_TRUE(clock.Naps().empty());

  pause.Start();
  clock.Advance(seconds(10));
  pause.Start();  // running: no effect
  pause.Wait();
  pause.Wait();  // over now
  auto naps = clock.Naps();
  ASSERT_EQ(naps.size(), 1u);
  EXPECT_EQ(naps[0].span, seconds(20));

  clock.Advance(seconds(5));
  pause.Start();  // over: a new pause
  clock.Advance(seconds(29));
  pause.Wait();
  naps = clock.Naps();
  ASSERT_EQ(naps.size(), 2u);
  EXPECT_EQ(naps[1].span, seconds(1));
}

TEST(PoolTest, LastWorkerRunsTheRemainingPiecesAlone) {
  // One job of eleven pieces and two workers. The first piece holds its worker
  // until the other worker has ended, which it can only do by finding the
  // queue empty; the job is not lost and its worker runs every piece alone.
  ManualClock clock(true, true);
  Scripted job("j", Then(Repeat(Continue, 10), {Done}));
  job.before = [&](size_t run) {
    if (run == 1) clock.AwaitExits(1);
  };
  auto p = New(2, 5, seconds(30));
  p->Add(job);
  p->Work();
  ASSERT_EQ(job.runs(), 11u);
  EXPECT_EQ(job.workers, std::vector<int>(11, job.workers[0]));
}

}  // namespace
}  // namespace varndb::pool
