// How many cores this process may run on. A process confined to a few cores
// (a container's cpuset, taskset) still sees every core of the machine in
// std::thread::hardware_concurrency, and sizing thread pools by that would
// put several busy threads on each core it has.
#pragma once

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace korvane {

inline unsigned UsableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace korvane
