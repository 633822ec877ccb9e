// The parse job's temporary copies of demos in the work folder.
//
// Each copy is held under an exclusive flock(2) by the process that made it
// for as long as it exists, so a copy nobody holds is known to be left over
// from a process that died (killed, out of memory, a deploy) and may be
// removed by anyone. Demos can be 2 GiB; such leftovers add up quickly.
// Thread-safe: no shared state.
#pragma once

#include <chrono>
#include <string>

#include "platform/status.h"

namespace korvane::app {

// Creates the folder and any missing parents with mode 0700. Folders that
// exist already are left as they are (the work folder may be a shared one
// such as /tmp, whose mode is not ours to change).
Status EnsureWorkDir(const std::string& dir);

// A temporary file "demo-*.dem" in the work folder, locked while it lives and
// removed when it goes away.
class DemoCopy {
 public:
  DemoCopy() = default;
  ~DemoCopy();
  DemoCopy(const DemoCopy&) = delete;
  DemoCopy& operator=(const DemoCopy&) = delete;

  // Makes the folder if needed and the file in it, empty and locked.
  Status Create(const std::string& dir);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes the copies in `dir` that no process holds and that were last
// written at least `min_age` ago. Returns how many were removed.
int RemoveStaleDemoCopies(const std::string& dir, std::chrono::seconds min_age);

}  // namespace korvane::app
