// FileLock: an exclusive lock on a file, held for the life of the object, so
// that only one process at a time owns what the file stands for (a data
// folder). The system drops the lock when the process ends however it ends,
// so a crash never leaves a stale lock behind; the file itself stays.
//
// Not inherited by child processes. A FileLock is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/result.h"

namespace korvane::platform {

class FileLock {
 public:
  // Creates `path` when missing (its folder must exist) and takes the lock
  // without waiting. Unavailable when another process holds it; IOError when
  // the file cannot be created or opened.
  static Result<std::unique_ptr<FileLock>> TryAcquire(const std::string& path);

  ~FileLock();  // releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  FileLock(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_;  // a descriptor on POSIX, a HANDLE on Windows
};

}  // namespace korvane::platform
