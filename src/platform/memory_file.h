// Bytes kept in an anonymous file in memory (Linux memfd), written once and
// then only read. The HTTP server sends such a file with sendfile(2): the
// kernel hands the file's pages to the socket, where bytes in the process
// would be copied into freshly allocated socket buffers on every send. For
// answers sent many times over.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvane {

class MemoryFile {
 public:
  // A sealed file holding `pieces` one after the other. Unavailable where
  // the system has no anonymous memory files; IOError when one cannot be
  // made.
  static Result<std::shared_ptr<const MemoryFile>> Make(const std::vector<std::string_view>& pieces);

  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // How many memory files exist in the process: each holds a descriptor.
  static int Live();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  explicit MemoryFile(int fd);
  const int fd_;
  uint64_t size_ = 0;
};

}  // namespace korvane
