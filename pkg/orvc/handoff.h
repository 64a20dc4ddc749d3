// A queue of one value between one producer thread and one consumer thread:
// Put waits while the value put before has not been taken yet, so the producer
// is held to the consumer's pace and runs at most one value ahead of it.
//
// Values are swapped, not copied: Put leaves in the producer's value what the
// consumer handed back with its last Take, so the room of old values (vectors,
// texts) goes round and is used again.
//
// A pass can cost a wake-up of the other thread, so the values are best
// batches of work rather than single small items.
//
// Threads: Put and Close are called by the producer only, Take and Cancel by
// the consumer only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace varndb::orvc::internal {

template <class T>
class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  /// Producer: waits until the value put before has been taken, then hands
  /// `value` over; afterwards `value` holds what the consumer gave back.
  /// False, with nothing handed over, once the consumer has cancelled.
  bool Put(T& value) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return !full_ || cancelled_; });
    if (cancelled_) return false;
    using std::swap;
    swap(slot_, value);
    full_ = true;
    changed_.notify_all();
    return true;
  }

  /// Producer: no more values; Take returns false once it has taken the last.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  /// Consumer: waits for the next value and swaps it into `out`, whose old
  /// contents go back to the producer. False once the producer has closed.
  bool Take(T& out) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return full_ || closed_; });
    if (!full_) return false;
    using std::swap;
    swap(slot_, out);
    full_ = false;
    changed_.notify_all();
    return true;
  }

  /// Consumer: takes nothing more; a waiting or later Put returns false.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    stop_.store(true, std::memory_order_relaxed);
    changed_.notify_all();
  }

  /// Producer: whether the consumer has cancelled, without waiting for the
  /// lock; for giving up work in progress early.
  bool Cancelled() const { return stop_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;  // guards everything below but stop_
  std::condition_variable changed_;
  T slot_{};           // the value in passing while full_
  bool full_ = false;  // slot_ holds a value the consumer has not taken
  bool closed_ = false;
  bool cancelled_ = false;
  std::atomic<bool> stop_{false};  // cancelled_, readable without the lock
};

}  // namespace varndb::orvc::internal
