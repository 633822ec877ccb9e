// ByteSource: where a demo's bytes come from, read once from the start.
//
// Implementations: a std::istream (borrowed), a memory range (borrowed) and a
// read callback. A source is used by one parser on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string_view>

namespace korvane::demo {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into out. Returns the count read; 0 means the end.
  // Returns -1 on a read error.
  virtual int64_t Read(uint8_t* out, size_t n) = 0;
  // Total size in bytes when known up front (for progress), else -1.
  virtual int64_t TotalSize() const { return -1; }
};

// Reads from a stream that must outlive the source. The total size is taken
// from the stream when it can seek.
std::unique_ptr<ByteSource> StreamSource(std::istream& in);
// Reads from memory that must outlive the source.
std::unique_ptr<ByteSource> MemorySource(std::string_view bytes);
// Calls `read(out, n)` (same contract as ByteSource::Read) for every read.
std::unique_ptr<ByteSource> CallbackSource(std::function<int64_t(uint8_t*, size_t)> read,
                                           int64_t total_size = -1);

}  // namespace korvane::demo
