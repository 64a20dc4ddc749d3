// Clocks and the median that every benchmark reports with.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace varndb::bench {

/// CPU seconds of the calling thread (user and system), which unlike the
/// wall clock do not count what other processes of a busy machine take.
inline double ThreadCPUNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// CPU seconds of the whole process, every thread.
inline double ProcessCPUNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// Wall-clock seconds.
inline double WallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// The median of the values (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace varndb::bench
