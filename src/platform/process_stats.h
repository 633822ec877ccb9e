// What the system says about this process's use of it, for metrics.
// One source per system. Safe from any thread.
#pragma once

#include <cstdint>

namespace korvane {

struct ProcessStats {
  int64_t resident_bytes = -1;  // -1 when the system did not say
  int64_t open_files = -1;      // descriptors (POSIX) or handles (Windows)
  double cpu_seconds = -1;      // user + system
};

ProcessStats ReadProcessStats();

}  // namespace korvane
