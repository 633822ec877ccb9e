// Process figures from /proc/self (Linux) and getrusage.
#ifndef _WIN32

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/process_stats.h"

namespace korvane {

ProcessStats ReadProcessStats() {
  ProcessStats st;
  {
    // statm: sizes in pages; the second is the resident set.
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    if (statm >> size >> resident) st.resident_bytes = resident * sysconf(_SC_PAGESIZE);
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    st.open_files = n - 1;  // less the descriptor of the listing itself
  }
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    st.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return st;
}

}  // namespace korvane

#endif  // !_WIN32
