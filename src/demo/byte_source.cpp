/*
 * Adapts three kinds of input to one pull interface: a stream, a memory range and a callback. The
 * factory functions at the end build the concrete source and return it as a ByteSource. The stream
 * source relies on the stream's own position, the memory source keeps an offset, and the callback
 * source leaves all position keeping to its function.
 */
#include "demo/byte_source.h"

#include <algorithm>
#include <cstring>

namespace korvane::demo {
namespace {

class IStreamSource : public ByteSource {
 public:
  explicit IStreamSource(std::istream& in) : in_(in) {
    std::streampos here = in_.tellg();
    // Measures from the current position, so a 1000-byte stream already at 100 gives 900, then
    // seeks back so that reading starts there.
    if (here != std::streampos(-1) && in_.seekg(0, std::ios::end)) {
      std::streampos end = in_.tellg();
      if (end != std::streampos(-1)) total_ = static_cast<int64_t>(end - here);
      in_.seekg(here);
    }
    // A failed probe leaves error bits set, and with them every later read would deliver nothing.
    in_.clear();
  }
  int64_t Read(uint8_t* out, size_t n) override {
    in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
    std::streamsize got = in_.gcount();
    // Running out of data sets eofbit and failbit but not badbit, so the end gives 0.
    if (got == 0 && in_.bad()) return -1;
    return got;
  }
  int64_t TotalSize() const override { return total_; }

 private:
  std::istream& in_;
  int64_t total_ = -1;
};

class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::string_view bytes) : bytes_(bytes) {}
  int64_t Read(uint8_t* out, size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap. With 10 bytes and pos_ at 8, a
    // request for 4 yields 2, and the next one 0.
    size_t take = std::min(n, bytes_.size() - pos_);
    std::memcpy(out, bytes_.data() + pos_, take);
    pos_ += take;
    return static_cast<int64_t>(take);
  }
  int64_t TotalSize() const override { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

class FunctionSource : public ByteSource {
 public:
  FunctionSource(std::function<int64_t(uint8_t*, size_t)> read, int64_t total)
      : read_(std::move(read)), total_(total) {}
  int64_t Read(uint8_t* out, size_t n) override { return read_(out, n); }
  int64_t TotalSize() const override { return total_; }

 private:
  std::function<int64_t(uint8_t*, size_t)> read_;
  int64_t total_;
};

}  // namespace

std::unique_ptr<ByteSource> StreamSource(std::istream& in) { return std::make_unique<IStreamSource>(in); }

std::unique_ptr<ByteSource> MemorySource(std::string_view bytes) {
  return std::make_unique<MemoryByteSource>(bytes);
}

std::unique_ptr<ByteSource> CallbackSource(std::function<int64_t(uint8_t*, size_t)> read, int64_t total_size) {
  return std::make_unique<FunctionSource>(std::move(read), total_size);
}

}  // namespace korvane::demo
