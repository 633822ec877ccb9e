#include "app/pipeline/work_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace korvane::app {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the open file `fd` is still the file at `path` (a sweeper may have
// unlinked it between its creation and our lock).
bool StillAt(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && SameFile(held, named);
}

bool IsDemoCopyName(const char* name) {
  size_t n = std::strlen(name);
  return n > 9 && std::strncmp(name, "demo-", 5) == 0 && std::strcmp(name + n - 4, ".dem") == 0;
}

}  // namespace

Status EnsureWorkDir(const std::string& dir) {
  if (dir.empty()) return Status::InvalidArgument("empty work folder");
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::IOError("cannot create the work folder " + part + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::IOError(dir + " is not a folder");
  return Status::OK();
}

DemoCopy::~DemoCopy() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());  // while still locked, so no sweeper can mistake it for a leftover
  ::close(fd_);
}

Status DemoCopy::Create(const std::string& dir) {
  Status st = EnsureWorkDir(dir);
  if (!st.ok()) return st;
  for (int tries = 0; tries < 5; ++tries) {
    std::string pattern = dir + "/demo-XXXXXX.dem";
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return Status::IOError("cannot create a temporary file in " + dir);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (::flock(fd, LOCK_EX) == 0 && StillAt(fd, pattern)) {
      path_ = pattern;
      fd_ = fd;
      return Status::OK();
    }
    ::close(fd);
  }
  return Status::IOError("cannot hold a temporary file in " + dir);
}

int RemoveStaleDemoCopies(const std::string& dir, std::chrono::seconds min_age) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  time_t now = ::time(nullptr);
  while (struct dirent* e = ::readdir(d)) {
    if (!IsDemoCopyName(e->d_name)) continue;
    std::string path = dir + "/" + e->d_name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        now - st.st_mtime >= min_age.count() && StillAt(fd, path) && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

}  // namespace korvane::app
