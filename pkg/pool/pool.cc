#include "pkg/pool/pool.h"

#include <thread>
#include <utility>
#include <vector>

namespace varndb::pool {

std::function<void(timeutil::Duration)> sleep = [](timeutil::Duration d) {
  std::this_thread::sleep_for(d);
};
std::function<Clock::time_point()> now = [] { return Clock::now(); };

void Pause::Start() {
  std::lock_guard<std::mutex> lock(m_);
  Clock::time_point t = now();
  // A pause that runs keeps its end. At the very instant of its end it counts
  // as over, as Wait sees it.
  if (t >= until_) until_ = t + duration_;
}

void Pause::Wait() {
  Clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(m_);
    until = until_;
  }
  Clock::time_point t = now();
  if (t < until) sleep(until - t);
}

Pool::Pool(int workers, int retry, timeutil::Duration pause)
    : workers_(workers < 1 ? 1 : workers), retry_(retry), pause_(pause) {}

std::unique_ptr<Pool> New(int workers, int retry, timeutil::Duration pause) {
  return std::make_unique<Pool>(workers, retry, pause);
}

void Pool::Add(Runner& runner) { jobs_.push_back(job{&runner, 0}); }

void Pool::Work() {
  std::vector<std::thread> threads;
  threads.reserve(workers_);
  for (int id = 1; id <= workers_; ++id) threads.emplace_back(&Pool::worker, this, id);
  for (std::thread& t : threads) t.join();
}

void Pool::worker(int id) {
  for (;;) {
    pause_.Wait();
    std::optional<job> taken = takeJob();
    // An empty queue ends this worker even while others still hold jobs that
    // may come back: whoever puts a job back takes it again.
    if (!taken) return;
    job j = *taken;
    Result r = j.runner->Run(id);
    if (j.retry < retry_) {
      if (r == Retry) {
        ++j.retry;
        putJob(j);
        continue;
      }
      if (r == RetryAfterPause) {
        pause_.Start();
        ++j.retry;
        putJob(j);
        continue;
      }
    }
    if (r == Continue) {
      j.retry = 0;
      putJob(j);
    }
  }
}

std::optional<job> Pool::takeJob() {
  std::lock_guard<std::mutex> lock(m_);
  if (jobs_.empty()) return std::nullopt;
  job j = jobs_.front();
  jobs_.pop_front();
  return j;
}

void Pool::putJob(job j) {
  std::lock_guard<std::mutex> lock(m_);
  jobs_.push_front(j);
}

}  // namespace varndb::pool
