// The lock that marks a scratch entry (a file or folder that a process keeps
// in a work folder while it uses it) as in use.
//
// The lock is a file beside the entry, named after it with ".lock" added,
// made before the entry and held under an exclusive lock for as long as the
// entry lives; the owner removes the entry first and the lock file last. So an
// entry is in use exactly while its lock file is held, and an entry whose
// lock file nobody holds, or that has none, was left by a process that died
// (killed, out of memory, a power cut) and may be removed by anyone. The lock
// ends with the process however it ends. Movable, not copyable; distinct
// objects may be used from different threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace korvane::localfs {

inline constexpr std::string_view kScratchLockSuffix = ".lock";

struct LockHandle;  // the system's handle, defined per system

class ScratchLock {
 public:
  // A held lock for a new entry named `prefix` + random + `suffix` in `dir`
  // (made, owner-only, when missing). The entry itself, at entry(), is the
  // caller's to make; nothing of that name belongs to anyone alive.
  static Result<ScratchLock> ForNewEntry(const std::string& dir, std::string_view prefix, std::string_view suffix);
  // A held lock for the entry at the path `entry`, whose name the caller
  // chose (its folder must exist); IOError when its lock file exists already.
  static Result<ScratchLock> ForEntry(const std::string& entry);
  // Takes, without waiting, the lock file at `lock_path` that a process made;
  // empty when it is held, gone or not a regular file.
  static std::optional<ScratchLock> TryTake(const std::string& lock_path);

  ScratchLock(ScratchLock&&) noexcept;
  ScratchLock& operator=(ScratchLock&&) noexcept;
  // Removes the lock file while still holding it, then releases it.
  ~ScratchLock();
  ScratchLock(const ScratchLock&) = delete;
  ScratchLock& operator=(const ScratchLock&) = delete;

  // The path of the entry this lock covers (the lock file's without ".lock").
  const std::string& entry() const { return entry_; }

 private:
  ScratchLock(std::unique_ptr<LockHandle> h, std::string entry);
  std::unique_ptr<LockHandle> h_;
  std::string entry_;
};

}  // namespace korvane::localfs
