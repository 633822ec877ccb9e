/*
 * Builds a sealed memfd from a list of byte pieces and hands it out through a shared pointer to
 * const, so the descriptor closes when the last owner lets go. A counter shared by the whole
 * process rises in the constructor and falls in the destructor. Systems other than Linux get a
 * Make that only reports Unavailable.
 */
#include "platform/memory_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace korvane {

namespace {
std::atomic<int> live{0};
}  // namespace

int MemoryFile::Live() { return live.load(std::memory_order_relaxed); }

MemoryFile::MemoryFile(int fd) : fd_(fd) { live.fetch_add(1, std::memory_order_relaxed); }

#if defined(__linux__)

Result<std::shared_ptr<const MemoryFile>> MemoryFile::Make(const std::vector<std::string_view>& pieces) {
  int fd = memfd_create("korvane-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Status::IOError(std::string("memfd_create: ") + std::strerror(errno));
  std::shared_ptr<MemoryFile> file(new MemoryFile(fd));  // closes it on every way out
  for (std::string_view p : pieces) file->size_ += p.size();
  // pwrite takes its own offset, so the descriptor's file position stays at 0. A short write trims
  // `p` and moves `at`: if 4 of 10 bytes go out, the other 6 follow at offset 4.
  off_t at = 0;
  for (std::string_view p : pieces) {
    while (!p.empty()) {
      ssize_t n = pwrite(fd, p.data(), p.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::IOError(std::string("writing a memory file: ") + std::strerror(errno));
      p.remove_prefix(static_cast<size_t>(n));
      at += n;
    }
  }
  // Sealed: whatever holds the descriptor can neither change nor resize it.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return Status::IOError(std::string("sealing a memory file: ") + std::strerror(errno));
  }
  return std::shared_ptr<const MemoryFile>(std::move(file));
}

MemoryFile::~MemoryFile() {
  live.fetch_sub(1, std::memory_order_relaxed);
  if (fd_ >= 0) close(fd_);
}

#else

Result<std::shared_ptr<const MemoryFile>> MemoryFile::Make(const std::vector<std::string_view>&) {
  return Status::Unavailable("no anonymous memory files on this system");
}

MemoryFile::~MemoryFile() { live.fetch_sub(1, std::memory_order_relaxed); }

#endif

}  // namespace korvane
