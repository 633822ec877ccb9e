#include "app/game/png_frames.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::app::game {
namespace {

constexpr char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
constexpr size_t kReadSize = 65536;

uint32_t BigEndian32(const char* p) {
  auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

bool PngFrameReader::Fill(size_t n, std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop,
                          Status* err) {
  while (buf_.size() - pos_ < n) {
    if (stop && stop()) {
      *err = Status::Cancelled("frame reading stopped");
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      *err = Status::DeadlineExceeded("no frame in time");
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (ready < 0 && errno != EINTR) {
      *err = Status::IOError(std::string("poll frames: ") + std::strerror(errno));
      return false;
    }
    if (ready <= 0) continue;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadSize);
    ssize_t got = ::read(fd_, buf_.data() + old, kReadSize);
    buf_.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *err = Status::IOError(std::string("read frames: ") + std::strerror(errno));
      return false;
    }
    if (got == 0) {
      *err = buf_.size() == pos_ ? Status::Unavailable("end of frames") : Status::Corruption("PNG frame cut short");
      return false;
    }
  }
  return true;
}

Result<std::string> PngFrameReader::Next(std::chrono::steady_clock::time_point deadline,
                                         const std::function<bool()>& stop) {
  Status err;
  if (!Fill(sizeof kSignature, deadline, stop, &err)) return err;
  if (std::memcmp(buf_.data() + pos_, kSignature, sizeof kSignature) != 0) {
    return Status::Corruption("invalid PNG signature");
  }
  size_t size = sizeof kSignature;  // bytes of this frame so far, from pos_
  while (true) {
    if (!Fill(size + 8, deadline, stop, &err)) {
      return err.code() == Status::Code::kUnavailable ? Status::Corruption("PNG frame cut short") : err;
    }
    uint64_t length = BigEndian32(buf_.data() + pos_ + size);
    bool end = std::memcmp(buf_.data() + pos_ + size + 4, "IEND", 4) == 0;
    uint64_t grown = size + 12 + length;
    if (grown > kMaxPngFrame) return Status::Corruption("CS2 frame is too large");
    if (!Fill(static_cast<size_t>(grown), deadline, stop, &err)) {
      return err.code() == Status::Code::kUnavailable ? Status::Corruption("PNG frame cut short") : err;
    }
    size = static_cast<size_t>(grown);
    if (end) break;
  }
  std::string frame = buf_.substr(pos_, size);
  pos_ += size;
  return frame;
}

}  // namespace korvane::app::game
