/*
 * Implements the in-memory and file readers and drains a Reader into a string, with a zero-byte
 * read marking the end.
 */
#include "platform/objstore/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace korvane::objstore {

Result<size_t> StringReader::Read(char* buf, size_t n) {
  // Once all data is handed out this is 0, which callers take as the end of the stream.
  size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::IOError("open " + path + ": " + std::strerror(errno));
  return std::unique_ptr<FileReader>(new FileReader(fd));
}

FileReader::~FileReader() { ::close(fd_); }

Result<size_t> FileReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // A signal that interrupts the read before any byte arrives is no error; the loop tries again.
    if (errno != EINTR) return Status::IOError(std::string("read: ") + std::strerror(errno));
  }
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    Result<size_t> got = r.Read(buf, sizeof buf);
    // Bytes gathered before an error are dropped.
    if (!got.ok()) return got.status();
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

}  // namespace korvane::objstore
