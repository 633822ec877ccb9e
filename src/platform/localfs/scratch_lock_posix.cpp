// POSIX: the lock is flock(2) on the open lock file; a file unlinked between
// its creation (or opening) and the lock is noticed by comparing the held
// file with what the name points at.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/localfs/scratch_lock.h"

namespace korvane::localfs {

struct LockHandle {
  int fd = -1;
  std::string path;  // of the lock file
  ~LockHandle() {
    if (fd < 0) return;
    ::unlink(path.c_str());  // while still held, so no one takes it for a leftover
    ::close(fd);
  }
};

namespace {

Status Errno(const std::string& what) { return Status::IOError(what + ": " + std::strerror(errno)); }

// Whether the open file `fd` is still the file at `path`.
bool StillAt(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

Status MakeFolders(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string at = dir.substr(0, i);
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir " + at);
  }
  return Status::OK();
}

std::string EntryOf(const std::string& lock_path) {
  return lock_path.substr(0, lock_path.size() - kScratchLockSuffix.size());
}

}  // namespace

ScratchLock::ScratchLock(std::unique_ptr<LockHandle> h, std::string entry) : h_(std::move(h)), entry_(std::move(entry)) {}
ScratchLock::ScratchLock(ScratchLock&&) noexcept = default;
ScratchLock& ScratchLock::operator=(ScratchLock&&) noexcept = default;
ScratchLock::~ScratchLock() = default;

Result<ScratchLock> ScratchLock::ForNewEntry(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  Status st = MakeFolders(dir);
  if (!st.ok()) return st;
  for (int tries = 0; tries < 5; ++tries) {
    std::string pattern = dir + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix) + std::string(kScratchLockSuffix);
    int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size() + kScratchLockSuffix.size()), O_CLOEXEC);
    if (fd < 0) return Errno("create a lock file in " + dir);
    // A sweeper may take and remove a lock file in the instant before it is held.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillAt(fd, pattern)) {
      auto h = std::make_unique<LockHandle>();
      h->fd = fd;
      h->path = pattern;
      return ScratchLock(std::move(h), EntryOf(pattern));
    }
    ::close(fd);
  }
  return Status::IOError("cannot hold a lock file in " + dir);
}

Result<ScratchLock> ScratchLock::ForEntry(const std::string& entry) {
  std::string path = entry + std::string(kScratchLockSuffix);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errno("create " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !StillAt(fd, path)) {
    ::close(fd);
    return Status::IOError("cannot hold " + path);
  }
  auto h = std::make_unique<LockHandle>();
  h->fd = fd;
  h->path = path;
  return ScratchLock(std::move(h), entry);
}

std::optional<ScratchLock> ScratchLock::TryTake(const std::string& lock_path) {
  if (lock_path.size() <= kScratchLockSuffix.size()) return std::nullopt;
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !StillAt(fd, lock_path)) {
    ::close(fd);
    return std::nullopt;
  }
  auto h = std::make_unique<LockHandle>();
  h->fd = fd;
  h->path = lock_path;
  return ScratchLock(std::move(h), EntryOf(lock_path));
}

}  // namespace korvane::localfs

#endif  // !_WIN32
