// Process figures from the process's memory counters, handle count and times.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>

#include "platform/process_stats.h"

namespace korvane {

ProcessStats ReadProcessStats() {
  ProcessStats st;
  // A pseudo handle, which needs no CloseHandle.
  HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS pmc{};
  // Each figure is filled in only when its own call succeeds; otherwise it keeps its -1 and the
  // others are still reported.
  if (GetProcessMemoryInfo(self, &pmc, sizeof pmc)) st.resident_bytes = static_cast<int64_t>(pmc.WorkingSetSize);
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) st.open_files = handles;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    // Widened before the shift because DWORD has 32 bits. High 1 and low 0 give 4294967296 ticks,
    // about 429.5 seconds.
    auto ticks = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    st.cpu_seconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
  }
  return st;
}

}  // namespace korvane

#endif  // _WIN32
