// The CPU time the calling thread has used so far, for logs that say where a
// job's time went (a thread's wall time hides how long it waited for a core).
#pragma once

#include <chrono>
#include <ctime>

namespace korvane {

inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace korvane
